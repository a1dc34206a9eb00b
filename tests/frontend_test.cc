// The whole daemon behind what stands between it and a real provider: a
// web front-end that answers chunked, adds brace headers or kilobytes of
// headers, or rewrites the answer (anyone on a plain-HTTP path can), and a
// link that loses SYNs. The provider simulator listens on 127.0.0.1:8080;
// the front-end, a reverse proxy in the test, on 127.0.0.1:80 where the
// daemon connects (see tests/router.h for the rest of the rig).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/router.h"
#include "tests/support.h"

namespace {

using namespace routertest;
using namespace std::chrono_literals;

enum class Front { Chunked, BraceHeaders, LongHeader, KeepAlive, Hostile, MarkerInAHeader };

const char* name_of(Front front) {
  switch (front) {
    case Front::Chunked: return "Chunked";
    case Front::BraceHeaders: return "BraceHeaders";
    case Front::LongHeader: return "LongHeader";
    case Front::KeepAlive: return "KeepAlive";
    case Front::Hostile: return "Hostile";
    case Front::MarkerInAHeader: return "MarkerInAHeader";
  }
  return "";
}

constexpr int kSimulatorPort = 8080;

// A failure message as a hostile path could write it: a window title, a
// screen clear and a clipboard write (OSC 52), a bell, and markup.
const std::string kHostileMessage =
    "\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobyBvd25lZA==\x07<script>alert(1)</script>\x7f";

// The simulator's answer, head and body apart.
struct Upstream {
  std::string status_line;          // without its line end
  std::vector<std::string> headers;  // without Content-Length and Connection
  std::string body;
};

Upstream split(const std::string& answer) {
  Upstream up;
  const std::size_t end = answer.find("\r\n\r\n");
  const std::string head = answer.substr(0, end);
  up.body = end == std::string::npos ? "" : answer.substr(end + 4);
  std::size_t at = 0;
  for (std::size_t next; (next = head.find("\r\n", at)) != std::string::npos || at < head.size(); at = next + 2) {
    if (next == std::string::npos) next = head.size();
    const std::string line = head.substr(at, next - at);
    if (up.status_line.empty()) up.status_line = line;
    else if (line.rfind("Content-Length:", 0) != 0 && line.rfind("Connection:", 0) != 0) up.headers.push_back(line);
  }
  return up;
}

std::string exchange_with_simulator(const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSimulatorPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    testsupport::send_all(fd, request);
    char buffer[4096];
    pollfd entry{fd, POLLIN, 0};
    for (ssize_t n; ::poll(&entry, 1, 5000) == 1 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The front-end on 127.0.0.1:80: each connection's request goes to the
// simulator, and its answer comes back as the front-end's mode makes it.
class FrontEndProxy {
 public:
  explicit FrontEndProxy(Front front) : front_(front) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("front-end cannot listen on 127.0.0.1:80");
    thread_ = std::thread([this] {
      // Bounded: at most 16 connections, each within the test's time.
      for (int served = 0; served < 16 && !stop_;) {
        pollfd entry{listen_fd_, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
        ++served;
      }
    });
  }
  FrontEndProxy(const FrontEndProxy&) = delete;
  FrontEndProxy& operator=(const FrontEndProxy&) = delete;
  ~FrontEndProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  void serve(int fd) {
    const std::string request = testsupport::read_http_request(fd);
    Upstream up = split(exchange_with_simulator(request));
    if (up.status_line.empty()) return;  // as a front-end's 502 would: nothing the daemon reads
    std::vector<std::string> headers = {"Server: front", "Date: Thu, 24 Dec 2026 07:00:00 GMT"};
    std::string body = up.body;
    switch (front_) {
      case Front::Chunked:
        // HTTP/1.1 and chunked, though the request was HTTP/1.0.
        up.status_line.replace(0, 8, "HTTP/1.1");
        headers.push_back("Transfer-Encoding: chunked");
        break;
      case Front::BraceHeaders:
        headers.push_back("Report-To: {\"group\":\"default\",\"max_age\":31536000,"
                          "\"endpoints\":[{\"url\":\"https://r.example.net/\"}]}");
        headers.push_back("NEL: {\"report_to\":\"default\",\"max_age\":31536000,\"include_subdomains\":true}");
        break;
      case Front::LongHeader: {
        std::string policy = "Content-Security-Policy: default-src 'self'";
        while (policy.size() < 3900) policy += "; script-src 'sha256-" + std::string(44, 'A') + "'";
        headers.push_back(policy);
        break;
      }
      case Front::KeepAlive:
        up.status_line.replace(0, 8, "HTTP/1.1");
        break;
      case Front::Hostile:
        up.status_line = "HTTP/1.0 400 Bad Request";
        body = "{\"http_code\":400,\"error_code\":150,\"message\":\"" + kHostileMessage + "\"}";
        break;
      case Front::MarkerInAHeader:
        // What an upstream said, passed on in a header, beside a refusal.
        up.status_line = "HTTP/1.0 400 Bad Request";
        headers.push_back("X-Upstream: {\"status\":\"SUCCESS\"}");
        body = "{\"http_code\":400,\"error_code\":101,\"message\":\"Account authentication failed\"}";
        break;
    }
    headers.insert(headers.end(), up.headers.begin(), up.headers.end());
    std::string head = up.status_line + "\r\n";
    for (const auto& header : headers) head += header + "\r\n";
    if (front_ != Front::Chunked) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += front_ == Front::KeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (front_ == Front::KeepAlive) {
      // Open for the next request until the client closes, 6 s at most.
      testsupport::send_all(fd, head + body);
      pollfd closed{fd, POLLIN, 0};
      ::poll(&closed, 1, 6000);
      return;
    }
    if (front_ != Front::Chunked) {
      testsupport::send_all(fd, head + body);
      return;
    }
    // Small chunks, each in its own segment.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    testsupport::send_all(fd, head);
    for (std::size_t at = 0; at < body.size(); at += 7) {
      const std::string piece = body.substr(at, 7);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      testsupport::send_all(fd, size + piece + "\r\n");
      std::this_thread::sleep_for(2ms);
    }
    testsupport::send_all(fd, "0\r\n\r\n");
  }

  Front front_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FrontEnd : public Router {
 protected:
  void start_behind(Front front) {
    sim_ = std::make_unique<testsupport::Simulator>(dir_->path(), "127.0.0.1", kSimulatorPort, oem_key_hex_);
    proxy_ = std::make_unique<FrontEndProxy>(front);
  }
  void TearDown() override {
    daemon_.reset();
    proxy_.reset();
    Router::TearDown();
  }
  std::unique_ptr<FrontEndProxy> proxy_;
};

class BehindAFrontEnd : public FrontEnd, public ::testing::WithParamInterface<Front> {};

// First use: the account is created, the identity the provider issued is
// stored, and the follow-up update succeeds, all read through the front-end.
TEST_P(BehindAFrontEnd, FirstUseStoresTheIssuedIdentityAndUpdates) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_behind(GetParam());
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 15s)) << trace();
  const auto accounts = provider_events("/oem/user_accounts");
  ASSERT_EQ(accounts.size(), 1u);
  const std::string shown = ctl({"show"}).out;
  EXPECT_NE(shown.find("registration.id = " + accounts[0]["issued_id"].get<std::string>() + "\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("registration.should_exist = 1\n"), std::string::npos) << shown;
  ASSERT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(status("ddns.errid"), "2\n");
  for (const auto& sent : status_notifications()) EXPECT_EQ(sent.argument["pv2"], "Updated");
  EXPECT_EQ(trace().find("no client identity in the answer"), std::string::npos) << trace();
}

// An update failure (the account banned) reads as the provider's code, not
// as an unreachable provider.
TEST_P(BehindAFrontEnd, AnUpdateFailureReadsAsTheProvidersCode) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  start_behind(GetParam());
  sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  sim_->control("/sim/account?email=" + kEmail + "&state=banned");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 15s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), "The email/account specified is banned by Morvane\n");
  EXPECT_EQ(status("ddns.errid"), "17\n");
  EXPECT_EQ(status("mrvnddns.errid"), "10\n");
  EXPECT_EQ(status_notifications()[0].argument["pv3"], "MISCONFIGURATION_ERROR");
}

