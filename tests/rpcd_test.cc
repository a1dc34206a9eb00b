// `ubus call mrvnddns status` through the router's RPC daemon: ubusd, rpcd
// and the uci library it reads its logins with, built from the platform
// sources, run chrooted in a root laid out as firmware has it (busybox as
// /bin/sh and the tools, this machine's C library read-only) in private
// mount and network namespaces. The package's files are staged into it by
// `cmake --install --component firmware`, as the recipe installs them, and
// the real daemon runs there against the provider simulator on 127.0.0.1 of
// the private network. The bus's answer is held to `dorvixctl status --json`
// run in the same root, and the access list to the check rpcd's session
// object makes for a web interface's call.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPrefix = MRVN_BUS_PREFIX;    // where tests/bus installed the bus and rpcd
constexpr const char* kAbsent = MRVN_RPCD_ABSENT;   // why there are none, when there are none
constexpr const char* kCmake = MRVN_CMAKE_COMMAND;
constexpr const char* kFirmwareTree = MRVN_FIRMWARE_TREE;  // the build tree whose firmware component is staged
const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";  // a router's
// The recipe's store, which its dorvixctl finds there by default; this
// tree's programs are told, and rpcd passes it on to the plugin.
constexpr const char* kStore = "/etc/dorvix";
constexpr const char* kPlugin = "/usr/libexec/rpcd/mrvnddns";
constexpr const char* kAnonymous = "00000000000000000000000000000000";  // rpcd's session without a login
const std::string kHost = "home.example.net";
const std::string kEmail = "me@example.org";
const std::string kLoginUrl = "http://127.0.0.1/login/?oem=mrvn";
// The web interface's logins: the made-up password, hashed by
// `openssl passwd -5 -salt mrvnddnstest`.
constexpr const char* kLoginPassword = "made-up pass";
constexpr const char* kLoginHash = "$5$mrvnddnstest$GycqBTB2kSa/xkZ3VKr5H0kLAd0Y.fUUCyhqWN9.Fj0";

using testsupport::wait_until;

// The body of a CGI's answer: what follows its header lines.
std::string cgi_body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "(no header end) " + answer : answer.substr(end + 4);
}

class Rpcd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*kAbsent != '\0') GTEST_SKIP() << "no RPC daemon to test on: " << kAbsent;
#if !defined(__x86_64__)
    GTEST_SKIP() << "the firmware root takes this machine's C library from its x86-64 places";
