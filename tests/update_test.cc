// The update cycle: which request it picks, how results become outcomes, and
// what the router is told, against the provider simulator.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <cstring>
#include <nlohmann/json.hpp>

#include "api/requests.h"
#include "common/log.h"
#include "report/report.h"
#include "settings/settings.h"
#include "store/objects.h"
#include "store/registration.h"
#include "tests/support.h"
#include "update/update.h"

namespace {

using testsupport::TempDir;

// Every row of the outcome table as the router's web interface knows it.
TEST(OutcomeTable, EveryResultHasItsRow) {
  struct Row {
    int result, should_exist, errid, errid2;
    std::string error_class;
  };
  const Row rows[] = {
      {-1, 0, 12, 2, "DNS_ERROR"},
      {100, 1, 5, 3, "AUTHENTICATION_ERROR"},
      {101, 1, 4, 6, "AUTHENTICATION_ERROR"},
      {101, 0, 4, 5, "AUTHENTICATION_ERROR"},
      {111, 0, 14, 4, "AUTHENTICATION_ERROR"},
      {113, 1, 5, 7, "AUTHENTICATION_ERROR"},
      {115, 0, 4, 8, "AUTHENTICATION_ERROR"},
      {200, 1, 17, 10, "MISCONFIGURATION_ERROR"},
      {201, 0, 16, 11, "MISCONFIGURATION_ERROR"},
  };
  for (const auto& row : rows) {
    const auto& outcome = update::failure_outcome_for(row.result, row.should_exist);
    EXPECT_EQ(outcome.errid, row.errid) << row.result;
    EXPECT_EQ(outcome.errid2, row.errid2) << row.result;
    EXPECT_EQ(outcome.error_class, row.error_class) << row.result;
  }
  for (int other : {INT_MIN, -3, -2, 1, 99, 102, 110, 112, 114, 116, 199, 202, 300, INT_MAX}) {
    const auto& outcome = update::failure_outcome_for(other, 0);
    EXPECT_EQ(outcome.errid, 18) << other;
    EXPECT_EQ(outcome.errid2, 9) << other;
    EXPECT_STREQ(outcome.text, "Unable to complete the job, reason: %s");
  }
  // First-time account creation has one row, which leaves errid 2 alone.
  int creation_rows = 0;
  for (const auto& row : update::failure_outcomes()) {
    if (row.used_for != update::OutcomeFor::kAccountCreation) continue;
    ++creation_rows;
    EXPECT_EQ(row.errid, 18);
    EXPECT_EQ(row.errid2, -1);
  }
  EXPECT_EQ(creation_rows, 1);
}

TEST(OutcomeTable, MaximumHostnamesTextCarriesTheLoginUrl) {
  settings::current.login_url = "https://example.net/login/?oem=mrvn";
  const std::string text = update::maximum_hostnames_text();
  EXPECT_EQ(text,
            "You have reached the maximum number of hostnames that you can create for this account, you can <a "
            "href=\"https://example.net/login/?oem=mrvn\" target=\"_blank\" style=\"color: "
            "rgb(255,000,000);text-decoration:underline\">click here</a> to login to your account to upgrade your "
            "account or to remove an unwanted hostname");
  settings::current.login_url = std::string(settings::kLoginUrlLimit, 'u');
  EXPECT_EQ(update::maximum_hostnames_text().size(), 511u);  // the longest allowed still fits whole
}

class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DORVIX_STORE", (dir_ / "store").c_str(), 1);
    testsupport::write_file(dir_ / "ubus", "#!/bin/sh\nprintf '%s\\n' \"$4\" >> \"$UBUS_LOG\"\n", 0755);
    ::setenv("PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("UBUS_LOG", (dir_ / "ubus.log").c_str(), 1);
    ::mkdir((dir_ / "status").c_str(), 0755);
    report::set_status_directory(dir_ / "status");
    const std::string key = testsupport::from_hex(testsupport::kTestOemKeyHex);
    std::copy(key.begin(), key.end(), settings::current.oem_key.begin());
    settings::current.api_host = "127.0.0.1";
    settings::current.api_service = std::to_string(sim_.port());
    settings::current.login_url = "https://example.net/login/?oem=mrvn";
    update::createAccountFlag = 0;
    common::debugFlag = 1;
  }
  void TearDown() override {
    report::set_status_directory("/tmp");
    common::debugFlag = 0;
  }
  int cycle() {
    testing::internal::CaptureStdout();
    int result = update::MorvaneDdns_Update("morvane", "home.example.net", "me@example.org", "pw");
    trace_ = testing::internal::GetCapturedStdout();
    return result;
  }
  std::string status(const std::string& name) { return testsupport::read_file(dir_ / "status" + "/" + name); }
  std::vector<nlohmann::json> notifications() {
    std::vector<nlohmann::json> out;
    std::istringstream log(testsupport::read_file(dir_ / "ubus.log"));
    for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<nlohmann::json> account_requests() {
    std::vector<nlohmann::json> out;
    std::istringstream events(sim_.events());
    for (std::string line; std::getline(events, line);) {
      auto event = nlohmann::json::parse(line);
      if (event["endpoint"] == "/oem/user_accounts") out.push_back(event);
    }
    return out;
  }
  TempDir dir_;
  testsupport::Simulator sim_{dir_.path()};
  std::unique_ptr<testsupport::LoopbackServer> server_;  // a row's own provider
  std::string trace_;
};

TEST_F(Cycle, FirstUseCreatesTheAccountThenUpdates) {
  testsupport::store_registration("", "", 0);
  EXPECT_EQ(cycle(), 0);
  EXPECT_EQ(update::createAccountFlag, 1);
  const std::string date = status("ddns.date");
  EXPECT_EQ(status("ddns.log.morvane"), "home.example.net updated successfully at " + date.substr(0, date.size() - 1) +
                                            ".\n");
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_FALSE(testsupport::exists(dir_ / "status/mrvnddns.errid"));
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0]["pv2"], "Updated");
  EXPECT_EQ(notifications()[0]["pv3"], "NO_ERROR");

  update::createAccountFlag = 0;  // as the poll loop does before the follow-up
  EXPECT_EQ(cycle(), 0);
  EXPECT_NE(trace_.find("execute MorvaneDdns_NotifyIpAddrChange ...\n"), std::string::npos);
  EXPECT_EQ(update::createAccountFlag, 0);
  EXPECT_EQ(nlohmann::json::parse(sim_.control("/sim/host?name=home.example.net"))["updates"], 1);
}

