// The daemon over many cycles: a soak of hundreds of address updates whose
// memory and descriptors must not grow and which write nothing in the
// store, and a run through every outcome under valgrind (when
// MRVN_VALGRIND names it), whose errors, lost bytes and descriptors left
// open must all be 0. Both preload the shim that shortens
// the loop's plain pauses a hundred-thousandfold (Router::fast_pauses); the
// shipped daemon has no such setting.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;

class Soak : public Router {
 protected:
  void SetUp() override {
    Router::SetUp();
    if (IsSkipped()) return;
    fast_pauses(100000);  // the rest after each success: 1.2 ms
    start_simulator();
  }

  int updates() {
    return json::parse(sim_->control("/sim/host?name=" + kHost), nullptr, false).value("updates", 0);
  }
  // A new WAN address, and the provider's update for it. The log socket is
  // drained meanwhile: a full one would block the daemon's next record.
  bool change_and_wait(int& address_index, std::chrono::milliseconds timeout) {
    const int before = updates();
    set_wan("127.0.0." + std::to_string(10 + (address_index++ % 2)));
    return wait_until(
        [&] {
          logs();
          return updates() > before;
        },
        timeout);
  }

  // The daemon idling on the address watch after its rest that followed
  // success number `successes` ("Sleep 120 sec..." comes at the rest's end):
  // the same quiet state for every sample, no exchange or child under way.
  bool idle_after(int successes) { return daemon_->wait_for_output("Sleep 120 sec...\n", 5, successes); }

  // Anonymous memory (heap, stack): what a leak makes grow. VmRSS also
  // counts library pages touched for the first time.
  static long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  static int descriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      ++count;
    return count;
  }
};

TEST_F(Soak, TwoHundredUpdateCyclesWithoutGrowth) {
  constexpr int kCycles = 200, kWarmUp = 10;
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-soak", "--should-exist", "1"}, "key-soak\n").status, 0);
  sim_->control("/sim/identity?id=cid-soak&key=key-soak&email=" + kEmail + "&host=" + kHost);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return updates() >= 1; }, 10s)) << trace();
  // Flash wear: the store is written only when an identity is issued or
  // cleared, so no address update, failed or not, writes a file there.
  const int store_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(store_watch, 0);
  ASSERT_GE(::inotify_add_watch(store_watch, (*dir_ / "store").c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_ATTRIB),
            0);
  int address = 0;
  for (int i = 0; i < kWarmUp; ++i) {
    if (i == 0) sim_->control("/sim/misbehave?mode=code&code=201");
    ASSERT_TRUE(change_and_wait(address, 5s)) << trace();
  }
  ASSERT_TRUE(idle_after(1 + kWarmUp)) << trace();
  const long rss_start = status_kib(daemon_->pid(), "VmRSS"), anon_start = status_kib(daemon_->pid(), "RssAnon");
  const int fds_start = descriptors(daemon_->pid());
  int failures = 0;
  for (int i = 0; i < kCycles; ++i) {
    // Every tenth change meets a refusal first: the failure path, a paced
    // retry, then the success.
    if (i % 10 == 0) sim_->control("/sim/misbehave?mode=code&code=201");
    failures += i % 10 == 0;
    ASSERT_TRUE(change_and_wait(address, 5s)) << "cycle " << i << "\n" << trace();
  }
  ASSERT_TRUE(idle_after(1 + kWarmUp + kCycles)) << trace();
  const long rss_end = status_kib(daemon_->pid(), "VmRSS"), anon_end = status_kib(daemon_->pid(), "RssAnon");
  const int fds_end = descriptors(daemon_->pid());
  std::printf("soak: %d address updates (%d after a refusal); RSS %ld -> %ld KiB, anonymous %ld -> %ld KiB, "
              "descriptors %d -> %d\n",
              kCycles, failures, rss_start, rss_end, anon_start, anon_end, fds_start, fds_end);
  EXPECT_EQ(fds_end, fds_start);
  std::string store_writes;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(store_watch, events, sizeof events)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      store_writes += std::string(event->len > 0 ? event->name : ".") + " ";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(store_watch);
  EXPECT_EQ(store_writes, "") << "files of the store written during the address updates";
#ifndef MRVN_SANITIZED  // the sanitizers' quarantine of freed memory grows by design
  record_figure("soak_cycles", kCycles + failures);
  record_figure("soak_rss_start_kib", static_cast<int>(rss_start));
  record_figure("soak_rss_end_kib", static_cast<int>(rss_end));
  record_figure("soak_anonymous_start_kib", static_cast<int>(anon_start));
  record_figure("soak_anonymous_end_kib", static_cast<int>(anon_end));
  record_figure("soak_fds_start", fds_start);
  record_figure("soak_fds_end", fds_end);
  EXPECT_LE(anon_end, anon_start);
