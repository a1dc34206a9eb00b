// The daemon's notifications on a real message bus: the bus daemon built
// from the vendored sources on a private socket, the test's velad object
// (tests/bus/velad) registered on it before the daemon starts, and the real
// bus client first on PATH behind a wrapper that names the socket. Each
// notification is checked as the object received it, that is after the
// client parsed the daemon's JSON text, spacing and all, into typed fields.
// The router rig around it is the one of the stand-in tests (tests/router.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/bus_messages.h"
#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kBusPrefix = MRVN_BUS_PREFIX;  // where tests/bus installed the bus
constexpr const char* kBusAbsent = MRVN_BUS_ABSENT;  // why there is none, when there is none

using bustest::start_announcement;
using bustest::status_notification;

class RealBus : public Router {
 protected:
  void SetUp() override {
    if (*kBusAbsent != '\0')
      GTEST_SKIP() << "no real bus to test on: " << kBusAbsent << " (the stand-in tests in e2e_test still run)";
    // Read before the rig covers /tmp, where the build may live.
    const std::string prefix = kBusPrefix;
    const std::pair<std::string, std::string> programs[] = {
        {"ubusd", testsupport::read_file(prefix + "/sbin/ubusd")},
        {"ubus", testsupport::read_file(prefix + "/bin/ubus")},
        {"velad", testsupport::read_file(prefix + "/bin/velad")}};
    for (const auto& [name, bytes] : programs) ASSERT_FALSE(bytes.empty()) << prefix << ": no " << name;

    Router::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    bus_ = *dir_ / "bus";
    ASSERT_EQ(::mkdir(bus_.c_str(), 0755), 0);
    for (const auto& [name, bytes] : programs) testsupport::write_file(bus_ + "/" + name, bytes, 0755);
    socket_ = bus_ + "/ubus.sock";
    ubusd_ = std::make_unique<testsupport::Child>(std::vector<std::string>{bus_ + "/ubusd", "-s", socket_},
                                                  bus_ + "/ubusd.out", bus_ + "/ubusd.err");
    ASSERT_TRUE(wait_until([&] { return testsupport::accepts_connections(socket_); }, 10s)) << "ubusd: " << ubusd_->err();
    // The start announcement is the daemon's first act: the object must be
    // on the bus before the daemon starts.
    if (with_velad_) {
      velad_ = std::make_unique<testsupport::Child>(
          std::vector<std::string>{bus_ + "/velad", "-s", socket_, "-o", bus_ + "/received.jsonl"},
          bus_ + "/velad.out", bus_ + "/velad.err");
      ASSERT_TRUE(velad_->wait_for_output("registered\n", 10))
          << "velad: " << velad_->err() << "ubusd: " << ubusd_->err();
    }
    // Replaces the rig's stand-in. The client's own exit status is kept,
    // since the daemon ignores it.
    testsupport::write_file(*dir_ / "bin/ubus",
                            "#!/bin/sh\n"
                            "'" + bus_ + "/ubus' -s '" + socket_ + "' \"$@\"\n"
                            "status=$?\n"
                            "echo $status >> '" + bus_ + "/client.status'\n"
                            "exit $status\n",
                            0755);
  }

  void TearDown() override {
    Router::TearDown();  // the daemon first, then the bus it talks to
    velad_.reset();
    ubusd_.reset();
  }

  // Every call's message as velad received it, in order.
  std::vector<ordered_json> received() const {
    std::vector<ordered_json> out;
    std::istringstream lines(testsupport::read_file(bus_ + "/received.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  // The bus client's exit statuses, one a line per call.
  std::string client_statuses() const { return testsupport::read_file(bus_ + "/client.status"); }
  bool has_called(int count) const { return testsupport::count_of(client_statuses(), "\n") >= count; }
  std::string diagnostics() const {
    return "daemon:\n" + trace() + daemon_->err() + "ubusd:\n" + ubusd_->err() +
           (velad_ ? "velad:\n" + velad_->err() : "");
  }

  bool with_velad_ = true;  // a derived fixture may clear it in its constructor
  std::string bus_, socket_;
  std::unique_ptr<testsupport::Child> ubusd_, velad_;
};

// First use: the start announcement, then the success of the account
// creation and that of the follow-up address update.
TEST_F(RealBus, StartAnnouncementAndSuccessesArriveAsParsedByTheBus) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_called(3); }, 10s)) << diagnostics();

  const auto got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], start_announcement(daemon_->pid()));
  EXPECT_EQ(got[1], status_notification("Updated", "NO_ERROR"));
  EXPECT_EQ(got[2], status_notification("Updated", "NO_ERROR"));
  for (const auto& message : got) EXPECT_TRUE(message["nid"].is_number_integer()) << message;  // 138.0 equals 138
  EXPECT_EQ(client_statuses(), "0\n0\n0\n") << diagnostics();
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
}

