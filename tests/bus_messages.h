// The notifications the daemon sends, as the test's velad object writes
// them. Objects compare field by field in order, so these also check that
// the fields reached the object in the order the daemon wrote them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace bustest {

using ordered_json = nlohmann::ordered_json;

inline const std::string kObjName = "Device.DynamicDNS.Client.1.Hostname.1.";

inline ordered_json start_announcement(int pid) {
  return {{"nid", 138}, {"type", false}, {"pn1", "obj_name"}, {"pv1", kObjName},
          {"pn2", "Pid"}, {"pv2", std::to_string(pid)}};
}

inline ordered_json status_notification(const std::string& status, const std::string& error_class) {
  return {{"nid", 138},       {"type", false},  {"pn1", "obj_name"},  {"pv1", kObjName},
          {"pn2", "Status"},  {"pv2", status},  {"pn3", "LastError"}, {"pv3", error_class}};
}

}  // namespace bustest
