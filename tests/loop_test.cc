// The poll loop: its pacing through the waits seam, and change detection
// against the real kernel in a private network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ratio>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/wait.h"
#include "daemon/daemon.h"
#include "report/report.h"
#include "tests/support.h"
#include "update/update.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every wait and call, and what the state file says at each;
// update results come from a script.
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::string> states;  // "now tries" of the state file at each event
  std::string state_file;
  std::vector<int> results;  // consumed in order; 0 when exhausted
  bool set_flag_on_first = false;

  void look() {
    report::DaemonState state;
    if (!report::parse_daemon_state(testsupport::read_file(state_file), state)) state.now = "none";
    states.push_back(state.now + " " + std::to_string(state.tries));
  }
  core::LoopSeams seams() {
    return {
        [this](int seconds) {
          events.push_back("pause " + std::to_string(seconds));
          look();
        },
        [this](const std::string& name, int seconds, sockaddr_in&) {
          events.push_back("idle " + name + " " + std::to_string(seconds));
          look();
          return false;
        },
        [this](const std::string& provider, const std::string& host, const std::string&, const std::string&) {
          events.push_back("update " + provider + " " + host);
          look();
          if (set_flag_on_first) {
            update::createAccountFlag = 1;
            set_flag_on_first = false;
          }
          int result = results.empty() ? 0 : results.front();
          if (!results.empty()) results.erase(results.begin());
          return result;
        },
    };
  }
};

class Pacing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback interface has 127.0.0.1 in every namespace.
    core::login = {"home.example.net", "me@example.org", "pw", "lo"};
    update::createAccountFlag = 0;
    common::debugFlag = 1;
    report::set_status_directory(dir_.path());
    recorder_.state_file = dir_ / "mrvnddns.state";
  }
  void TearDown() override {
    common::debugFlag = 0;
    report::set_status_directory("/tmp");
  }
  std::string cycles(int count) {
    testing::internal::CaptureStdout();
    const auto seams = recorder_.seams();
    for (int i = 0; i < count; ++i) core::poll_cycle(state_, seams);
    return testing::internal::GetCapturedStdout();
  }
  testsupport::TempDir dir_;
  Recorder recorder_;
  core::LoopState state_;
};

using Events = std::vector<std::string>;

// What the state file says while the loop does each thing: the tries of a
// series, the rests, the give-up that lasts while the address stays.
TEST_F(Pacing, TheStateFileFollowsTheLoop) {
  recorder_.results = {2, 2, 2};
  cycles(3);
  EXPECT_EQ(recorder_.states, (Events{"updating 1", "retrying 1", "updating 2", "retrying 2", "updating 3",
                                      "gave-up 3", "gave-up 3", "gave-up 3"}));
  report::DaemonState state;
  ASSERT_TRUE(report::parse_daemon_state(testsupport::read_file(recorder_.state_file), state));
  EXPECT_EQ(state.address, "127.0.0.1");
  EXPECT_EQ(state.interface, "lo");
  EXPECT_EQ(state.host, "home.example.net");
  EXPECT_EQ(state.pid, ::getpid());

  // A new series: its success rests, then the loop watches.
  state_ = {};
  recorder_.states.clear();
  cycles(2);
  EXPECT_EQ(recorder_.states, (Events{"updating 1", "resting 0", "watching 0"}));
  ASSERT_TRUE(report::parse_daemon_state(testsupport::read_file(recorder_.state_file), state));
  EXPECT_EQ(state.until, 0);

  core::login.waninterface = "nosuchif0";
  recorder_.states.clear();
  cycles(2);
  EXPECT_EQ(recorder_.states, (Events{"no-interface 0", "no-interface 0"}));
}

TEST_F(Pacing, ThreeFailedTriesThirtySecondsApartAndNoRepeat) {
  recorder_.results = {2, 2, 2};
  const std::string trace = cycles(3);
  EXPECT_EQ(recorder_.events, (Events{"update morvane home.example.net", "pause 30", "update morvane home.example.net",
                                      "pause 30", "update morvane home.example.net", "pause 30", "idle lo 30",
                                      "idle lo 30"}));
  EXPECT_EQ(trace, "Sleep 30 sec...\nSleep 30 sec...\nSleep 30 sec...\n");
}