struct BusFailureRow {
  const char* name;
  int code;  // the provider's answer to the address update; 0: no provider at all
  std::string error_class;
};

const BusFailureRow kBusFailureRows[] = {
    {"Unreachable", 0, "DNS_ERROR"},
    {"AuthenticationFailed", 101, "AUTHENTICATION_ERROR"},
    {"Banned", 200, "MISCONFIGURATION_ERROR"},
};

void PrintTo(const BusFailureRow& row, std::ostream* os) { *os << row.name; }

class RealBusFailure : public RealBus, public ::testing::WithParamInterface<BusFailureRow> {};

TEST_P(RealBusFailure, ReachesTheObjectAsAnError) {
  const BusFailureRow& row = GetParam();
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  if (row.code != 0) {
    start_simulator();
    sim_->control("/sim/misbehave?mode=code&code=" + std::to_string(row.code));
  }
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_called(2); }, 10s)) << diagnostics();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2)) << diagnostics();

  const auto got = received();
  ASSERT_EQ(got.size(), 2u);  // the next try is 30 s away
  EXPECT_EQ(got[0], start_announcement(daemon_->pid()));
  EXPECT_EQ(got[1], status_notification("Error", row.error_class));
  for (const auto& message : got) EXPECT_TRUE(message["nid"].is_number_integer()) << message;
  EXPECT_EQ(client_statuses(), "0\n0\n") << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Rows, RealBusFailure, ::testing::ValuesIn(kBusFailureRows),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// A bus without the object: every call fails in the client ("not found"),
// and the daemon goes on with its job all the same.
class RealBusWithoutVelad : public RealBus {
 protected:
  RealBusWithoutVelad() { with_velad_ = false; }
};

TEST_F(RealBusWithoutVelad, TheDaemonCarriesOn) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_simulator();
  start_daemon();
  // The start announcement and both successes.
  ASSERT_TRUE(wait_until([&] { return has_called(3); }, 10s)) << diagnostics();
  EXPECT_EQ(client_statuses(), "4\n4\n4\n") << diagnostics();
  EXPECT_NE(daemon_->err().find("Command failed: Not found"), std::string::npos) << diagnostics();
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(daemon_->wait_exit(0), -1);  // still running
}

// The object stopped: the bus takes each call and the client waits its
// 30 s for an answer. A stop ends the daemon within a second all the same,
// and the waiting client with it.
TEST_F(RealBus, AStopEndsTheWaitOnAHungClient) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-any", "--should-exist", "1"}, "key-any\n").status, 0);
  velad_->signal(SIGSTOP);
  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_output("Executing [", 5)) << diagnostics();
  std::this_thread::sleep_for(500ms);
  const auto signalled = Clock::now();
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(daemon_->wait_exit(5), 0) << diagnostics();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::printf("stop while the bus client hangs: %lld ms\n", static_cast<long long>(latency.count()));
  record_figure("stop_ms_HungBusClient", static_cast<int>(latency.count()));
  EXPECT_LE(latency, 1s);
  // The client and the wrapper around it were killed, not left to wait.
  const auto clients_alive = [&] {
    int alive = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string command = testsupport::read_file(entry.path() / "cmdline");
      const std::string stat = testsupport::read_file(entry.path() / "stat");
      if (command.substr(0, command.find('\0')) == bus_ + "/ubus" && stat.find(") Z ") == std::string::npos) ++alive;
    }
    return alive;
  };
  EXPECT_TRUE(wait_until([&] { return clients_alive() == 0; }, 2s)) << clients_alive() << " clients left";
  EXPECT_EQ(client_statuses(), "") << diagnostics();
  velad_->signal(SIGCONT);
}

}  // namespace
