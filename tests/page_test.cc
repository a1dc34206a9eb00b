// The status page (www/) as a person sees it: served with its CGI in the
// router rig by both web servers a router may have, with the real daemon and
// the provider simulator, and a real headless Chromium loading it. Each
// state leaves a screenshot in the build tree (page-screenshots/).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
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

constexpr const char* kUhttpdPrefix = MRVN_UHTTPD_PREFIX;  // where tests/bus installed uhttpd
constexpr const char* kUhttpdAbsent = MRVN_UHTTPD_ABSENT;  // why it was not built

// Every case runs on each server that serves the page, in this order.
struct Server {
  std::string name;
  int port;
};
const Server kBusybox{"busybox-httpd", 8080}, kUhttpd{"uhttpd", 8081};

// A whole HTTP answer (status line, headers, body) to a request sent as it is.
std::string http_exchange(const Server& server, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    testsupport::send_all(fd, request);
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The inner HTML of the element with this id in a dumped DOM (the page's
// elements hold no element of the same name inside, but the outcome text's
// paragraph may hold links).
std::string element(const std::string& dom, const std::string& id) {
  std::smatch match;
  if (!std::regex_search(dom, match, std::regex("<(\\w+)[^>]* id=\"" + id + "\"[^>]*>")))
    return "(no element " + id + ")";
  const std::size_t start = match.position(0) + match.length(0);
  const std::size_t end = dom.find("</" + match[1].str() + ">", start);
  return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class Page : public Router {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/busybox", X_OK) != 0)
      GTEST_SKIP() << "needs chromium and busybox (scripts/deps installs them, as root)";
    // The screenshots go into the build tree, which /tmp may hold: reached
    // through a descriptor taken before the rig covers /tmp. uhttpd and its
    // libraries are read before too, and run from the rig's directory.
    const std::string shots = std::string(MRVN_BINARY_DIR) + "/page-screenshots";
    ::mkdir(shots.c_str(), 0755);
    shots_fd_ = ::open(shots.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(shots_fd_, 0) << shots;
    std::map<std::string, std::string> uhttpd_files;
    if (*kUhttpdAbsent == '\0') {
      uhttpd_files["sbin/uhttpd"] = testsupport::read_file(std::string(kUhttpdPrefix) + "/sbin/uhttpd");
      for (const char* library : {"libubox.so", "libblobmsg_json.so", "libjson_script.so"})
        uhttpd_files[std::string("lib/") + library] = testsupport::read_file(std::string(kUhttpdPrefix) + "/lib/" + library);
    }
    Router::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    const std::string www = *dir_ / "www";
    for (const char* sub : {"", "/mrvnddns", "/cgi-bin"}) ::mkdir((www + sub).c_str(), 0755);
    for (const char* file : {"mrvnddns/index.html", "mrvnddns/status.js", "mrvnddns/status.css"})
      testsupport::write_file(www + "/" + file, testsupport::read_file(std::string(MRVN_SOURCE_DIR) + "/www/" + file));
    testsupport::write_file(www + "/cgi-bin/mrvnddns-status",
                            testsupport::read_file(std::string(MRVN_SOURCE_DIR) + "/www/cgi-bin/mrvnddns-status"), 0755);
    // What a CGI finds on a router, where no server passes it DORVIX_STORE
    // or this rig's PATH: dorvixctl where the firmware installs it, and the
    // store where its build looks when told none.
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);  // bin/, for busybox httpd's user
    add_to_directory("/usr/sbin", "dorvixctl", *dir_ / "bin/dorvixctl");
    const std::filesystem::path store_dir = MRVN_STORE_DIR;
    add_to_directory(store_dir.parent_path(), store_dir.filename(), *dir_ / "store");

    // busybox httpd as an unprivileged user, and uhttpd as root, as a
    // router runs it (it has no option to be another).
    ASSERT_NE(::getpwnam("nobody"), nullptr);
    start_server(kBusybox, {"/usr/bin/busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(kBusybox.port),
                            "-h", www, "-c", "/dev/null", "-u", "nobody"});
    if (uhttpd_files.empty()) return;
    for (const auto& [name, bytes] : uhttpd_files) {
      std::filesystem::create_directories(std::filesystem::path(*dir_ / name).parent_path());
      testsupport::write_file(*dir_ / name, bytes, 0755);
    }
    // It gives every CGI a cleared environment and PATH=/sbin:/usr/sbin:/bin:/usr/bin.
    start_server(kUhttpd, {"LD_LIBRARY_PATH=" + *dir_ / "lib", *dir_ / "sbin/uhttpd", "-f", "-p",
                           "127.0.0.1:" + std::to_string(kUhttpd.port), "-h", www, "-x", "/cgi-bin", "-c", "/dev/null"});
  }

  void TearDown() override {
    servers_.clear();
    httpd_.clear();
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
    Router::TearDown();
    if (shots_fd_ >= 0) ::close(shots_fd_);
    if (*kUhttpdAbsent != '\0' && !HasFailure() && !IsSkipped())
      GTEST_SKIP() << "passed under busybox httpd; not run under uhttpd: " << kUhttpdAbsent;
  }

  // Makes `name` appear in `directory` as a link to `target`, through an
  // overlay of this mount namespace alone; the directory's own entries stay.
  void add_to_directory(const std::string& directory, const std::string& name, const std::string& target) {
    const std::string layer = *dir_ / ("overlay" + std::to_string(mounted_.size()));
    for (const char* sub : {"/upper", "/work"}) std::filesystem::create_directories(layer + sub);
    std::filesystem::create_symlink(target, layer + "/upper/" + name);
    const std::string options = "lowerdir=" + directory + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    ASSERT_EQ(::mount("overlay", directory.c_str(), "overlay", 0, options.c_str()), 0)
        << directory << ": " << std::strerror(errno);
    mounted_.push_back(directory);
  }

  // A server started as a router's init starts it, with PATH alone in its
  // environment (busybox httpd passes its own to a CGI); a sanitizer
  // build's options too, so that what dorvixctl reports there still counts.
  void start_server(const Server& server, const std::vector<std::string>& command) {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* value = std::getenv(name); value != nullptr) argv.push_back(std::string(name) + "=" + value);
    argv.insert(argv.end(), command.begin(), command.end());
    httpd_.push_back(std::make_unique<testsupport::Child>(argv, *dir_ / (server.name + ".out"),
                                                          *dir_ / (server.name + ".err")));
    ASSERT_TRUE(wait_until([&] { return !http_exchange(server, "HEAD /mrvnddns/ HTTP/1.0\r\n\r\n").empty(); }, 5s))
        << server.name << ": " << httpd_.back()->err();
    servers_.push_back(server);
  }

  // The page's DOM from this server once `fetches` fetches have been shown
  // (on the browser's virtual clock, which skips the waits between them);
  // from the first server, a phone-sized screenshot of it kept as NAME.png
  // (the others serve the same page).
  std::string load_page(const Server& server, const std::string& name, int fetches = 1) {
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/mrvnddns/";
    const std::string shot = *dir_ / (name + ".png");
    const bool keep_shot = server.name == servers_.front().name;
    std::vector<std::string> modes{"--dump-dom"};
    if (keep_shot) modes.push_back("--screenshot=" + shot);
    std::string dom;
    for (const std::string& mode : modes) {
      const std::string profile = *dir_ / ("chromium-" + name);
      std::vector<std::string> argv{"/usr/bin/chromium", "--headless", "--disable-gpu", "--disable-quic",
                                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                    "--disable-sync", "--user-data-dir=" + profile, "--disable-dev-shm-usage",
                                    "--window-size=412,760", "--hide-scrollbars",
                                    // Half a refresh after the last fetch.
                                    "--virtual-time-budget=" + std::to_string(10000 * fetches - 5000), mode, url};
      if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
      const auto result = testsupport::run(argv, "", std::map<std::string, std::string>{{"HOME", dir_->path()}}, 60);
      std::filesystem::remove_all(profile);
      EXPECT_EQ(result.status, 0) << mode << ": " << result.err;
      if (mode == "--dump-dom") dom = result.out;
    }
    if (keep_shot && !testsupport::exists(shot)) {
      ADD_FAILURE() << "no screenshot " << name;
    } else if (keep_shot) {
      const std::string png = testsupport::read_file(shot);
      const int fd = ::openat(shots_fd_, (name + ".png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
      ::close(fd);
    }
    EXPECT_NE(dom.find("data-fetched=\"" + std::to_string(fetches) + "\""), std::string::npos)
      << "the page did not show " << fetches << " fetches:\n" << dom;
    return dom;
  }

  // A daemon with a stored identity, whose first cycle sends the update.
  void start_with_identity() {
    testsupport::store_registration("cid-page", "key-page-made-up", 1);
    start_simulator();
    sim_->control("/sim/identity?id=cid-page&key=key-page-made-up&email=" + kEmail + "&host=" + kHost);
  }

  std::vector<Server> servers_;  // those started
  std::vector<std::unique_ptr<testsupport::Child>> httpd_;
  std::vector<std::string> mounted_;
  int shots_fd_ = -1;
};

TEST_F(Page, ShowsASuccessWithItsDateAndWhatTheDaemonDoesNow) {
  start_with_identity();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("ddns.errid") == "2\n"; }, 10s)) << trace();
  std::string date = status("ddns.date");
  date.pop_back();

  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string dom = load_page(server, "success");
    EXPECT_EQ(element(dom, "host"), kHost);
    EXPECT_EQ(element(dom, "text"), kHost + " updated successfully at " + date + ".");
    EXPECT_EQ(element(dom, "class"), "Updated");
    EXPECT_NE(dom.find("class=\"class success\""), std::string::npos);
    EXPECT_EQ(element(dom, "date"), date);
    EXPECT_NE(element(dom, "now").find("resting until"), std::string::npos) << element(dom, "now");
    EXPECT_EQ(element(dom, "errids"), "2");
  }
}