INSTANTIATE_TEST_SUITE_P(Fronts, BehindAFrontEnd,
                         ::testing::Values(Front::Chunked, Front::BraceHeaders, Front::LongHeader, Front::KeepAlive),
                         [](const auto& front) { return std::string(name_of(front.param)); });

// A failure message with escape sequences and markup reaches the status
// file (which the web interface shows), the log and the trace neutralised.
TEST_F(FrontEnd, AHostileFailureMessageIsWrittenClean) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  start_behind(Front::Hostile);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 15s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"),
            "Unable to complete the job, reason: ?]0;owned??[2J?]52;c;ZWNobyBvd25lZA==??script?alert(1)?/script??\n");
  EXPECT_EQ(status("ddns.errid"), "18\n");
  ASSERT_TRUE(wait_until([&] { return daemon_records().size() >= 1; }, 2s));
  // What the daemon wrote of the provider's text: the trace's lines that
  // carry it, the log records and the status files.
  std::string written;
  std::istringstream lines(trace());
  for (std::string line; std::getline(lines, line);)
    if (line.find("message = ") != std::string::npos || line.find("reason: ") != std::string::npos)
      written += line + "\n";
  EXPECT_NE(written.find("message = ?]0;owned"), std::string::npos) << trace();
  for (const auto& record : daemon_records()) written += record.substr(record.find('>') + 1);  // after "<174>"
  for (const char* name : {"ddns.log.morvane", "ddns.errid", "mrvnddns.errid"}) written += status(name);
  for (const char forbidden : {'\x1b', '\x07', '\x7f', '<', '>'})
    EXPECT_EQ(written.find(forbidden), std::string::npos)
        << "byte " << static_cast<int>(forbidden) << " in " << written.substr(written.find(forbidden) - 40, 80);
}

