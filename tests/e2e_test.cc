// The whole daemon, end to end, as a router runs it (see tests/router.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST_F(Router, FirstUseCreatesTheAccountFollowsUpAndStopsOnSigquit) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();

  const std::string out = trace();
  const std::size_t created = out.find("execute MorvaneDdns_CreateAccount no account existence ...\n");
  const std::size_t sleep_one = out.find("Sleep 1 sec...\n");
  const std::size_t updated = out.find("execute MorvaneDdns_NotifyIpAddrChange ...\n");
  EXPECT_NE(created, std::string::npos);
  EXPECT_LT(created, sleep_one);
  EXPECT_LT(sleep_one, updated);
  EXPECT_EQ(out.find(kPassword), std::string::npos);

  const std::string shown = ctl({"show"}).out;
  EXPECT_NE(shown.find("registration.id = cid-"), std::string::npos) << shown;
  EXPECT_NE(shown.find("registration.key = (set)\nregistration.should_exist = 1\n"), std::string::npos) << shown;

  const std::string date = status("ddns.date");
  ASSERT_FALSE(date.empty());
  EXPECT_EQ(status("ddns.log.morvane"), kHost + " updated successfully at " + date.substr(0, date.size() - 1) + ".\n");
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_FALSE(testsupport::exists("/tmp/mrvnddns.errid"));

  const auto all = notifications();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].argument["pn2"], "Pid");
  EXPECT_EQ(all[0].argument["pv2"], std::to_string(daemon_->pid()));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(all[i].argument["pn1"], "obj_name");
    EXPECT_EQ(all[i].argument["pv1"], "Device.DynamicDNS.Client.1.Hostname.1.");
    EXPECT_EQ(all[i].argument["pn2"], "Status");
    EXPECT_EQ(all[i].argument["pv2"], "Updated");
    EXPECT_EQ(all[i].argument["pn3"], "LastError");
    EXPECT_EQ(all[i].argument["pv3"], "NO_ERROR");
    EXPECT_EQ(all[i].errid_then, "2");  // the status files were written first
  }
  EXPECT_EQ(testsupport::read_file(*dir_ / "ubus.log.args"), "call|velad|notify\ncall|velad|notify\ncall|velad|notify\n");

  // Start-up marker, then each outcome's record followed by its notification.
  ASSERT_TRUE(wait_until([&] { return logs().size() >= 5; }, 2s));
  ASSERT_EQ(logs().size(), 5u);
  EXPECT_NE(logs()[0].find("ubus-stand-in"), std::string::npos);
  expect_record(logs()[1], true);
  EXPECT_NE(logs()[2].find("ubus-stand-in"), std::string::npos);
  expect_record(logs()[3], true);
  EXPECT_NE(logs()[4].find("ubus-stand-in"), std::string::npos);

  ASSERT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["address"], "127.0.0.9");

  // SIGQUIT during the 120-second wait after the success ends it at once.
  std::this_thread::sleep_for(200ms);
  const auto signalled = Clock::now();
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_NE(trace().find("received SIGQUIT, shutting down\n"), std::string::npos);
}