TEST_F(Pacing, SuccessWaits120SecondsAfterAFailedTry) {
  recorder_.results = {2, 0};
  const std::string trace = cycles(2);
  EXPECT_EQ(recorder_.events, (Events{"update morvane home.example.net", "pause 30", "update morvane home.example.net",
                                      "pause 120", "idle lo 30"}));
  EXPECT_EQ(trace, "Sleep 30 sec...\nSleep 120 sec...\n");
}

TEST_F(Pacing, FollowUpCycleOneSecondAfterAccountCreation) {
  recorder_.set_flag_on_first = true;
  const std::string trace = cycles(3);
  EXPECT_EQ(recorder_.events, (Events{"update morvane home.example.net", "pause 1", "update morvane home.example.net",
                                      "pause 120", "idle lo 30"}));
  EXPECT_EQ(trace, "Sleep 1 sec...\nSleep 120 sec...\n");
  EXPECT_EQ(update::createAccountFlag, 0);
}

// A stop in the pause between tries ends the series: no further try is
// made, so none is reported (the next cycle then acts on the stop).
TEST_F(Pacing, AStopBetweenTriesEndsTheSeries) {
  recorder_.results = {2, 2, 2};
  const auto seams = recorder_.seams();
  const core::LoopSeams stopping{[&](int seconds) {
                                   seams.pause(seconds);
                                   common::pending_signal = SIGQUIT;
                                 },
                                 seams.idle, seams.update};
  testing::internal::CaptureStdout();
  core::poll_cycle(state_, stopping);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sleep 30 sec...\n");
  EXPECT_EQ(common::pending_signal, SIGQUIT);
  common::pending_signal = 0;
  EXPECT_EQ(recorder_.events, (Events{"update morvane home.example.net", "pause 30"}));
}

// The idle wait ends on an address it has just read for the notification
// that woke it: that is the next cycle's probe, not read a second time
// (lo reads 127.0.0.1; the wait hands over another address).
TEST_F(Pacing, TheAddressTheIdleWaitReadIsTheNextCyclesProbe) {
  const auto seams = recorder_.seams();
  bool handed = false;
  const core::LoopSeams waking{seams.pause,
                               [&](const std::string& name, int seconds, sockaddr_in& address) {
                                 seams.idle(name, seconds, address);
                                 if (handed) return false;
                                 handed = true;
                                 address = {};
                                 address.sin_family = AF_INET;
                                 address.sin_addr.s_addr = htonl(0xc0000207);  // 192.0.2.7
                                 return true;
                               },
                               seams.update};
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) core::poll_cycle(state_, waking);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorder_.events, (Events{"update morvane home.example.net", "pause 120", "idle lo 30",
                                      "update morvane home.example.net", "pause 120"}));
  report::DaemonState state;
  ASSERT_TRUE(report::parse_daemon_state(testsupport::read_file(recorder_.state_file), state));
  EXPECT_EQ(state.address, "192.0.2.7");
}

TEST_F(Pacing, NoAddressWaitsResolvPeriodAndNeverUpdates) {
  for (const char* name : {"", "nosuchif0", "a-name-of-16-chr", "wan0-much-too-long-for-the-kernel"}) {
    core::login.waninterface = name;
    recorder_.events.clear();
    EXPECT_EQ(cycles(2), "Sleep 30 sec...\nSleep 30 sec...\n") << name;
    EXPECT_EQ(recorder_.events, (Events{"pause 30", "pause 30"})) << name;
  }
}

TEST(Probe, ReadsTheIpv4AddressOrZeroes) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  ASSERT_EQ(core::get_if_addr(sock, "lo", address), 0);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(core::get_if_addr(sock, "nosuchif0", address), -1);
  EXPECT_EQ(address.sin_family, 0);
  EXPECT_EQ(core::get_if_addr(sock, "sixteen-chars-xx", address), -1);
  ::close(sock);
}