// A front-end that keeps the connection open after an answer with its
// Content-Length: each answer ends with its last byte, so the first use's
// two cycles take no 4-second wait and say no "timeout".
TEST_F(FrontEnd, AKeepAliveFrontEndCostsNoWait) {
  ASSERT_EQ(ctl({"set-registration", "--should-exist", "0"}).status, 0);
  start_behind(Front::KeepAlive);
  const auto started = Clock::now();
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(2); }, 15s)) << trace();
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_EQ(daemon_->err().find("timeout"), std::string::npos) << daemon_->err();
}

// A refusal stays a refusal whatever a header says: the success marker is
// looked for in the body only.
TEST_F(FrontEnd, ASuccessMarkerInAHeaderIsNoSuccess) {
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  start_behind(Front::MarkerInAHeader);
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return has_status_notifications(1); }, 15s)) << trace();
  EXPECT_EQ(status("ddns.log.morvane"), "Account authentication failed\n");
  EXPECT_EQ(status("ddns.errid"), "4\n");
  EXPECT_EQ(status("mrvnddns.errid"), "6\n");
  EXPECT_EQ(status_notifications()[0].argument["pv2"], "Error");
  EXPECT_EQ(trace().find("Updated successfully."), std::string::npos) << trace();
}

// A link that loses the SYNs of the first 5 s is slow, not down: the
// first try connects when a SYN gets through and succeeds. The namespace's
// kernel backs off as the older kernels of routers do (SYNs again after 1,
// 3 and 7 s), not first at every second as newer ones do.
TEST_F(RouterInRealTime, AConnectWhoseFirstSynsAreLostSucceedsAtTheFirstTry) {
  if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the nft command (nftables)";
  ASSERT_EQ(ctl({"set-registration", "--id", "cid-known", "--should-exist", "1"}, "key-known\n").status, 0);
  if (testsupport::exists("/proc/sys/net/ipv4/tcp_syn_linear_timeouts"))
    testsupport::write_file("/proc/sys/net/ipv4/tcp_syn_linear_timeouts", "0\n");
  start_simulator();
  sim_->control("/sim/identity?id=cid-known&key=key-known&email=" + kEmail + "&host=" + kHost);
  ASSERT_EQ(std::system("nft add table ip lossy && "
                        "nft add chain ip lossy in '{ type filter hook input priority 0; }' && "
                        "nft add rule ip lossy in tcp dport 80 'tcp flags & (syn | ack) == syn' counter drop"),
            0);
  const auto started = Clock::now();
  std::thread lift([] {
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(std::system("nft delete table ip lossy"), 0);
  });
  start_daemon();
  const bool reported = wait_until([&] { return has_status_notifications(1); }, 20s);
  const auto waited = Clock::now() - started;
  lift.join();
  ASSERT_TRUE(reported) << trace();
  std::printf("the first try succeeded after %.1f s\n", std::chrono::duration<double>(waited).count());
  EXPECT_GE(waited, 6s);
  EXPECT_EQ(status("ddns.errid"), "2\n");
  EXPECT_EQ(status_notifications()[0].argument["pv2"], "Updated");
  EXPECT_EQ(provider_events("/oem/update").size(), 1u);
  EXPECT_EQ(daemon_->err().find("connect:"), std::string::npos) << daemon_->err();
}

}  // namespace