TEST_F(Router, ExistingAccountIsBoundWithoutAFollowUp) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  std::this_thread::sleep_for(2s);  // longer than a follow-up would take
  EXPECT_NE(trace().find("execute MorvaneDdns_CreateAccount account existence ...\n"), std::string::npos);
  EXPECT_EQ(trace().find("Sleep 1 sec..."), std::string::npos);
  EXPECT_EQ(status_notifications().size(), 1u);
  EXPECT_EQ(provider_events("/oem/update").size(), 0u);
  const auto accounts = provider_events("/oem/user_accounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["should_exist"], 1);
  EXPECT_NE(ctl({"show"}).out.find("registration.id = " + accounts[0]["issued_id"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(status("ddns.errid"), "2\n");
}

// A daemon started under a umask that would keep its files from the web
// interface's user (077) still leaves them readable, as 0644.
TEST_F(Router, TheStatusFilesStayReadableUnderANarrowUmask) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  const mode_t saved = ::umask(077);
  start_daemon();
  ::umask(saved);
  ASSERT_TRUE(wait_until([] { return status("ddns.errid") == "2\n"; }, 10s)) << trace();
  for (const char* name : {"ddns.errid", "ddns.date", "ddns.log.morvane", "mrvnddns.state"}) {
    struct stat info {};
    ASSERT_EQ(::stat((std::string("/tmp/") + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0644u) << name;
  }
}

// The daemon rests 120 s after a success (shortened here); a change made
// while it then idles reaches the provider within a second, once.
TEST_F(Router, AnAddressChangeWhileIdleIsSentAtOnce) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  fast_pauses();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 120 sec...\n", 10)) << trace();
  EXPECT_EQ(pauses_asked(), std::vector<long long>{120000});
  std::this_thread::sleep_for(500ms);  // idling now
  const auto changed = Clock::now();
  set_wan("127.0.0.10");
  ASSERT_TRUE(wait_until([&] { return provider_events("/oem/update").size() >= 1; }, 3s)) << trace();
  const auto delay = Clock::now() - changed;
  std::printf("address change reached the provider after %.1f ms\n",
              std::chrono::duration<double, std::milli>(delay).count());
  EXPECT_LT(delay, 1s);
  EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["address"], "127.0.0.10");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(status_notifications().size(), 2u);
}

// ---- An address change inside a wait, in real time ----------------------------
// The shortened pauses cannot place a change inside a rest, so these wait
// the loop's own 30 and 120 s (about two minutes each, side by side with the
// rest of the suite). The rest and the waits between tries are plain
// pauses: a change is seen at the probe that follows them, and not before.

// The moment (on the test's clock) each update request reached the
// provider, with the address it came from; polled every 100 ms.
class AddressChangeInRealTime : public RouterInRealTime {
 protected:
  void with_known_identity() {
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  }
  void start_known_simulator() {
    start_simulator();
    sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  }
  // Polls until `count` update requests have arrived, or until `until`;
  // false when they have not.
  bool await_updates(std::size_t count, Clock::time_point until) {
    for (;;) {
      const auto now = Clock::now();
      std::vector<json> events = sim_ ? provider_events("/oem/update") : std::vector<json>{};
      for (std::size_t i = updates_.size(); i < events.size(); ++i)
        updates_.push_back({now, events[i]["source"].get<std::string>()});
      logs();  // drained, so that the daemon's records never block
      if (updates_.size() >= count) return true;
      if (now >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  static double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
  struct Update {
    Clock::time_point at;
    std::string source;
  };
  std::vector<Update> updates_;
};

// A success rests 120 s. A change a few seconds into the rest is not sent
// during it; the probe at its end sees the new address and sends it at once.
TEST_F(AddressChangeInRealTime, AChangeDuringTheRestIsSentWhenTheRestEnds) {
  with_known_identity();
  start_known_simulator();
  start_daemon();
  ASSERT_TRUE(await_updates(1, Clock::now() + 10s)) << trace();
  EXPECT_EQ(updates_[0].source, "127.0.0.9");
  ASSERT_TRUE(wait_until([] { return status("mrvnddns.state").rfind("now resting\n", 0) == 0; }, 3s))
      << status("mrvnddns.state");
  std::this_thread::sleep_for(3s);
  set_wan("127.0.0.10");
  // Nothing during the rest, which ends 120 s after the first update.
  EXPECT_FALSE(await_updates(2, updates_[0].at + 119s)) << seconds(updates_[1].at - updates_[0].at);
  EXPECT_EQ(status("mrvnddns.state").rfind("now resting\n", 0), 0u) << status("mrvnddns.state");
  EXPECT_NE(status("mrvnddns.state").find("\naddress 127.0.0.9\n"), std::string::npos);
  ASSERT_TRUE(await_updates(2, updates_[0].at + 125s)) << trace();
  const double apart = seconds(updates_[1].at - updates_[0].at);
  std::printf("the new address was sent %.1f s after the update that began the rest\n", apart);
  EXPECT_GE(apart, 119.5);
  EXPECT_LT(apart, 122);
  EXPECT_EQ(updates_[1].source, "127.0.0.10");
  EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["address"], "127.0.0.10");
  EXPECT_EQ(testsupport::count_of(trace(), "Sleep 120 sec...\n"), 1) << trace();
  ASSERT_TRUE(wait_until([] { return status("mrvnddns.state").find("\naddress 127.0.0.10\n") != std::string::npos; },
                         2s));
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
  EXPECT_EQ(provider_events("/oem/update").size(), 2u);
}

// A change between the tries of a failing series neither restarts it nor
// cuts its waits: tries 2 and 3 come 30 and 60 s after the first, for the
// series' address, and a new series begins for the new address at the
// probe after the third try's wait, 90 s after the first.
TEST_F(AddressChangeInRealTime, AChangeBetweenTriesStartsANewSeriesWhenTheSeriesEnds) {
  with_known_identity();
  start_daemon();  // no provider yet: every try of the first series fails
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  const auto first = Clock::now();
  EXPECT_EQ(status("ddns.errid"), "12\n");
  std::this_thread::sleep_for(5s);
  set_wan("127.0.0.10");
  std::vector<double> tries;
  for (std::size_t count = 2; count <= 3; ++count) {
    ASSERT_TRUE(wait_until([&] { return has_status_notifications(count); }, 35s)) << trace();
    tries.push_back(seconds(Clock::now() - first));
    // Reported as a try of the series begun for the old address.
    const std::string state = status("mrvnddns.state");
    EXPECT_NE(state.find("\naddress 127.0.0.9\n"), std::string::npos) << state;
  }
  std::printf("tries 2 and 3 came %.1f s and %.1f s after the first\n", tries[0], tries[1]);
  EXPECT_GE(tries[0], 29.9);
  EXPECT_LT(tries[0], 31.5);
  EXPECT_GE(tries[1], 59.8);
  EXPECT_LT(tries[1], 63);
  EXPECT_TRUE(wait_until([] { return status("mrvnddns.state").rfind("now gave-up\n", 0) == 0; }, 2s))
      << status("mrvnddns.state");
  start_known_simulator();
  ASSERT_TRUE(await_updates(1, first + 95s)) << trace();
  const double next = seconds(updates_[0].at - first);
  std::printf("the new series' first try came %.1f s after the first try of the old one\n", next);
  EXPECT_GE(next, 89.5);
  EXPECT_LT(next, 93);
  EXPECT_EQ(updates_[0].source, "127.0.0.10");
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(4); }, 3s)) << trace();
  EXPECT_EQ(status("ddns.errid"), "2\n");
  const std::string state = status("mrvnddns.state");
  EXPECT_NE(state.find("\naddress 127.0.0.10\n"), std::string::npos) << state;
  EXPECT_EQ(testsupport::count_of(trace(), "Sleep 30 sec...\n"), 3) << trace();
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
}

struct FailureRow {
  const char* name;
  int should_exist;                                  // as stored with the identity
  std::function<void(testsupport::Simulator&)> arrange;
  bool with_identity;                                // false: branch 2 (bind) reaches the code
  std::string text;
  std::string errid, errid2;
  std::string error_class;
};

const std::string kMaximumHostnames =
    "You have reached the maximum number of hostnames that you can create for this account, you can <a href=\"" +
    kLoginUrl +
    "\" target=\"_blank\" style=\"color: rgb(255,000,000);text-decoration:underline\">click here</a> to login to "
    "your account to upgrade your account or to remove an unwanted hostname";

auto forced(int code) {
  return [code](testsupport::Simulator& sim) { sim.control("/sim/misbehave?mode=code&code=" + std::to_string(code)); };
}
auto account(const std::string& query) {
  return [query](testsupport::Simulator& sim) { sim.control("/sim/account?email=me@example.org&" + query); };
}

const FailureRow kRows[] = {
    {"Unreachable", 1, [](auto& sim) { sim.control("/sim/misbehave?mode=no-status"); }, true,
     "Unable to reach the DDNS server, please check your Internet connection or try again later", "12", "2",
     "DNS_ERROR"},
    {"InvalidHostname", 1, forced(100), true, "The specified hostname is not a valid DNS name", "5", "3",
     "AUTHENTICATION_ERROR"},
    {"WrongPasswordOnBind", 1, account("password=other"), false, "Account authentication failed", "4", "6",
     "AUTHENTICATION_ERROR"},
    {"WrongPasswordNewAccount", 0, forced(101), true,
     "The email has already been registered with a different password", "4", "5", "AUTHENTICATION_ERROR"},
    {"NoSuchAccount", 1, [](auto&) {}, false, "The email/account specified does not exist", "14", "4",
     "AUTHENTICATION_ERROR"},
    {"HostnameTaken", 1,
     [](auto& sim) {
       sim.control("/sim/account?email=me@example.org&password=pa%26ss%3Dw%20rd");
       forced(113)(sim);
     },
     false, "The specified hostname is not available", "5", "7", "AUTHENTICATION_ERROR"},
    {"HostLimit", 1, account("password=pa%26ss%3Dw%20rd&limit=0"), false, kMaximumHostnames, "4", "8",
     "AUTHENTICATION_ERROR"},
    {"Banned", 1, account("password=pa%26ss%3Dw%20rd&state=banned"), false,
     "The email/account specified is banned by Morvane", "17", "10", "MISCONFIGURATION_ERROR"},
    {"Pending", 1, forced(201), true,
     "The email/account specified is pending on activation, please try again in 30 seconds", "16", "11",
     "MISCONFIGURATION_ERROR"},
    {"AnyOther", 1, forced(150), true, "Unable to complete the job, reason: Forced failure 150", "18", "9",
     "MISCONFIGURATION_ERROR"},
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class FailureOutcome : public Router, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureOutcome, ReachesTheWebInterfaceLogAndBus) {
  const FailureRow& row = GetParam();
  if (row.with_identity)
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", std::to_string(row.should_exist)},
                  "key-any\n").status, 0);
  else
    ASSERT_EQ(ctl({"set-registration", "--should-exist", "1"}).status, 0);
  start_simulator();
  row.arrange(*sim_);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2)) << trace();

  EXPECT_EQ(status("ddns.log.morvane"), row.text + "\n");
  EXPECT_EQ(status("ddns.errid"), row.errid + "\n");
  EXPECT_EQ(status("mrvnddns.errid"), row.errid2 + "\n");
  EXPECT_EQ(testsupport::exists("/tmp/ddns.date"), row.error_class == "DNS_ERROR");
  const auto sent = status_notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].argument["pv2"], "Error");
  EXPECT_EQ(sent[0].argument["pv3"], row.error_class);
  EXPECT_EQ(sent[0].errid_then, row.errid);
  ASSERT_TRUE(wait_until([&] { return daemon_records().size() >= 1; }, 2s));
  expect_record(daemon_records()[0], false);
  if (row.error_class == "DNS_ERROR") {
    EXPECT_NE(trace().find("error connecting to 127.0.0.1:80\n"), std::string::npos) << trace();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureOutcome, ::testing::ValuesIn(kRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// A new account whose e-mail is taken is bound instead, in the same cycle,
// and the follow-up update is sent.
TEST_F(Router, TakenEmailIsBoundInTheSameCycle) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=pa%26ss%3Dw%20rd");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 10s)) << trace();
  const auto accounts = provider_events("/oem/user_accounts");
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0]["error_code"], 110);
  EXPECT_EQ(accounts[1]["should_exist"], 1);
  EXPECT_EQ(accounts[1]["vector"], accounts[0]["vector"]);
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(status("ddns.errid"), "2\n");
}