TEST_F(Cycle, TakenEmailRetriesAsBindWithTheSameVector) {
  sim_.control("/sim/account?email=me@example.org&password=pw");
  testsupport::store_registration("", "", 0);
  EXPECT_EQ(cycle(), 0);
  const auto requests = account_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["error_code"], 110);
  EXPECT_EQ(requests[0]["should_exist"], 0);
  EXPECT_EQ(requests[1]["should_exist"], 1);
  EXPECT_EQ(requests[1]["verdict"], "success");
  EXPECT_EQ(requests[0]["vector"], requests[1]["vector"]);
  EXPECT_EQ(update::createAccountFlag, 1);
}

// What a failed cycle leaves, one row for each way it fails: its result,
// the status files, and the class the router is told. The second error id
// was 8 before each: a row that keeps it leaves it alone.
TEST_F(Cycle, EachFailureLeavesItsOutcome) {
  const std::string kUnreachable =
      "Unable to reach the DDNS server, please check your Internet connection or try again later";
  struct Row {
    const char* name;
    bool with_identity;                      // false: first use, the account is created
    std::function<void()> arrange;
    std::string text, errid, errid2;         // the files' lines
    bool dated;                              // ddns.date written (the server not reached), with this cycle's date
    std::string error_class;
    std::function<void()> also;        // the row's own further checks
  };
  const Row rows[] = {
      // A first use whose answer came but cannot be used: named, not dated
      // (first, before another row makes the account).
      {"a first use answered with an empty identity", false,
       [this] { sim_.control("/sim/misbehave?mode=empty-identity"); },
       "Unable to complete the job, reason: the provider's answer could not be used", "18", "8", false,
       "MISCONFIGURATION_ERROR",
       [this] {
         EXPECT_EQ(account_requests().back()["verdict"], "success");
         int should_exist = 1;
         std::string id, key;
         ASSERT_EQ(store::MorvaneDdns_GetClientInfo(should_exist, id, key), 0);
         EXPECT_EQ(id + key, "");
         EXPECT_EQ(should_exist, 0);
       }},
      {"a new account's password mismatch: generic, the second error id left alone", false,
       [this] { sim_.control("/sim/account?email=me@example.org&password=other"); },  // 101
       "Unable to complete the job, reason: Password mismatch", "18", "8", false, "MISCONFIGURATION_ERROR",
       [this] {
         EXPECT_EQ(account_requests().size(), 2u);  // the row's one: 101 is not retried
         EXPECT_NE(trace_.find("Unable to complete the job, reason: Password mismatch."), std::string::npos);
         EXPECT_EQ(update::createAccountFlag, 0);
       }},
      {"a retry as bind that cannot reach the server keeps the first message", false,
       [this] {
         sim_.control("/sim/misbehave?mode=code&code=110");
         sim_.control("/sim/misbehave?mode=reset");
       },
       "Unable to complete the job, reason: Forced failure 110", "18", "8", true, "MISCONFIGURATION_ERROR", nullptr},
      {"an empty reason still gives the generic text", true,
       [this] {
         server_ = std::make_unique<testsupport::LoopbackServer>(
             [](int fd) {
               testsupport::read_http_request(fd);
               testsupport::send_all(
                   fd, "HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"\"}");
             },
             1);
         settings::current.api_service = server_->service();
       },
       "Unable to complete the job, reason: ", "18", "9", false, "MISCONFIGURATION_ERROR", nullptr},
      {"an unreachable server writes the date", true,
       [this] { sim_.control("/sim/misbehave?mode=no-status"); }, kUnreachable, "12", "2", true, "DNS_ERROR",
       nullptr},
      // An update answered without a code keeps the table's row for it,
      // but reached the provider: no date.
      {"an update answered without a failure code", true,
       [this] {
         server_ = std::make_unique<testsupport::LoopbackServer>(
             [](int fd) {
               testsupport::read_http_request(fd);
               testsupport::send_all(fd, "HTTP/1.1 400 Bad Request\r\n\r\n<html>no object here</html>");
             },
             1);
         settings::current.api_service = server_->service();
       },
       kUnreachable, "12", "2", false, "DNS_ERROR", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir status_dir;
    report::set_status_directory(status_dir.path());
    testsupport::write_file(status_dir / "mrvnddns.errid", "8\n");
    settings::current.api_service = std::to_string(sim_.port());  // a row's own server is gone
    if (row.with_identity)
      testsupport::store_registration("cid-1", "key-1", 1);
    else
      testsupport::store_registration("", "", 0);
    row.arrange();
    EXPECT_EQ(cycle(), 2);
    EXPECT_EQ(testsupport::read_file(status_dir / "ddns.log.morvane"), row.text + "\n");
    EXPECT_EQ(testsupport::read_file(status_dir / "ddns.errid"), row.errid + "\n");
    EXPECT_EQ(testsupport::read_file(status_dir / "mrvnddns.errid"), row.errid2 + "\n");
    if (row.dated)
      EXPECT_EQ(testsupport::read_file(status_dir / "ddns.date"), report::MorvaneDdns_GetSystemDate() + "\n");
    else
      EXPECT_FALSE(testsupport::exists(status_dir / "ddns.date"));
    ASSERT_FALSE(notifications().empty());
    EXPECT_EQ(notifications().back()["pv3"], row.error_class);
    if (row.also) row.also();
    server_.reset();
  }
}

TEST_F(Cycle, SuccessAfterAFailureLeavesTheSecondErrorId) {
  testsupport::store_registration("", "", 1);
  sim_.control("/sim/account?email=me@example.org&password=pw&limit=5");
  ASSERT_EQ(cycle(), 0);  // branch 2 binds; the identity is now stored
  EXPECT_EQ(update::createAccountFlag, 0);
  sim_.control("/sim/misbehave?mode=code&code=115");
  EXPECT_EQ(cycle(), 2);
  EXPECT_EQ(status("ddns.log.morvane"), update::maximum_hostnames_text() + "\n");
  EXPECT_EQ(status("ddns.errid"), "4\n");
  EXPECT_EQ(status("mrvnddns.errid"), "8\n");
  EXPECT_EQ(cycle(), 0);
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_EQ(status("mrvnddns.errid"), "8\n");
}

// The status files are a set that the web interface reads one by one: the
// outcome text goes last, so that a cycle cut short between files never
// leaves a success text beside the numbers and date of another outcome.
// Renames into the directory, in order, as inotify reports them.
TEST_F(Cycle, TheOutcomeTextIsWrittenLast) {
  struct Case {
    const char* name;
    const char* misbehave;  // "" for none
    int result;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"success", "", 0, {"ddns.errid", "ddns.date", "ddns.log.morvane"}},
      {"refused", "/sim/misbehave?mode=code&code=111", 2, {"ddns.errid", "mrvnddns.errid", "ddns.log.morvane"}},
      {"unreachable", "/sim/misbehave?mode=no-status", 2,
       {"ddns.errid", "mrvnddns.errid", "ddns.date", "ddns.log.morvane"}},
  };
  testsupport::store_registration("", "", 1);
  sim_.control("/sim/account?email=me@example.org&password=pw");
  ASSERT_EQ(cycle(), 0);  // binds: the identity is stored
  for (const auto& c : cases) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(::inotify_add_watch(watch, (dir_ / "status").c_str(), IN_MOVED_TO), 0);
    if (*c.misbehave != '\0') sim_.control(c.misbehave);
    EXPECT_EQ(cycle(), c.result) << c.name;
    std::vector<std::string> written;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        written.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    ::close(watch);
    EXPECT_EQ(written, c.written) << c.name;
  }
}