#endif
  daemon_->signal(SIGQUIT);
  EXPECT_EQ(wait_daemon_exit(5s), 0);
}

// First use, then one address change per outcome: each change meets the
// outcome once, and the paced retry succeeds.
TEST_F(Soak, EveryOutcomeUnderValgrind) {
  const char* valgrind = std::getenv("MRVN_VALGRIND");
  if (valgrind == nullptr || *valgrind == '\0')
    GTEST_SKIP() << "set MRVN_VALGRIND to the valgrind program (scripts/test and scripts/hardening-report do)";
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  // One log per process, so that what a spawned child leaves cannot mix
  // with the daemon's.
  const std::string logs = *dir_ / "valgrind";
  std::filesystem::create_directory(logs);
  daemon_ = std::make_unique<testsupport::Child>(
      std::vector<std::string>{valgrind, "--log-file=" + logs + "/%p.log", "--leak-check=full",
                               "--show-leak-kinds=definite,indirect,possible", "--track-fds=yes",
                               testsupport::daemon_binary(), "-D"},
      *dir_ / "daemon.out", *dir_ / "daemon.err", env_);
  ASSERT_TRUE(wait_until([&] { return updates() >= 1; }, 60s)) << trace();  // created, then updated
  const char* outcomes[] = {"mode=code&code=100", "mode=code&code=101",     "mode=code&code=111",
                            "mode=code&code=113", "mode=code&code=115",     "mode=code&code=200",
                            "mode=code&code=201", "mode=code&code=150",     "mode=no-status",
                            "mode=garbage&bytes=512", "mode=reset&bytes=40", "mode=big&bytes=8192"};
  int address = 0;
  for (const char* outcome : outcomes) {
    sim_->control(std::string("/sim/misbehave?") + outcome);
    ASSERT_TRUE(change_and_wait(address, 60s)) << outcome << "\n" << trace();
  }
  // Creation and follow-up, a failure and a success per outcome but the big
  // answer, which is a success.
  const std::size_t expected = 2 + 2 * (std::size(outcomes) - 1) + 1;
  wait_until([&] { return has_status_notifications(expected); }, 30s);
  const int reported = static_cast<int>(status_notifications().size());
  daemon_->signal(SIGQUIT);
  const int status = wait_daemon_exit(60s);
  std::string report;
  int processes = 0, errors = 0, lost_bytes = 0, left_open = 0;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    const std::string log = testsupport::read_file(entry.path());
    report += log;
    // A child that went on to run another program (the bus client's shell)
    // leaves valgrind there: its log ends after the header.
    const std::size_t header_end = log.find("Parent PID:");
    if (log.find("ERROR SUMMARY") == std::string::npos && header_end != std::string::npos &&
        !std::regex_search(log.substr(log.find('\n', header_end) + 1), std::regex(R"(==\d+== \S)")))
      continue;
    ++processes;
    auto number = [&](const std::string& pattern) {
      std::smatch match;
      return std::regex_search(log, match, std::regex(pattern)) ? std::stoi(match[1].str()) : -1;
    };
    auto counted = [](int n) { return n < 0 ? 1 : n; };  // a summary missing is a fault too
    errors += counted(number(R"(ERROR SUMMARY: (\d+) errors)"));
    const bool no_leaks = log.find("All heap blocks were freed -- no leaks are possible") != std::string::npos;
    auto lost = [&](const char* kind) { return no_leaks ? 0 : number(std::string(kind) + R"( lost: ([\d,]+) bytes)"); };
    lost_bytes += counted(lost("definitely")) + counted(lost("indirectly")) + counted(lost("possibly"));
    // Descriptors the process opened and left open; those inherited from
    // the test harness do not count.
    const std::regex descriptor(R"(== Open [^\n]*? (\d+):[^\n]*\n([^\n]*))");  // a file, a socket, a pipe
    for (std::sregex_iterator it(log.begin(), log.end(), descriptor), end; it != end; ++it)
      left_open += std::stoi((*it)[1].str()) > 2 && (*it)[2].str().find("inherited from parent") == std::string::npos;
  }
  ASSERT_EQ(status, 0) << report;
  EXPECT_GE(processes, 1) << report;
  std::printf("valgrind: %d processes, %d outcomes reported, %d errors, %d bytes lost, %d descriptors left open\n",
              processes, reported, errors, lost_bytes, left_open);
  record_figure("valgrind_outcomes", reported);
  record_figure("valgrind_errors", errors);
  record_figure("valgrind_bytes_lost", lost_bytes);
  record_figure("valgrind_fds_left_open", left_open);
  EXPECT_EQ(reported, static_cast<int>(expected));
  EXPECT_EQ(errors, 0) << report;
  EXPECT_EQ(lost_bytes, 0) << report;
  EXPECT_EQ(left_open, 0) << report;
}

}  // namespace