// In first-time creation a provider code gets the generic text, and the
// second error id keeps what it had.
TEST_F(Router, AccountCreationFailureKeepsTheSecondErrorId) {
  testsupport::write_file("/tmp/mrvnddns.errid", "8\n");
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  sim_->control("/sim/account?email=" + kEmail + "&password=other");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), "Unable to complete the job, reason: Password mismatch\n");
  EXPECT_EQ(status("ddns.errid"), "18\n");
  EXPECT_EQ(status("mrvnddns.errid"), "8\n");
  EXPECT_EQ(status_notifications()[0].argument["pv3"], "MISCONFIGURATION_ERROR");
  // A refused new account leaves no identity behind.
  EXPECT_NE(ctl({"show"}).out.find("registration.id = \n"), std::string::npos);
}

// No provider at all: three tries 30 s apart (the pauses shortened here,
// as asked), then none for the same address.
TEST_F(Router, ThreeFailedTriesAndNoFourth) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  fast_pauses();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"),
            "Unable to reach the DDNS server, please check your Internet connection or try again later\n");
  EXPECT_EQ(status("ddns.errid"), "12\n");
  EXPECT_FALSE(status("ddns.date").empty());
  // As perror(3) writes it, the line to itself.
  EXPECT_EQ(daemon_->err().rfind("connect: Connection refused\n", 0), 0u) << daemon_->err();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(3); }, 5s)) << trace();
  // The third try is followed by its wait (30 ms here), then the loop idles
  // on the address watch, whose waits keep their time: a fourth try would
  // have come by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status_notifications().size(), 3u);
  EXPECT_EQ(testsupport::count_of(trace(), "Sleep 30 sec...\n"), 3);
  EXPECT_EQ(pauses_asked(), (std::vector<long long>{30000, 30000, 30000}));
  EXPECT_EQ(daemon_records().size(), 3u);
}