// A host name already taken (113) makes a first-use creation bind instead,
// as an e-mail already registered (110) does.
TEST_F(Cycle, TakenHostNameRetriesAsBind) {
  sim_.control("/sim/account?email=me@example.org&password=pw");
  sim_.control("/sim/misbehave?mode=code&code=113");
  testsupport::store_registration("", "", 0);
  EXPECT_EQ(cycle(), 0);
  const auto requests = account_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["error_code"], 113);
  EXPECT_EQ(requests[1]["should_exist"], 1);
  EXPECT_EQ(requests[1]["verdict"], "success");
  EXPECT_EQ(update::createAccountFlag, 1);
  EXPECT_EQ(status("ddns.errid"), "2\n");
}

// First use with the provider out of reach (nothing listens, or a front-end
// answers with its own error page): the account-creation row, the reason
// that says so rather than nothing, and the date of the cycle that did not
// reach the server.
TEST_F(Cycle, FirstUseWithTheProviderUnreachable) {
  const char* kPages[] = {
      nullptr,  // nothing listens
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n\r\n<html><body><h1>502 Bad Gateway</h1></body></html>",
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\n\r\n<html>upstream connect error</html>",
      "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: application/json\r\n\r\n{\"message\":\"upstream timed out\"}",
  };
  for (const char* page : kPages) {
    SCOPED_TRACE(page != nullptr ? page : "closed");
    TempDir status_dir;
    report::set_status_directory(status_dir.path());
    testsupport::store_registration("", "", 0);
    std::unique_ptr<testsupport::LoopbackServer> frontend;
    if (page == nullptr) {
      testsupport::LoopbackServer closed([](int) {}, 0);
      settings::current.api_service = closed.service();
    } else {
      frontend = std::make_unique<testsupport::LoopbackServer>(
          [page](int fd) {
            testsupport::read_http_request(fd);
            testsupport::send_all(fd, page);
          },
          4);
      settings::current.api_service = frontend->service();
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), 2);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::read_file(status_dir / "ddns.log.morvane"),
              "Unable to complete the job, reason: the provider could not be reached\n");
    EXPECT_EQ(testsupport::read_file(status_dir / "ddns.errid"), "18\n");
    EXPECT_FALSE(testsupport::exists(status_dir / "mrvnddns.errid"));
    EXPECT_EQ(testsupport::read_file(status_dir / "ddns.date"), report::MorvaneDdns_GetSystemDate() + "\n");
    EXPECT_EQ(update::createAccountFlag, 0);
    // After the exchange's own line where there is one ("connect: ...").
    EXPECT_EQ(testsupport::count_of(warning, "mrvnddns: warning: "), 1) << warning;
    EXPECT_EQ(warning.substr(warning.find("mrvnddns: warning: ")), "mrvnddns: warning: the update failed: Unable to complete the job, reason: the provider could "
                       "not be reached (MISCONFIGURATION_ERROR): first use failed: the reason is the provider's, or "
                       "says why it gave none (dorvixctl check)\n");
  }
}

