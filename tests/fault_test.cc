// Faults injected around the real daemon in its private router rig: a
// provider that misbehaves or cannot be found, a store that cannot be
// written, kills at random moments, planted symlinks, a WAN port that comes
// and goes. Each scenario records what it injected and what the daemon
// survived as test properties, which the hardening report sums.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/objects.h"
#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kUnreachable =
    "Unable to reach the DDNS server, please check your Internet connection or try again later\n";

class Faults : public Router {
 protected:
  // An identity the provider knows (once its simulator runs).
  void with_identity() {
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
    known_identity_ = true;
  }
  void start_simulator() {
    Router::start_simulator();
    if (known_identity_)
      sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  }
  bool known_identity_ = false;

  // The daemon is still running and has not crashed.
  bool alive() { return daemon_ && daemon_->wait_exit(0) == -1; }

  // The provider holds host's address as the WAN's, within timeout.
  bool provider_has(const std::string& address, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
          const std::string text = sim_->control("/sim/host?name=" + kHost);
          const json host = json::parse(text, nullptr, false);
          return host.is_object() && host.contains("address") && host["address"] == address;
        },
        timeout);
  }

  std::string raw_registration() const { return testsupport::read_file(store_ + "/DDNSMorvaneRegisterD"); }

  void record(const char* name, int value) { record_figure(name, value); }

  std::string store_;
};

// The cases of several seconds of real time.
class FaultsInRealTime : public Faults {};

// ---- The provider misbehaves ----------------------------------------------------

struct ProviderFault {
  const char* name;
  const char* misbehave;  // query for /sim/misbehave; "" for none
  bool start_simulator;   // false: nothing listens (refused)
  std::string errid;      // outcome of the faulty exchange
  int wait_s;             // how long the faulty exchange may take
};

const ProviderFault kProviderFaults[] = {
    {"Refused", "", false, "12", 5},
    {"ResetMidAnswer", "mode=reset&bytes=40", true, "12", 5},
    {"NeverAnswers", "mode=silence&seconds=20", true, "12", 10},
    // A byte every 3 s keeps every 4-second wait satisfied: the answer is read.
    {"TricklesAByteEvery3s", "mode=trickle&ms=3000&bytes=3", true, "2", 15},
    {"OneMebibyte", "mode=big&bytes=1048576", true, "2", 10},
    {"Garbage", "mode=garbage&bytes=4096", true, "12", 5},
};

void PrintTo(const ProviderFault& fault, std::ostream* os) { *os << fault.name; }

// Each fault costs the seconds of its wait: real time.
class ProviderFaultsInRealTime : public Faults, public ::testing::WithParamInterface<ProviderFault> {};

// The faulty exchange gets its outcome; the address set meanwhile reaches
// the provider on the next try of the series, after the retry wait (3 s
// here: the socket waits keep their time).
TEST_P(ProviderFaultsInRealTime, OutcomeAsGivenAndTheNextAddressIsSent) {
  const ProviderFault& fault = GetParam();
  record("faults_injected", 1);
  with_identity();
  if (fault.start_simulator) {
    start_simulator();
    sim_->control(std::string("/sim/misbehave?") + fault.misbehave);
  }
  fast_pauses(10);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, std::chrono::seconds(fault.wait_s + 5)))
      << trace();
  EXPECT_EQ(status("ddns.errid"), fault.errid + "\n") << trace();
  if (fault.errid == "12") {
    EXPECT_EQ(status("ddns.log.morvane"), kUnreachable);
    ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2)) << trace();
    if (!sim_) start_simulator();
    set_wan("127.0.0.10");
    ASSERT_TRUE(provider_has("127.0.0.10", 10s)) << trace();
    ASSERT_TRUE(wait_until([&] { return status("ddns.errid") == "2\n"; }, 5s));
    // Sent by the second try, not by a series of its own after the first.
    EXPECT_EQ(json::parse(sim_->control("/sim/host?name=" + kHost))["updates"], 1);
    const auto asked = pauses_asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], 30000);
    EXPECT_EQ(testsupport::count_of(trace(), "Sleep 30 sec...\n"), 1) << trace();
  }
  ASSERT_TRUE(alive()) << daemon_->err();
  record("faults_survived", 1);
}