// ---- The real kernel -----------------------------------------------------------

void ip(const std::string& arguments) {
  ASSERT_EQ(std::system(("ip " + arguments).c_str()), 0) << arguments;
}

// The loop runs in a thread on the real probe and the real address watch;
// the update stand-in notes which address it was called for and when.
class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::can_use_namespaces())
      GTEST_SKIP() << "needs root and network namespaces (run as root, as CI does)";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ip("link add wan0 type veth peer name wan0peer");
    ip("link add other0 type veth peer name other0peer");
    core::login = {"home.example.net", "me@example.org", "pw", "wan0"};
    update::createAccountFlag = 0;
    report::set_status_directory(dir_.path());  // the state file too
  }
  void start() {
    loop_ = std::thread([this] {
      core::AddressWatch watch;
      ASSERT_TRUE(watch.is_open());
      core::LoopSeams seams{
          // Short real pauses, so an interface without an address is
          // probed again soon instead of in 30 s.
          [](int) { std::this_thread::sleep_for(20ms); },
          [&watch](const std::string& name, int seconds, sockaddr_in& address) {
            return watch.wait(name, seconds, address);
          },
          [this](const std::string&, const std::string&, const std::string&, const std::string&) {
            int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            core::get_if_addr(sock, "wan0", address);
            ::close(sock);
            char dotted[16];
            ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
            std::lock_guard lock(mutex_);
            calls_.push_back({dotted, Clock::now()});
            return 0;
          },
      };
      core::LoopState state;
      while (!stop_) core::poll_cycle(state, seams);
    });
  }
  void TearDown() override {
    if (!loop_.joinable()) return;
    stop_ = true;
    ip("addr flush dev wan0");  // the loop then cycles on short pauses and sees stop_
    loop_.join();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Waits for call number n; returns the address and the delay since `since`.
  std::pair<std::string, double> await_call(std::size_t n, Clock::time_point since) {
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (calls_.size() >= n)
          return {calls_[n - 1].first, std::chrono::duration<double, std::milli>(calls_[n - 1].second - since).count()};
      }
      std::this_thread::sleep_for(1ms);
    }
    return {"(none)", -1};
  }
  testsupport::TempDir dir_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
};

TEST_F(Kernel, EachAddressChangeStartsOneSeriesAtOnce) {
  ip("addr add 127.0.0.9/32 dev wan0");
  auto since = Clock::now();
  start();
  EXPECT_EQ(await_call(1, since).first, "127.0.0.9");

  // Unchanged, and changes to another interface, start nothing.
  std::this_thread::sleep_for(300ms);
  ip("addr add 127.0.0.50/32 dev other0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls(), 1u);

  // Removal, then addition (a DHCP client that flushes first).
  since = Clock::now();
  ip("addr del 127.0.0.9/32 dev wan0");
  ip("addr add 127.0.0.10/32 dev wan0");
  auto [address, delay] = await_call(2, since);
  EXPECT_EQ(address, "127.0.0.10");
  EXPECT_GE(delay, 0);
  EXPECT_LT(delay, 1000);
  std::printf("removal-then-addition: update %.1f ms after the change\n", delay);

  // Addition, then removal of the old one.
  since = Clock::now();
  ip("addr add 127.0.0.11/32 dev wan0");
  ip("addr del 127.0.0.10/32 dev wan0");
  std::tie(address, delay) = await_call(3, since);
  EXPECT_EQ(address, "127.0.0.11");
  EXPECT_GE(delay, 0);
  EXPECT_LT(delay, 1000);
  std::printf("addition-then-removal: update %.1f ms after the change\n", delay);

  // No address, then no interface at all: nothing is sent.
  ip("addr del 127.0.0.11/32 dev wan0");
  std::this_thread::sleep_for(300ms);
  ip("link del wan0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls(), 3u);

  // Back with the address last accepted: nothing to tell the provider.
  ip("link add wan0 type veth peer name wan0peer");
  ip("addr add 127.0.0.11/32 dev wan0");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls(), 3u);
}

}  // namespace
