// The status page (www/) as a person sees it: busybox httpd serving the page
// and its CGI in the router rig, as an unprivileged user, with the real
// daemon and the provider simulator, and a real headless Chromium loading
// it. Each state leaves a screenshot in the build tree (page-screenshots/).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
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

constexpr int kWebPort = 8080;

// A whole HTTP answer (status line, headers, body) to a request sent as it is.
std::string http_exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kWebPort);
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
    // through a descriptor taken before the rig covers /tmp.
    const std::string shots = std::string(MRVN_BINARY_DIR) + "/page-screenshots";
    ::mkdir(shots.c_str(), 0755);
    shots_fd_ = ::open(shots.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(shots_fd_, 0) << shots;
    Router::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    // The web server's user is not root, as on a router: what the CGI
    // shows, it shows without the store.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);  // its programs, in bin/
    const std::string www = *dir_ / "www";
    for (const char* sub : {"", "/mrvnddns", "/cgi-bin"}) ::mkdir((www + sub).c_str(), 0755);
    for (const char* file : {"mrvnddns/index.html", "mrvnddns/status.js", "mrvnddns/status.css"})
      testsupport::write_file(www + "/" + file, testsupport::read_file(std::string(MRVN_SOURCE_DIR) + "/www/" + file));
    testsupport::write_file(www + "/cgi-bin/mrvnddns-status",
                            testsupport::read_file(std::string(MRVN_SOURCE_DIR) + "/www/cgi-bin/mrvnddns-status"), 0755);
    httpd_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(kWebPort),
                                 "-h", www, "-u", "nobody"},
        *dir_ / "httpd.out", *dir_ / "httpd.err", env_);
    ASSERT_TRUE(wait_until([] { return !http_exchange("HEAD /mrvnddns/ HTTP/1.0\r\n\r\n").empty(); }, 5s))
        << httpd_->err();
  }

  void TearDown() override {
    httpd_.reset();
    Router::TearDown();
    if (shots_fd_ >= 0) ::close(shots_fd_);
  }

  // The page's DOM once `fetches` fetches have been shown (on the browser's
  // virtual clock, which skips the waits between them), and a phone-sized
  // screenshot of it kept as NAME.png.
  std::string load_page(const std::string& name, int fetches = 1) {
    const std::string url = "http://127.0.0.1:" + std::to_string(kWebPort) + "/mrvnddns/";
    const std::string shot = *dir_ / (name + ".png");
    std::string dom;
    for (const std::string& mode : {std::string("--dump-dom"), "--screenshot=" + shot}) {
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
    if (testsupport::exists(shot)) {
      const std::string png = testsupport::read_file(shot);
      const int fd = ::openat(shots_fd_, (name + ".png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
      ::close(fd);
    } else {
      ADD_FAILURE() << "no screenshot " << name;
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

  std::unique_ptr<testsupport::Child> httpd_;
  int shots_fd_ = -1;
};

TEST_F(Page, ShowsASuccessWithItsDateAndWhatTheDaemonDoesNow) {
  start_with_identity();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("ddns.errid") == "2\n"; }, 10s)) << trace();
  std::string date = status("ddns.date");
  date.pop_back();

  const std::string dom = load_page("success");
  EXPECT_EQ(element(dom, "host"), kHost);
  EXPECT_EQ(element(dom, "text"), kHost + " updated successfully at " + date + ".");
  EXPECT_EQ(element(dom, "class"), "Updated");
  EXPECT_NE(dom.find("class=\"class success\""), std::string::npos);
  EXPECT_EQ(element(dom, "date"), date);
  EXPECT_NE(element(dom, "now").find("resting until"), std::string::npos) << element(dom, "now");
  EXPECT_EQ(element(dom, "errids"), "2");
}

// The host-limit text's link: to login_url, in a new tab, without handing
// the status page to the provider's page.
TEST_F(Page, TheHostLimitLinkOpensTheLoginPageInANewTab) {
  start_with_identity();
  sim_->control("/sim/misbehave?mode=code&code=115&count=3");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return status("ddns.errid") == "4\n"; }, 10s)) << trace();

  const std::string dom = load_page("host-limit");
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