INSTANTIATE_TEST_SUITE_P(Provider, ProviderFaultsInRealTime, ::testing::ValuesIn(kProviderFaults),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A provider whose name does not resolve: the resolver is kept to this
// namespace (a private hosts file, and a name server on loopback where
// nothing listens), and the name starts to resolve after the first try.
TEST_F(Faults, UnresolvableHostThenResolvable) {
  record("faults_injected", 1);
  testsupport::write_file(*dir_ / "hosts", "127.0.0.1 localhost\n");
  testsupport::write_file(*dir_ / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  ASSERT_EQ(::mount((*dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((*dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  write_conf("provider.mrvnddns.test");
  with_identity();
  start_simulator();
  fast_pauses(10);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), kUnreachable);
  EXPECT_NE(trace().find("error connecting to provider.mrvnddns.test:80\n"), std::string::npos) << trace();
  testsupport::write_file(*dir_ / "hosts", "127.0.0.1 localhost provider.mrvnddns.test\n");
  ASSERT_TRUE(provider_has("127.0.0.9", 10s)) << trace();
  ASSERT_TRUE(alive());
  record("faults_survived", 1);
}

// ---- A stop in every state the daemon can be in ----------------------------------

struct StopState {
  const char* name;
  const char* misbehave;  // query for /sim/misbehave; "" for none
  bool dropped;           // the provider's packets are dropped
  const char* ready;      // the trace line after which the state is reached
  bool in_exchange;       // the stop comes while a request waits on its socket
  bool fast_pauses;       // the state is reached after the rest, shortened
};

void PrintTo(const StopState& state, std::ostream* os) { *os << state.name; }

const StopState kStopStates[] = {
    // The 120-second rest after a success.
    {"Pausing", "", false, "Updated successfully.", false, false},
    // The address watch after that rest, where the daemon spends its life.
    {"Idle", "", false, "Sleep 120 sec...\n", false, true},
    {"ConnectingToADroppedAddress", "", true, "MorvaneDdns_GetClientInfo", true, false},
    {"SilentServer", "mode=silence&seconds=20", false, "connected to 127.0.0.1", true, false},
    {"TricklingServer", "mode=trickle&ms=3000&bytes=0", false, "connected to 127.0.0.1", true, false},
    // Data at full speed that never ends: a chunk's data, then carriage returns.
    {"FloodingServer", "mode=flood&seconds=20", false, "connected to 127.0.0.1", true, false},
};

class StopLatency : public Faults, public ::testing::WithParamInterface<StopState> {};

// From SIGQUIT to exit within a second in every state. A stop during a
// request makes that try an unreachable one, reported as such; the rest of
// its series is neither tried nor reported.
TEST_P(StopLatency, WithinASecond) {
  const StopState& state = GetParam();
  with_identity();
  start_simulator();
  if (*state.misbehave != '\0') sim_->control(std::string("/sim/misbehave?") + state.misbehave);
  if (state.dropped) {  // the WAN address's packets: nothing reaches the simulator from here on
    ASSERT_EQ(std::system("nft add table inet stop && nft add chain inet stop out '{ type filter hook output "
                          "priority 0; }' && nft add rule inet stop out ip saddr 127.0.0.9 tcp dport 80 drop"),
              0);
  }
  if (state.fast_pauses) fast_pauses();
  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_output(state.ready, 10)) << trace();
  std::this_thread::sleep_for(500ms);
  const auto signalled = Clock::now();
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(5s), 0) << trace();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  std::printf("stop while %s: %lld ms\n", state.name, static_cast<long long>(latency.count()));
  record(("stop_ms_" + std::string(state.name)).c_str(), static_cast<int>(latency.count()));
  EXPECT_LE(latency, 1s);
  if (state.in_exchange) {
    const auto reported = status_notifications();
    ASSERT_EQ(reported.size(), 1u) << trace();
    EXPECT_EQ(reported[0].argument["pv3"], "DNS_ERROR");
    EXPECT_EQ(status("ddns.log.morvane"), kUnreachable);
    EXPECT_LE(provider_events("/oem/update").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(States, StopLatency, ::testing::ValuesIn(kStopStates),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A stop in the 30-second pause after a refused try ends the series: the
// status files keep the provider's refusal, the date file is not stamped,
// and no further record or notification goes out for tries not made.
TEST_F(Faults, AStopBetweenTriesReportsNothingThatDidNotHappen) {
  with_identity();
  start_simulator();
  sim_->control("/sim/misbehave?mode=code&code=101&count=3");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 5)) << trace();
  std::this_thread::sleep_for(300ms);
  daemon_->signal(SIGQUIT);
  ASSERT_EQ(wait_daemon_exit(2s), 0) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), "Account authentication failed\n");
  EXPECT_EQ(status("ddns.errid"), "4\n");
  EXPECT_EQ(status("mrvnddns.errid"), "6\n");
  EXPECT_FALSE(testsupport::exists("/tmp/ddns.date"));
  const auto reported = status_notifications();
  ASSERT_EQ(reported.size(), 1u) << trace();
  EXPECT_EQ(reported[0].argument["pv3"], "AUTHENTICATION_ERROR");
  EXPECT_EQ(daemon_records().size(), 1u);
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
}

// ---- The store cannot be written while an identity is stored -------------------

struct StoreFault {
  const char* name;
  bool read_only;  // false: full
};

void PrintTo(const StoreFault& fault, std::ostream* os) { *os << fault.name; }

class StoreFaults : public Faults, public ::testing::WithParamInterface<StoreFault> {};

// First use against a store on a tiny file system that turns read-only or
// fills up: the new identity cannot be kept, which is a failed cycle, and
// the record stays whole; once the store takes writes again, the next try
// completes the registration.
TEST_P(StoreFaults, RecordStaysWholeAndTheNextTryRegisters) {
  record("faults_injected", 1);
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  store_ = *dir_ / "small-store";
  ::mkdir(store_.c_str(), 0700);
  ASSERT_EQ(::mount("tmpfs", store_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
  for (const auto& entry : std::filesystem::directory_iterator(*dir_ / "store"))
    std::filesystem::copy(entry.path(), store_ + "/" + entry.path().filename().string());
  env_["DORVIX_STORE"] = store_;
  const std::string before = raw_registration();
  ASSERT_EQ(before.size(), store::kRegisterSize);

  if (GetParam().read_only) {
    ASSERT_EQ(::mount(nullptr, store_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  } else {
    std::ofstream filler(store_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
  }
  start_simulator();
  fast_pauses(10);  // the next try 3 s later
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  // A first-time creation reports a failed request through its own row.
  EXPECT_EQ(status("ddns.errid"), "18\n") << trace();
  EXPECT_NE(daemon_->err().find("cannot store the client identity"), std::string::npos) << daemon_->err();
  EXPECT_EQ(raw_registration(), before);
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 2)) << trace();

  if (GetParam().read_only)
    ASSERT_EQ(::mount(nullptr, store_.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0);
  else
    std::filesystem::remove(store_ + "/filler");
  ASSERT_TRUE(provider_has("127.0.0.9", 10s)) << trace();
  const std::string after = raw_registration();
  ASSERT_EQ(after.size(), store::kRegisterSize);
  EXPECT_NE(store::read_text(after.data(), store::kRegisterIdOffset, store::kRegisterIdSize), "");
  EXPECT_EQ(after[store::kRegisterShouldExistOffset], 1);
  ASSERT_TRUE(alive());
  record("faults_survived", 1);
}

INSTANTIATE_TEST_SUITE_P(Store, StoreFaults, ::testing::Values(StoreFault{"ReadOnly", true}, StoreFault{"Full", false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- Killed at random moments during first use ----------------------------------

// After every SIGKILL the store holds no identity or a complete one that the
// provider knows, and a restart completes the registration.
TEST_F(FaultsInRealTime, KilledDuringFirstUseManyTimes) {
  constexpr int kRuns = 50;
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> moment_ms(0, 120);
  store_ = *dir_ / "store";
  int intact = 0, stored = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sim_.reset();
    std::filesystem::remove(*dir_ / "sim-state.json");
    std::filesystem::remove(*dir_ / "ubus.log");
    logs();  // drained, so the log socket never fills and blocks a writer
    ASSERT_EQ(ctl({"set-registration", "--should-exist", "0", "--force"}).status, 0);
    start_simulator();
    start_daemon();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    daemon_->signal(SIGKILL);
    ASSERT_EQ(daemon_->wait_exit(5), 128 + SIGKILL);

    const std::string raw = raw_registration();
    ASSERT_EQ(raw.size(), store::kRegisterSize);
    const std::string id = store::read_text(raw.data(), store::kRegisterIdOffset, store::kRegisterIdSize);
    const std::string key = store::read_text(raw.data(), store::kRegisterKeyOffset, store::kRegisterKeySize);
    if (id.empty()) {
      EXPECT_EQ(key, "");
    } else {
      const json state = json::parse(testsupport::read_file(*dir_ / "sim-state.json"), nullptr, false);
      ASSERT_FALSE(state.is_discarded());
      EXPECT_EQ(state["identities"][id].value("key", ""), key) << id;
      EXPECT_EQ(raw[store::kRegisterShouldExistOffset], 1);
      ++stored;
    }

    start_daemon();
    ASSERT_TRUE(provider_has("127.0.0.9", 10s)) << trace();
    daemon_->signal(SIGQUIT);
    ASSERT_EQ(wait_daemon_exit(5s), 0) << trace();
    ++intact;
  }
  record("kills", kRuns);
  record("kills_intact", intact);
  record("kills_after_the_identity_was_stored", stored);
}

// ---- Planted symlinks ----------------------------------------------------------------

// A link planted at each status file's name is replaced, its target untouched.
TEST_F(Faults, SymlinksAtTheStatusFilesAreReplacedNotFollowed) {
  const char* names[] = {"ddns.log.morvane", "ddns.errid", "mrvnddns.errid", "ddns.date"};
  record("faults_injected", 4);
  for (const char* name : names) {
    testsupport::write_file(*dir_ / std::string("target.") + name, "untouched\n", 0644);
    ASSERT_EQ(::symlink((*dir_ / std::string("target.") + name).c_str(), (std::string("/tmp/") + name).c_str()), 0);
  }
  with_identity();
  start_daemon();  // no provider: the unreachable outcome writes all four
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  int kept = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testsupport::read_file(*dir_ / std::string("target.") + name), "untouched\n");
    struct stat info {};
    ASSERT_EQ(::lstat((std::string("/tmp/") + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    kept += S_ISREG(info.st_mode) && testsupport::read_file(*dir_ / std::string("target.") + name) == "untouched\n";
  }
  EXPECT_EQ(status("ddns.errid"), "12\n");
  ASSERT_TRUE(alive());
  record("faults_survived", kept);
}

// Root running the daemon by hand on a store that belongs to the daemon's
// user (a service stopped for a manual run) leaves that user the status
// files, which its daemon must go on replacing in the sticky /tmp.
TEST_F(Faults, RootOnTheDaemonUsersStoreLeavesItTheStatusFiles) {
  with_identity();
  start_simulator();
  sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  ASSERT_EQ(::chown((*dir_ / "store").c_str(), 65534, 65534), 0);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 10s)) << trace();
  EXPECT_EQ(status("ddns.errid"), "2\n") << trace();
  for (const char* name : {"ddns.log.morvane", "ddns.errid", "ddns.date"}) {
    struct stat info {};
    ASSERT_EQ(::stat((std::string("/tmp/") + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_uid, 65534u) << name;
    EXPECT_EQ(info.st_gid, 65534u) << name;
  }
}

// ---- The WAN port comes and goes ---------------------------------------------------

// The port vanishes and returns during the rest after a success; later its
// address is removed and another added while the daemon idles. The pauses
// are 20 times shorter: the rest lasts 6 s, a wait without an address 1.5 s.
TEST_F(FaultsInRealTime, WanPortAndAddressComeAndGo) {
  record("faults_injected", 3);
  with_identity();
  ip("addr flush dev wan0");
  wan_.clear();
  start_simulator();
  fast_pauses(20);
  start_daemon();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 5)) << trace();  // no address yet: a plain wait
  set_wan("127.0.0.9");
  ASSERT_TRUE(provider_has("127.0.0.9", 10s)) << trace();

  ip("link del wan0");
  std::this_thread::sleep_for(2s);
  ip("link add wan0 type veth peer name wan0peer");
  wan_.clear();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 120 sec...\n", 10)) << trace();
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 30 sec...\n", 5, 2)) << trace();  // back, without an address
  set_wan("127.0.0.12");
  ASSERT_TRUE(provider_has("127.0.0.12", 10s)) << trace();
  // The address goes and another comes while the daemon idles after that
  // success's rest: the idle wait follows it at once.
  ASSERT_TRUE(daemon_->wait_for_output("Sleep 120 sec...\n", 10, 2)) << trace();
  std::this_thread::sleep_for(500ms);
  ip("addr del 127.0.0.12/32 dev wan0");
  wan_.clear();
  std::this_thread::sleep_for(300ms);
  set_wan("127.0.0.13");
  // The daemon may connect before the route's source follows the new
  // address, so the update is counted rather than its source compared.
  ASSERT_TRUE(wait_until(
      [&] { return json::parse(sim_->control("/sim/host?name=" + kHost), nullptr, false).value("updates", 0) >= 3; },
      3s))
      << trace();
  ASSERT_TRUE(alive());
  record("faults_survived", 3);
}

}  // namespace