// The retry wait in real time. The cases that shorten the pauses check the
// length the daemon asks for; this one shows that it waits what it asks.
TEST_F(RouterInRealTime, AFailedTryIsRepeatedThirtySecondsLater) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  const auto first = Clock::now();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 35s)) << trace();
  const auto apart = Clock::now() - first;
  std::printf("the second try came %.2f s after the first\n", std::chrono::duration<double>(apart).count());
  EXPECT_GE(apart, 29900ms);
  EXPECT_LT(apart, 31s);
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
}

// Where standard error is the journal's stream, the lines of a failing try
// carry the error priority too, not only the fatal ones at start.
TEST_F(Router, ErrorLinesOfATryCarryTheErrorPriorityInTheJournal) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  const std::string err = *dir_ / "daemon.err";
  testsupport::write_file(err, "");  // the daemon's standard error keeps this inode
  struct stat info {};
  ASSERT_EQ(::stat(err.c_str(), &info), 0);
  env_["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  fast_pauses();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_NE(daemon_->err().find("<3>connect: Connection refused\n"), std::string::npos) << daemon_->err();
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(3s), 0);
}

// Under systemd standard output and standard error are one journal stream.
// Whichever stream a line comes from, it ends before the next begins and
// keeps its own priority: an error after the update's body is no longer
// glued to it at info, and the request copies (and the trace, with -D)
// stay out of `journalctl -p info`.
TEST_F(Router, OnTheJournalStreamEveryLineEndsAndKeepsItsPriority) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  start_simulator();
  // The outcome text's status file cannot be replaced: an error line.
  ASSERT_EQ(::mkdir("/tmp/ddns.log.morvane", 0755), 0);
  const std::string stream = *dir_ / "journal-stream";
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-D"}}) {
    testsupport::write_file(stream, "");  // the daemon's streams keep this inode
    struct stat info {};
    ASSERT_EQ(::stat(stream.c_str(), &info), 0);
    env_["JOURNAL_STREAM"] = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    std::vector<std::string> argv{testsupport::daemon_binary()};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::size_t before = notifications().size();
    daemon_ = std::make_unique<testsupport::Child>(argv, stream, stream, env_);
    // Its start, then its first outcome.
    ASSERT_TRUE(wait_until([&] { return notifications().size() >= before + 2; }, 10s)) << daemon_->out();
    daemon_->signal(SIGQUIT);
    EXPECT_EQ(wait_daemon_exit(3s), 0);

    const std::string text = daemon_->out();
    EXPECT_NE(text.find("<7>POST /oem/update HTTP/1.0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n<7>ip=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n<3>mrvnddns: cannot replace the status files /tmp/ddns.log.morvane (Is a directory)\n"),
              std::string::npos)
        << text;
    if (!options.empty()) {
      EXPECT_NE(text.find("\n<7>Sleep 30 sec...\n"), std::string::npos) << text;
    }
    ASSERT_EQ(text.back(), '\n') << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line == "Enable Debug flag to display debug messsage...") continue;  // -D's own line, at info
      EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<7>", 0) == 0)
          << "a line without its priority: " << line << "\nin:\n" << text;
    }
  }
}

}  // namespace