// Every failed cycle says why in one warning line, with the outcome's text
// as words and the hint dorvixctl status gives; a success says nothing.
TEST_F(Cycle, EachFailureSaysItsTextAndHintInOneWarningLine) {
  struct Case {
    const char* name;
    int code;  // the provider's error code; 0: a success
    std::string line;
  };
  const Case cases[] = {
      {"no such account", 111,
       "mrvnddns: warning: the update failed: The email/account specified does not exist (AUTHENTICATION_ERROR): the "
       "provider refused the login: check the host name, e-mail and password (dorvixctl set-login)\n"},
      {"the host limit, its link as words", 115,
       "mrvnddns: warning: the update failed: You have reached the maximum number of hostnames that you can create "
       "for this account, you can click here (https://example.net/login/?oem=mrvn) to login to your account to "
       "upgrade your account or to remove an unwanted hostname (AUTHENTICATION_ERROR): the provider refused the "
       "login: check the host name, e-mail and password (dorvixctl set-login)\n"},
      {"banned", 200,
       "mrvnddns: warning: the update failed: The email/account specified is banned by Morvane "
       "(MISCONFIGURATION_ERROR): the provider banned this account: log in to its account page "
       "(https://example.net/login/?oem=mrvn) to see why and what to do\n"},
      {"an answer without a code: the unreachable row, said for what it is", -1,
       "mrvnddns: warning: the update failed: Unable to reach the DDNS server, please check your Internet connection "
       "or try again later (DNS_ERROR): the provider's answer could not be used\n"},
      {"a success", 0, ""},
  };
  testsupport::store_registration("cid-1", "key-1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackServer server(
        [&c](int fd) {
          testsupport::read_http_request(fd);
          testsupport::send_all(fd, c.code == 0    ? std::string("HTTP/1.1 200 OK\r\n\r\n{\"status\":\"SUCCESS\"}")
                                    : c.code == -1 ? std::string("HTTP/1.1 400 Bad\r\n\r\n<html>no</html>")
                                                   : "HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":" +
                                                         std::to_string(c.code) + ",\"message\":\"no\"}");
        },
        1);
    settings::current.api_service = server.service();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cycle(), c.code == 0 ? 0 : 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

// The provider binds the account but the store cannot keep the identity (a
// file size limit stands in for a failing flash): that is this router's
// failure, said with the generic row, not an unreachable provider, and the
// date file is left alone.
TEST_F(Cycle, ABindWhoseIdentityTheStoreCannotKeepIsNotUnreachable) {
  sim_.control("/sim/account?email=me@example.org&password=pw");
  testsupport::store_registration("", "", 1);
  // Under the record's 264 bytes; a write past the limit fails.
  const int wait_status = testsupport::with_file_size_limit(256, true, [] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(null, 2);
    return update::MorvaneDdns_Update("morvane", "home.example.net", "me@example.org", "pw");
  });
  ASSERT_TRUE(WIFEXITED(wait_status)) << wait_status;
  const int result = WEXITSTATUS(wait_status);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(status("ddns.log.morvane"), std::string("Unable to complete the job, reason: ") +
                                            update::kIdentityNotStoredReason + "\n");
  EXPECT_EQ(status("ddns.errid"), "18\n");
  EXPECT_EQ(status("mrvnddns.errid"), "9\n");
  EXPECT_FALSE(testsupport::exists(dir_ / "status/ddns.date"));
  EXPECT_EQ(notifications().back()["pv3"], "MISCONFIGURATION_ERROR");
  int should_exist = 0;
  std::string id, key;
  ASSERT_EQ(store::MorvaneDdns_GetClientInfo(should_exist, id, key), 0);
  EXPECT_EQ(id, "");
}

TEST_F(Cycle, AStoreReadFailureReportsNothing) {
  EXPECT_EQ(cycle(), 2);
  EXPECT_EQ(trace_, "Failed to get Morvane DDNS client info");
  EXPECT_FALSE(testsupport::exists(dir_ / "status/ddns.errid"));
  EXPECT_FALSE(testsupport::exists(dir_ / "ubus.log"));
  EXPECT_EQ(sim_.events(), "");
}

}  // namespace