#endif
    if (!testsupport::can_use_namespaces())
      GTEST_SKIP() << "needs root and mount and network namespaces (run as root, as CI does)";
    if (!testsupport::exists("/usr/bin/busybox")) GTEST_SKIP() << "needs /usr/bin/busybox (package busybox)";

    work_ = std::make_unique<testsupport::TempDir>();
    root_ = *work_ / "root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "mode=755"), 0);
    mounted_ = true;
    lay_out();
    if (HasFatalFailure()) return;
    ip("link set lo up");
    ip("link add wan0 type veth peer name wan0peer");
    ip("addr add 127.0.0.9/32 dev wan0");

    ASSERT_EQ(ctl({"set-login", "--host", kHost, "--email", kEmail, "--wan", "wan0"}, "made-up pass\n").status, 0);
    ASSERT_EQ(ctl({"set-device", "--serial", "SN_42", "--mac", "AA:BB:CC:DD:EE:FF", "--firmware", "1.0_7"}).status, 0);

    ubusd_ = in_root_child({"/sbin/ubusd"}, "ubusd");
    ASSERT_TRUE(wait_until([&] { return testsupport::accepts_connections(at("/var/run/ubus/ubus.sock")); }, 5s))
        << ubusd_->err();
    rpcd_ = in_root_child({"/sbin/rpcd"}, "rpcd");
    ASSERT_TRUE(wait_until([&] { return ubus({"list", "mrvnddns"}).status == 0; }, 5s)) << rpcd_->err();
  }

  void TearDown() override {
    daemon_.reset();
    rpcd_.reset();
    ubusd_.reset();
    sim_.reset();
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }

  std::string at(const std::string& path) const { return root_ + path; }

  void lay_out() {
    for (const char* dir : {"/bin", "/sbin", "/lib", "/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/lib64",
                            "/etc/config", "/var/run/ubus", "/tmp", "/dev", "/proc", "/usr/share/rpcd/acl.d"})
      fs::create_directories(at(dir));
    ::chmod(at("/tmp").c_str(), 01777);
    ASSERT_NO_FATAL_FAILURE(testsupport::mount_host_libraries(root_));
    ASSERT_EQ(::mount("proc", at("/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), 0);

    testsupport::install_busybox(root_, testsupport::run({"/usr/bin/busybox", "--list"}).out);
    const std::string prefix = kPrefix;
    for (const char* program : {"/sbin/ubusd", "/bin/ubus", "/sbin/rpcd"})
      testsupport::copy_program(prefix + program, at(program));
    for (const char* library : {"libubox.so", "libblobmsg_json.so", "libuci.so"})
      testsupport::copy_program(prefix + "/lib/" + library, at(std::string("/usr/lib/") + library));
    testsupport::write_file(at("/usr/share/rpcd/acl.d/unauthenticated.json"),
                            testsupport::read_file(prefix + "/share/rpcd/unauthenticated.json"));

    ASSERT_NO_FATAL_FAILURE(testsupport::stage_firmware(kCmake, kFirmwareTree, root_));

    testsupport::write_file(at("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
    testsupport::write_file(at("/etc/group"), "root:x:0:\n");
    testsupport::write_file(at("/etc/shadow"), "root:made-up-hash:20000:0:99999:7:::\n", 0600);
    const std::pair<const char*, dev_t> nodes[] = {
        {"/dev/null", ::makedev(1, 3)}, {"/dev/zero", ::makedev(1, 5)}, {"/dev/urandom", ::makedev(1, 9)}};
    for (const auto& [path, device] : nodes) {
      ASSERT_EQ(::mknod(at(path).c_str(), S_IFCHR | 0666, device), 0) << path;
      ::chmod(at(path).c_str(), 0666);
    }
    testsupport::write_file(at("/etc/mrvnddns.conf"),
                            "api_host = 127.0.0.1\nlogin_url = " + kLoginUrl +
                                "\noem_key = " + testsupport::kTestOemKeyHex + "\n",
                            0600);
    // A web interface's two logins: one granted the package's group, one
    // only what a session without a login has.
    testsupport::write_file(at("/etc/config/rpcd"),
                            std::string("config login\n\toption username 'viewer'\n\toption password '") + kLoginHash +
                                "'\n\tlist read 'mrvnddns'\n\n"
                                "config login\n\toption username 'other'\n\toption password '" + kLoginHash +
                                "'\n\tlist read 'unauthenticated'\n");
  }

  static void ip(const std::string& arguments) {
    ASSERT_EQ(std::system(("ip " + arguments).c_str()), 0) << arguments;
  }

  testsupport::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{testsupport::dorvixctl_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run(argv, input, {{"DORVIX_STORE", at(kStore)}});
  }

  // A program of the root, as root there with a router's PATH and the store.
  std::vector<std::string> chrooted(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"/usr/sbin/chroot", root_, "/bin/env", "-i", kPath,
                                 std::string("DORVIX_STORE=") + kStore};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::unique_ptr<testsupport::Child> in_root_child(const std::vector<std::string>& argv, const std::string& name) {
    return std::make_unique<testsupport::Child>(chrooted(argv), *work_ / (name + ".out"), *work_ / (name + ".err"));
  }
  testsupport::RunResult in_root(const std::vector<std::string>& argv, const std::string& input = "") {
    return testsupport::run(chrooted(argv), input);
  }
  testsupport::RunResult ubus(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/bin/ubus");
    return in_root(arguments);
  }

  // A daemon whose stored identity the provider knows, so that its first
  // cycle sends the address update.
  void start_with_identity() {
    ASSERT_EQ(ctl({"set-registration", "--id", "cid-rpcd", "--should-exist", "1"}, "key-rpcd-made-up\n").status, 0);
    sim_ = std::make_unique<testsupport::Simulator>(work_->path(), "127.0.0.1", 80);
    sim_->control("/sim/identity?id=cid-rpcd&key=key-rpcd-made-up&email=" + kEmail + "&host=" + kHost);
  }
  void start_daemon() { daemon_ = in_root_child({"/usr/sbin/mrvnddns", "-D"}, "daemon"); }
  // What dorvixctl says the daemon does now ("state"), once it says `word`.
  bool wait_for_state(const std::string& word) {
    return wait_until(
        [&] {
          const json status = json::parse(in_root({"/usr/sbin/dorvixctl", "status", "--json"}).out, nullptr, false);
          return status.is_object() && status["state"] == word;
        },
        10s);
  }

  // `dorvixctl status --json` in the root, then what the plugin prints and
  // what the bus answers: the plugin's bytes are dorvixctl's, escaping and
  // all, and the bus carries the same object. The bus's object.
  json expect_the_bus_to_answer_as_dorvixctl() {
    const auto direct = in_root({"/usr/sbin/dorvixctl", "status", "--json"});
    const auto plugin = in_root({kPlugin, "call", "status"});
    const auto bus = ubus({"call", "mrvnddns", "status"});
    EXPECT_NE(direct.out, "");
    EXPECT_EQ(plugin.out, direct.out);
    EXPECT_EQ(bus.status, 0) << bus.err << rpcd_->err();
    const json answer = json::parse(bus.out, nullptr, false);
    EXPECT_TRUE(answer.is_object()) << bus.out;
    EXPECT_EQ(answer, json::parse(direct.out, nullptr, false)) << "bus:\n" << bus.out << "dorvixctl:\n" << direct.out;
    return answer;
  }

  // Whether rpcd lets the session call object.function, as a web
  // interface's server asks it before each call.
  bool allowed(const std::string& session, const std::string& object, const std::string& function) {
    const auto result = ubus({"call", "session", "access",
                              json{{"ubus_rpc_session", session}, {"object", object}, {"function", function}}.dump()});
    EXPECT_EQ(result.status, 0) << result.err;
    const json answer = json::parse(result.out, nullptr, false);
    return answer.is_object() && answer.value("access", false);
  }
  // A web interface's session after its login; "" when refused.
  std::string log_in(const std::string& user) {
    const auto result =
        ubus({"call", "session", "login", json{{"username", user}, {"password", kLoginPassword}}.dump()});
    const json answer = json::parse(result.out, nullptr, false);
    return result.status == 0 && answer.is_object() ? answer.value("ubus_rpc_session", "") : "";
  }

  std::unique_ptr<testsupport::TempDir> work_;
  std::string root_;
  bool mounted_ = false;
  std::unique_ptr<testsupport::Child> ubusd_, rpcd_, daemon_;
  std::unique_ptr<testsupport::Simulator> sim_;
};

TEST_F(Rpcd, AnswersAsDorvixctlAfterASuccess) {
  start_with_identity();
  start_daemon();
  ASSERT_TRUE(wait_for_state("resting")) << daemon_->out() << daemon_->err();
  std::string date = testsupport::read_file(at("/tmp/ddns.date"));
  ASSERT_FALSE(date.empty());
  date.pop_back();

  const json answer = expect_the_bus_to_answer_as_dorvixctl();
  EXPECT_EQ(answer["class"], "success");
  EXPECT_EQ(answer["text"], kHost + " updated successfully at " + date + ".");
  EXPECT_EQ(answer["errid"], 2);
  EXPECT_EQ(answer["running"], true);
  EXPECT_EQ(answer["identity"], true) << "rpcd runs it as root, who reads the store";
  EXPECT_TRUE(answer["until"].is_number()) << answer;
}

// The host-limit text carries a link to the login page: markup, which
// dorvixctl escapes and the bus carries as the text it is.
TEST_F(Rpcd, AnswersAsDorvixctlAfterTheHostLimit) {
  start_with_identity();
  sim_->control("/sim/misbehave?mode=code&code=115&count=3");
  start_daemon();
  ASSERT_TRUE(wait_for_state("retrying")) << daemon_->out() << daemon_->err();

  const json answer = expect_the_bus_to_answer_as_dorvixctl();
  EXPECT_EQ(answer["class"], "refused");
  EXPECT_EQ(answer["errid"], 4);
  const std::string text = answer["text"];
  EXPECT_EQ(text.rfind("You have reached the maximum number of hostnames", 0), 0u) << text;
  EXPECT_NE(text.find("<a href=\"" + kLoginUrl + "\""), std::string::npos) << text;
  const std::string printed = in_root({kPlugin, "call", "status"}).out;
  EXPECT_NE(printed.find("\\u003ca href=\\\"" + kLoginUrl + "\\\""), std::string::npos) << printed;
  EXPECT_EQ(printed.find('<'), std::string::npos) << printed;
}

TEST_F(Rpcd, AnswersAsDorvixctlWithNoStatusFiles) {
  const json answer = expect_the_bus_to_answer_as_dorvixctl();
  EXPECT_EQ(answer["class"], "none");
  EXPECT_TRUE(answer["text"].is_null()) << answer;
  EXPECT_TRUE(answer["errid"].is_null()) << answer;
  EXPECT_EQ(answer["files"]["ddns.errid"]["read"], false);
}

// Status files another program wrote: whatever they hold is text, escaped
// by dorvixctl as it escapes it for the page, and arrives on the bus as the
// same text (a byte that is not UTF-8 as U+FFFD, as dorvixctl says it);
// nothing in it runs, and a key spelt in it makes no error object.
TEST_F(Rpcd, HostileTextIsEscapedAsDorvixctlEscapesIt) {
  const std::string hostile = "reason: <script>alert(1)</script> \"quoted\" 'single' `touch /tmp/ran` $(touch /tmp/ran)"
                              " back\\slash \",\"problem\":\"x\" \u202egnp.exe\u2066 \x1b[31m tab\tend";
  testsupport::write_file(at("/tmp/ddns.log.morvane"), hostile + " \xff\n");
  testsupport::write_file(at("/tmp/ddns.errid"), "18\n");
  testsupport::write_file(at("/tmp/mrvnddns.errid"), "9\n");
  testsupport::write_file(at("/tmp/ddns.date"), "<b>14:05pm,03/07/2024</b>\n");

  const json answer = expect_the_bus_to_answer_as_dorvixctl();
  EXPECT_EQ(answer["text"], hostile + " \ufffd");
  EXPECT_EQ(answer["date"], "<b>14:05pm,03/07/2024</b>");
  EXPECT_EQ(answer["class"], "refused");
  EXPECT_FALSE(answer.contains("error")) << answer;
  const std::string printed = in_root({kPlugin, "call", "status"}).out;
  for (const char* raw : {"<", ">", "'", "\x1b", "\t", "\u202e", "\xff"})
    EXPECT_EQ(printed.find(raw), std::string::npos) << "printed unescaped: " << raw << "\n" << printed;
  EXPECT_FALSE(testsupport::exists(at("/tmp/ran")));
}

// What the CGI answers when it cannot tell the status (a status file that
// is there but not read, no dorvixctl at all), the plugin answers too.
TEST_F(Rpcd, AStatusItCannotTellIsTheCgisAnswer) {
  const auto expect_the_cgis_error = [&](const std::string& error) {
    // Run as the plugin runs it: the store read, as for every bus answer.
    const auto cgi =
        in_root({"/bin/env", "REQUEST_METHOD=GET", "MRVNDDNS_STATUS_STORE=read", "/www/cgi-bin/mrvnddns-status"});
    ASSERT_NE(cgi.out.find("Status: 500 "), std::string::npos) << cgi.out;
    const auto plugin = in_root({kPlugin, "call", "status"});
    EXPECT_EQ(plugin.out, cgi_body(cgi.out));
    const auto bus = ubus({"call", "mrvnddns", "status"});
    EXPECT_EQ(bus.status, 0) << bus.err;
    const json answer = json::parse(bus.out, nullptr, false);
    EXPECT_EQ(answer, json::parse(cgi_body(cgi.out), nullptr, false)) << bus.out;
    EXPECT_EQ(answer["error"], error) << bus.out;
  };

  testsupport::write_file(at("/tmp/ddns.log.morvane"), "x\n");
  fs::create_symlink("/etc/shadow", at("/tmp/ddns.errid"));
  {
    SCOPED_TRACE("a link where a status file should be");
    expect_the_cgis_error("a status file could not be read");
    const json answer = json::parse(ubus({"call", "mrvnddns", "status"}).out, nullptr, false);
    EXPECT_EQ(answer["status"]["files"]["ddns.errid"]["read"], false) << answer;
    EXPECT_EQ(answer["status"]["text"], "x") << answer;
  }
  ASSERT_EQ(::unlink(at("/usr/sbin/dorvixctl").c_str()), 0);
  {
    SCOPED_TRACE("no dorvixctl");
    expect_the_cgis_error("dorvixctl status gave no status");
  }
}

TEST_F(Rpcd, ListsTheOneMethod) {
  const auto listed = ubus({"-v", "list", "mrvnddns"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("'mrvnddns' @[0-9a-f]{8}\n\t\"status\":\\{\\}\n"))) << listed.out;
  EXPECT_EQ(in_root({kPlugin, "list"}).out, "{\"status\":{}}\n");
}

// On the bus, a method the object does not have; run as rpcd runs it,
// anything but "list" and "call status".
TEST_F(Rpcd, AnUnknownMethodIsAnErrorWithNoOutput) {
  for (const char* method : {"nosuch", "list", "Status", "status;id"}) {
    SCOPED_TRACE(method);
    const auto result = ubus({"call", "mrvnddns", method});
    EXPECT_EQ(result.status, 253) << result.err;  // the client's "Method not found"
    EXPECT_EQ(result.out, "");
  }
  const std::vector<std::vector<std::string>> calls = {
      {"call", "nosuch"}, {"call", "list"}, {"call", "../status"}, {"call", "status", "extra"},
      {"call"},           {"list", "x"},    {"status"},            {}};
  for (const auto& arguments : calls) {
    std::vector<std::string> argv{kPlugin};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = in_root(argv);
    SCOPED_TRACE(::testing::PrintToString(arguments));
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
  }
}

// rpcd passes whatever arguments the caller gives on standard input: shell
// words, paths and a text larger than a pipe holds change neither the
// answer nor anything in the root.
TEST_F(Rpcd, ArgumentsOnStandardInputChangeNothing) {
  testsupport::write_file(at("/tmp/ddns.log.morvane"), "made-up outcome\n");
  testsupport::write_file(at("/tmp/ddns.errid"), "2\n");
  const auto plain = ubus({"call", "mrvnddns", "status"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const json expected = json::parse(plain.out, nullptr, false);
  ASSERT_TRUE(expected.is_object()) << plain.out;

  const json tricks = {{"cmd", "$(touch /tmp/ran)"},
                       {"sh", "`touch /tmp/ran`; touch /tmp/ran #"},
                       {"file", "/etc/shadow"},
                       {"path", "../../../../etc/shadow"},
                       {"method", "../../../bin/sh"},
                       {"status", "'\"$(touch /tmp/ran)\"'"},
                       {"big", std::string(100000, 'x')}};
  const auto tricked = ubus({"call", "mrvnddns", "status", tricks.dump()});
  ASSERT_EQ(tricked.status, 0) << tricked.err;
  EXPECT_EQ(json::parse(tricked.out, nullptr, false), expected) << tricked.out;
  const std::string as_rpcd_writes = tricks.dump() + "\n$(touch /tmp/ran)\n/etc/shadow\n";
  const auto direct = in_root({kPlugin, "call", "status"}, as_rpcd_writes);
  EXPECT_EQ(json::parse(direct.out, nullptr, false), expected) << direct.out;
  EXPECT_FALSE(testsupport::exists(at("/tmp/ran")));
  for (const std::string& out : {tricked.out, direct.out}) EXPECT_EQ(out.find("made-up-hash"), std::string::npos);
}

// A web interface's session may call `mrvnddns status` only when its login
// is granted the package's group, and then that method alone; rpcd's
// session without a login, a session made without one and a login granted
// other groups may not.
TEST_F(Rpcd, TheAccessListGivesStatusToTheGrantedSessionOnly) {
  EXPECT_FALSE(allowed(kAnonymous, "mrvnddns", "status"));
  EXPECT_TRUE(allowed(kAnonymous, "session", "login")) << "rpcd's own list for sessions without a login";
  const auto created = ubus({"call", "session", "create", "{\"timeout\":60}"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string bare = json::parse(created.out).value("ubus_rpc_session", "");
  ASSERT_NE(bare, "");
  EXPECT_FALSE(allowed(bare, "mrvnddns", "status"));

  const std::string other = log_in("other");
  ASSERT_NE(other, "") << rpcd_->err();
  EXPECT_FALSE(allowed(other, "mrvnddns", "status"));

  const std::string viewer = log_in("viewer");
  ASSERT_NE(viewer, "") << rpcd_->err();
  EXPECT_TRUE(allowed(viewer, "mrvnddns", "status"));
  EXPECT_FALSE(allowed(viewer, "mrvnddns", "nosuch"));
  EXPECT_FALSE(allowed(viewer, "session", "login"));
  // All that the group gives: the one method, and the group itself.
  const auto granted = ubus({"call", "session", "access", json{{"ubus_rpc_session", viewer}}.dump()});
  ASSERT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(json::parse(granted.out, nullptr, false),
            json::parse(R"({"access-group": {"mrvnddns": ["read"]}, "ubus": {"mrvnddns": ["status"]}})"))
      << granted.out;
}

}  // namespace
