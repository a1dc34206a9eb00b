// Secret hygiene: the daemon and dorvixctl run their scenarios with
// distinctive secrets, and every byte they write where others can read it
// is searched for each secret in every form it travels in.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/encoding.h"
#include "store/objects.h"
#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;

// Made-up values, distinctive enough that no other text holds them.
const std::string kDistinctPassword = "Vq9#Secr3t&P4ss w0rd";
const std::string kDistinctOemKeyHex = "c0ffee5ecc0ffee5ecc0ffee5ecc0ffee5ecc0ffee5ecc0ffee5ecc0ffee5ec7";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class Secrets : public Router {
 protected:
  Secrets() {
    password_ = kDistinctPassword;
    oem_key_hex_ = kDistinctOemKeyHex;
  }

  void collect(const std::string& where, const std::string& bytes) { written_.emplace_back(where, bytes); }
  void collect_run(const std::string& where, const testsupport::RunResult& result) {
    collect(where + " stdout", result.out);
    collect(where + " stderr", result.err);
  }

  // Every secret and the forms it takes on the way: as it is, hex, base64,
  // percent-encoded.
  std::vector<std::pair<std::string, std::string>> forms(const std::string& name, const std::string& secret) {
    return {{name, secret},
            {name + " (hex)", testsupport::to_hex(secret)},
            {name + " (HEX)", upper(testsupport::to_hex(secret))},
            {name + " (base64)", api::base64Encode(secret)},
            {name + " (percent-encoded)", api::escape(secret)}};
  }

  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(Secrets, NoSecretReachesAnyOutput) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();

  // First use: the account is created and the address sent.
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(5s), 0) << trace();
  collect("first run stdout", daemon_->out());
  collect("first run stderr", daemon_->err());

  // Again with the identity stored, against a provider that refuses it.
  sim_->control("/sim/misbehave?mode=code&code=300");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2));
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(5s), 0) << trace();
  collect("second run stdout", daemon_->out());
  collect("second run stderr", daemon_->err());

  collect_run("dorvixctl show", ctl({"show"}));
  collect_run("dorvixctl bad usage", ctl({"set-login", "--host"}));
  collect_run("dorvixctl set-login", ctl({"set-login", "--host", kHost, "--email", kEmail, "--wan", "wan0"},
                                         kDistinctPassword + "\n"));
  for (const char* name : {"ddns.log.morvane", "ddns.errid", "mrvnddns.errid", "ddns.date"})
    collect(std::string("/tmp/") + name, status(name));
  for (const auto& record : logs()) collect("log record", record);
  collect("bus arguments", testsupport::read_file(*dir_ / "ubus.log") + testsupport::read_file(*dir_ / "ubus.log.args"));
  // The store's file names, and the objects that hold no secret by design.
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator(*dir_ / "store")) {
    const std::string name = entry.path().filename();
    listing += name + "\n";
    if (name != "DDNSMorvaneLogin" && name != "DDNSMorvaneRegisterD") collect("store " + name, testsupport::read_file(entry.path()));
  }
  collect("store listing", listing);

  // The issued identity and the credential it signs updates with.
  const std::string registration = testsupport::read_file(*dir_ / "store/DDNSMorvaneRegisterD");
  const std::string id = store::read_text(registration.data(), store::kRegisterIdOffset, store::kRegisterIdSize);
  const std::string key = store::read_text(registration.data(), store::kRegisterKeyOffset, store::kRegisterKeySize);
  ASSERT_FALSE(key.empty());
  const std::string signature = api::hmac_sha1_hex(key, "ip=");

  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& [name, secret] : {std::pair<std::string, std::string>{"password", kDistinctPassword},
                                     {"client key", key},
                                     {"OEM key", testsupport::from_hex(kDistinctOemKeyHex)},
                                     {"update signature", signature},
                                     {"update credential", api::basic_credential(id, signature)}}) {
    const auto more = forms(name, secret);
    secrets.insert(secrets.end(), more.begin(), more.end());
  }

  int found = 0;
  std::size_t bytes = 0;
  for (const auto& [where, text] : written_) {
    bytes += text.size();
    for (const auto& [name, secret] : secrets)
      if (text.find(secret) != std::string::npos) {
        ++found;
        ADD_FAILURE() << name << " appears in " << where;
      }
  }
  EXPECT_GT(bytes, 2000u);  // the search had something to search
  record_figure("outputs_searched", static_cast<int>(written_.size()));
  record_figure("secret_forms", static_cast<int>(secrets.size()));
  record_figure("secrets_found", found);
}

}  // namespace