// Status files written by something other than this daemon (which would
// have replaced the markup and the controls): nothing in them runs, no
// element but the link of the daemon's own form is made, and the rest reads
// as text.
TEST_F(Page, HostileTextRunsNothingAndShowsAsText) {
  const std::string pwn = "document.documentElement.dataset.pwned=1";
  const std::string hostile = "Unable to complete the job, reason: <script>" + pwn + "</script>" +
                              "<img src=x onerror=\"" + pwn + "\"><svg onload=\"" + pwn + "\"></svg>" +
                              "<a href=\"javascript:" + pwn + "\">a</a><a href=\"http://127.0.0.1/ok\" onclick=\"" +
                              pwn + "\">b</a><a href=\"https://127.0.0.1/fine\" target=\"_top\">c</a>" +
                              "<style>body{display:none}</style><iframe src=\"/\"></iframe>" +
                              "\u202egnp.exe\u2066 \x1b[31m" + "<a href=\"http://127.0.0.1/kept\">kept</a>";
  testsupport::write_file("/tmp/ddns.log.morvane", hostile + "\n");
  testsupport::write_file("/tmp/ddns.errid", "18\n");
  testsupport::write_file("/tmp/mrvnddns.errid", "9\n");

  const std::string dom = load_page("hostile");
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
  for (const char* control : {"\u202e", "\u2066", "\x1b"}) EXPECT_EQ(dom.find(control), std::string::npos);
  EXPECT_EQ(element(dom, "class"), "Refused by the provider");
}

// ... and fetches again on its own.
TEST_F(Page, SaysSoWhenThereIsNoOutcomeYet) {
  const std::string dom = load_page("no-status", 3);
  EXPECT_EQ(element(dom, "class"), "No outcome yet");
  EXPECT_NE(element(dom, "text").find("No status yet"), std::string::npos) << element(dom, "text");
  EXPECT_EQ(element(dom, "now"), "unknown: no state file");  // no daemon has run
}

// The CGI's answer: JSON, never cached, the same whatever the request
// carries; a status file that is there but cannot be read is an error, not
// an empty success, and the page says which.
TEST_F(Page, TheCgiAnswersJsonAndNeverPassesAnUnreadFileAsSuccess) {
  testsupport::write_file("/tmp/ddns.log.morvane", "x\n");
  testsupport::write_file("/tmp/ddns.errid", "2\n");
  const std::string plain = http_exchange("GET /cgi-bin/mrvnddns-status HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_search(plain, std::regex("^HTTP/1\\.[01] 200 OK\r\n"))) << plain;
  EXPECT_NE(plain.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << plain;
  const json object = json::parse(body_of(plain));
  EXPECT_EQ(object["text"], "x");
  EXPECT_EQ(object["class"], "success");
  EXPECT_TRUE(object["identity"].is_null()) << "the web server's user cannot read the store";
  const std::string odd = http_exchange(
      "GET /cgi-bin/mrvnddns-status?$(touch${IFS}/tmp/ran);../../x HTTP/1.0\r\nCookie: `touch /tmp/ran`\r\n"
      "X-Forwarded-For: ;touch /tmp/ran\r\n\r\n");
  EXPECT_EQ(body_of(odd), body_of(plain));
  EXPECT_FALSE(testsupport::exists("/tmp/ran"));
  EXPECT_TRUE(std::regex_search(http_exchange("POST /cgi-bin/mrvnddns-status HTTP/1.0\r\nContent-Length: 0\r\n\r\n"),
                                std::regex("^HTTP/1\\.[01] 405 ")));

  // A link where a status file should be: dorvixctl does not follow it.
  ASSERT_EQ(::unlink("/tmp/ddns.errid"), 0);
  ASSERT_EQ(::symlink("/etc/hostname", "/tmp/ddns.errid"), 0);
  const std::string refused = http_exchange("GET /cgi-bin/mrvnddns-status HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_search(refused, std::regex("^HTTP/1\\.[01] 500 "))) << refused;
  EXPECT_NE(refused.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << refused;
  const json error = json::parse(body_of(refused));
  EXPECT_EQ(error["error"], "a status file could not be read");
  EXPECT_FALSE(error["status"]["files"]["ddns.errid"]["read"].get<bool>());

  const std::string dom = load_page("unreadable");
  EXPECT_EQ(element(dom, "class"), "Status unavailable");
  EXPECT_EQ(element(dom, "text"), "a status file could not be read");
  EXPECT_NE(element(dom, "problems").find("ddns.errid: "), std::string::npos) << element(dom, "problems");
}

}  // namespace