// The host-limit text's link: to login_url, in a new tab, without handing
// the status page to the provider's page.
TEST_F(Page, TheHostLimitLinkOpensTheLoginPageInANewTab) {
  start_with_identity();
  sim_->control("/sim/misbehave?mode=code&code=115&count=3");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("ddns.errid") == "4\n"; }, 10s)) << trace();

  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string dom = load_page(server, "host-limit");
    EXPECT_EQ(element(dom, "class"), "Refused by the provider");
    const std::string text = element(dom, "text");
    std::smatch link;
    ASSERT_TRUE(std::regex_search(text, link, std::regex("<a [^>]*>click here</a>"))) << text;
    const std::string tag = link.str();
    EXPECT_NE(tag.find(" href=\"" + kLoginUrl + "\""), std::string::npos) << tag;
    EXPECT_NE(tag.find(" target=\"_blank\""), std::string::npos) << tag;
    EXPECT_NE(tag.find(" rel=\"noopener noreferrer\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("color: rgb(255, 0, 0)"), std::string::npos) << tag;
    EXPECT_EQ(text.rfind("You have reached the maximum number of hostnames", 0), 0u) << text;
  }
}

// Status files written by something other than this daemon (which would
// have replaced the markup and the controls): nothing in them runs, no
// element but the link of the daemon's own form is made, and the rest reads
// as text. A link of that form is an absolute http(s) address with a host
// and no user name: none of these leads where the daemon's links lead.
TEST_F(Page, HostileTextRunsNothingAndShowsAsText) {
  const std::string pwn = "document.documentElement.dataset.pwned=1";
  const std::string elsewhere[] = {
      "//evil.example/login/",                      // another host, by the page's scheme
      "/cgi-bin/luci/admin/system/reboot",          // the router's own pages
      "https://www.morvane.example@evil.example/",  // the host after the "@"
      "http:evil.example/",                         // a scheme without its slashes
      "http:\\\\evil.example/",                     // backslashes, read as slashes
  };
  std::string hostile = "Unable to complete the job, reason: <script>" + pwn + "</script>" +
                        "<img src=x onerror=\"" + pwn + "\"><svg onload=\"" + pwn + "\"></svg>" +
                        "<a href=\"javascript:" + pwn + "\">a</a><a href=\"http://127.0.0.1/ok\" onclick=\"" + pwn +
                        "\">b</a><a href=\"https://127.0.0.1/fine\" target=\"_top\">c</a>" +
                        "<style>body{display:none}</style><iframe src=\"/\"></iframe>" + "\u202egnp.exe\u2066 \x1b[31m";
  for (const std::string& href : elsewhere) hostile += "<a href=\"" + href + "\">x</a>";
  hostile += "<a href=\"http://127.0.0.1/kept\">kept</a>";
  testsupport::write_file("/tmp/ddns.log.morvane", hostile + "\n");
  testsupport::write_file("/tmp/ddns.errid", "18\n");
  testsupport::write_file("/tmp/mrvnddns.errid", "9\n");

  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string dom = load_page(server, "hostile");
    EXPECT_EQ(dom.find("data-pwned"), std::string::npos);
    const std::string text = element(dom, "text");
    // The one element made: the plain link at the end.
    EXPECT_EQ(testsupport::count_of(text, "<"), 1 + testsupport::count_of(text, "</a>")) << text;
    EXPECT_EQ(testsupport::count_of(text, "</a>"), 1) << text;
    EXPECT_NE(text.find("<a href=\"http://127.0.0.1/kept\" target=\"_blank\" rel=\"noopener noreferrer\""),
              std::string::npos)
        << text;
    for (const std::string& shown : {"&lt;script&gt;" + pwn + "&lt;/script&gt;", std::string("&lt;img src=\"x\" onerror="),
                                    std::string("&lt;a href=\"javascript:"), std::string("&lt;iframe src=\"/\"&gt;"),
                                    std::string("&lt;style&gt;body{display:none}&lt;/style&gt;"),
                                    std::string("?gnp.exe? ?[31m")})
      EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    for (const std::string& href : elsewhere)
      EXPECT_NE(text.find("&lt;a href=\"" + href + "\"&gt;x&lt;/a&gt;"), std::string::npos) << href << "\n" << text;
    for (const char* control : {"\u202e", "\u2066", "\x1b"}) EXPECT_EQ(dom.find(control), std::string::npos);
    EXPECT_EQ(element(dom, "class"), "Refused by the provider");
  }
}

// ... and fetches again on its own. No daemon has run, so only the store
// names the host, and the CGI leaves the store alone whoever runs it.
TEST_F(Page, SaysSoWhenThereIsNoOutcomeYet) {
  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string dom = load_page(server, "no-status", 3);
    EXPECT_EQ(element(dom, "class"), "No outcome yet");
    EXPECT_NE(element(dom, "text").find("No status yet"), std::string::npos) << element(dom, "text");
    EXPECT_EQ(element(dom, "now"), "unknown: no state file");
    EXPECT_EQ(element(dom, "host"), "\u2013");
  }
}

// The CGI's answer: JSON, never cached, the same whatever the request
// carries and whichever server runs it; HEAD the same without the body, and
// any other method refused; a status file that is there but cannot be read
// is an error, not an empty success, and the page says which.
TEST_F(Page, TheCgiAnswersJsonAndNeverPassesAnUnreadFileAsSuccess) {
  testsupport::write_file("/tmp/ddns.log.morvane", "x\n");
  testsupport::write_file("/tmp/ddns.errid", "2\n");
  const std::regex json_headers("\r\nContent-Type: application/json\r\n(.*\r\n)*Cache-Control: no-store\r\n");
  std::string first_body;
  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string plain = http_exchange(server, "GET /cgi-bin/mrvnddns-status HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(std::regex_search(plain, std::regex("^HTTP/1\\.[01] 200 OK\r\n"))) << plain;
    EXPECT_TRUE(std::regex_search(plain, json_headers)) << plain;
    const json object = json::parse(body_of(plain));
    EXPECT_EQ(object["text"], "x");
    EXPECT_EQ(object["class"], "success");
    EXPECT_TRUE(object["identity"].is_null()) << "the CGI never reads the store";
    EXPECT_TRUE(object["host"].is_null()) << "nor the login in it";
    if (first_body.empty()) first_body = body_of(plain);
    EXPECT_EQ(body_of(plain), first_body) << "the same answer from each server";

    const std::string odd = http_exchange(
        server, "GET /cgi-bin/mrvnddns-status?$(touch${IFS}/tmp/ran);../../x HTTP/1.0\r\nCookie: `touch /tmp/ran`\r\n"
                "X-Forwarded-For: ;touch /tmp/ran\r\n\r\n");
    EXPECT_EQ(body_of(odd), body_of(plain));
    EXPECT_FALSE(testsupport::exists("/tmp/ran"));

    const std::string head = http_exchange(server, "HEAD /cgi-bin/mrvnddns-status HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(std::regex_search(head, std::regex("^HTTP/1\\.[01] 200 OK\r\n"))) << head;
    EXPECT_TRUE(std::regex_search(head, json_headers)) << head;
    EXPECT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
    EXPECT_EQ(body_of(head), "") << head;
    const std::string post =
        http_exchange(server, "POST /cgi-bin/mrvnddns-status HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(std::regex_search(post, std::regex("^HTTP/1\\.[01] 405 "))) << post;
    EXPECT_NE(post.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << post;
  }

  // A link where a status file should be: dorvixctl does not follow it.
  ASSERT_EQ(::unlink("/tmp/ddns.errid"), 0);
  ASSERT_EQ(::symlink("/etc/hostname", "/tmp/ddns.errid"), 0);
  for (const Server& server : servers_) {
    SCOPED_TRACE(server.name);
    const std::string refused = http_exchange(server, "GET /cgi-bin/mrvnddns-status HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(std::regex_search(refused, std::regex("^HTTP/1\\.[01] 500 "))) << refused;
    EXPECT_NE(refused.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << refused;
    const json error = json::parse(body_of(refused));
    EXPECT_EQ(error["error"], "a status file could not be read");
    EXPECT_FALSE(error["status"]["files"]["ddns.errid"]["read"].get<bool>());

    const std::string dom = load_page(server, "unreadable");
    EXPECT_EQ(element(dom, "class"), "Status unavailable");
    EXPECT_EQ(element(dom, "text"), "a status file could not be read");
    EXPECT_NE(element(dom, "problems").find("ddns.errid: "), std::string::npos) << element(dom, "problems");
  }
}

}  // namespace
