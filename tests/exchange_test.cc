// The HTTP exchange against real loopback servers, and the judging of
// answers as plain text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <chrono>
#include <thread>

#include "api/api.h"
#include "common/trace.h"
#include "common/wait.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using Clock = std::chrono::steady_clock;

const std::string kFailure404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
    "{\"http_code\":404,\"error_code\":111,\"message\":\"No such account\"}";

void point_at(int port) {
  api::settings.api_host = "127.0.0.1";
  api::settings.api_service = std::to_string(port);
}

// Serves one canned answer after reading the request.
std::function<void(int)> answer_with(const std::string& answer) {
  return [answer](int fd) {
    testsupport::read_http_request(fd);
    testsupport::send_all(fd, answer);
  };
}

int notify(std::string& reason) { return api::MorvaneDdns_NotifyIpAddrChange("cid-1", "key-1", reason); }

TEST(Judge, ReadsStatusLineMarkerAndFailureObject) {
  struct Case {
    std::string response;
    api::Verdict verdict;
    int result;
    std::string reason;
  };
  const std::string long_message(300, 'm');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\"}", api::Verdict::Success, 0, "before"},
      {kFailure404, api::Verdict::Failure, 111, "No such account"},
      {"  HTTP/1.0 500\r\n\r\n{\"http_code\":500,\"error_code\":115,\"message\":\"Limit\"}", api::Verdict::Failure, 115,
       "Limit"},
      // The status number plays no part; a marker in a header counts.
      {"HTTP/1.1 500 Oops\r\nX: \"status\":\"SUCCESS\"\r\n\r\n", api::Verdict::Success, 0, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\nno object here", api::Verdict::Failure, -1, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400}", api::Verdict::Failure, -1, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"\"}", api::Verdict::Failure, 150,
       "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"" + long_message + "\"}",
       api::Verdict::Failure, 150, long_message.substr(0, 255)},
      // Code 0 would read as a success: a failure object cannot carry it.
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":0,\"message\":\"x\"}", api::Verdict::Failure, -1,
       "x"},
      // A code beyond the int range is held at its end, never wrapped onto
      // a known code (4294967397 would wrap to 101).
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":4294967397,\"message\":\"x\"}",
       api::Verdict::Failure, INT_MAX, "x"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":99999999999999999999,\"message\":\"x\"}",
       api::Verdict::Failure, INT_MAX, "x"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":-4294967185,\"message\":\"x\"}",
       api::Verdict::Failure, INT_MIN, "x"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\": +113,\"message\":\"x\"}",
       api::Verdict::Failure, 113, "x"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":-,\"message\":\"x\"}", api::Verdict::Failure,
       -1, "before"},
      {"", api::Verdict::Unreachable, 0, "before"},
      {"garbage\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"x\"}", api::Verdict::Unreachable, 0,
       "before"},
      {"HTTP/2 200\r\n\r\n", api::Verdict::Unreachable, 0, "before"},
      {"HTTP/1.1 OK\r\n\r\n", api::Verdict::Unreachable, 0, "before"},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\0{\"status\":\"SUCCESS\"}", 41), api::Verdict::Failure, -1, "before"},
  };
  for (const auto& c : cases) {
    int result = 0;
    std::string reason = "before";
    EXPECT_EQ(api::judge_response(c.response, result, reason), c.verdict) << c.response;
    if (c.verdict == api::Verdict::Failure) {
      EXPECT_EQ(result, c.result) << c.response;
    }
    EXPECT_EQ(reason, c.reason) << c.response;
  }
}

TEST(Exchange, ReadsAtMost4095Bytes) {
  const std::string big = "HTTP/1.0 200 OK\r\n\r\n" + std::string(6000, 'x');
  LoopbackServer server(answer_with(big));
  point_at(server.port());
  int sock = api::do_connect("127.0.0.1", server.service().c_str());
  ASSERT_GE(sock, 0);
  api::output(sock, "GET / HTTP/1.0\r\n\r\n");
  const std::string response = api::collect_response(sock);
  EXPECT_EQ(response.size(), 4095u);
  EXPECT_EQ(response, big.substr(0, 4095));
}

TEST(Exchange, AServerThatKeepsTheConnectionOpenIsReadAfterFourSecondsOfSilence) {
  LoopbackServer server([](int fd) {
    testsupport::read_http_request(fd);
    testsupport::send_all(fd, kFailure404);
    std::this_thread::sleep_for(6s);
  });
  point_at(server.port());
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), 111);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeout\n");
  EXPECT_EQ(reason, "No such account");
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 5500ms);
}

TEST(Exchange, ATrickleKeepsTheExchangeGoingPastFourSeconds) {
  LoopbackServer server([](int fd) {
    testsupport::read_http_request(fd);
    for (std::size_t at = 0; at < kFailure404.size(); at += 20) {
      testsupport::send_all(fd, kFailure404.substr(at, 20));
      std::this_thread::sleep_for(1200ms);
    }
  });
  point_at(server.port());
  std::string reason;
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), 111);
  EXPECT_GT(Clock::now() - start, 4500ms);
  EXPECT_EQ(reason, "No such account");
}

TEST(Exchange, UnreadableAnswersAreUnreachable) {
  const std::string cases[] = {"", "no status line\r\n\r\n{\"http_code\":400,\"error_code\":111,\"message\":\"x\"}",
                               "HTTP/1.1 400 Bad\r\n\r\nno object"};
  for (const auto& answer : cases) {
    LoopbackServer server(answer_with(answer), 1);
    point_at(server.port());
    common::debugFlag = 1;
    testing::internal::CaptureStdout();
    std::string reason = "kept";
    EXPECT_EQ(notify(reason), -1) << answer;
    const std::string trace = testing::internal::GetCapturedStdout();
    common::debugFlag = 0;
    EXPECT_EQ(reason, "kept");
    if (answer.rfind("HTTP", 0) != 0) {
      EXPECT_NE(trace.find("error connecting to 127.0.0.1:" + server.service() + "\n"), std::string::npos) << trace;
    }
  }
}

TEST(Exchange, A404WithAFailureObjectGivesTheProviderCode) {
  LoopbackServer server(answer_with(kFailure404), 1);
  point_at(server.port());
  std::string reason;
  EXPECT_EQ(notify(reason), 111);
  EXPECT_EQ(reason, "No such account");
}

TEST(Exchange, RefusedAndUnresolvableAreUnreachable) {
  int port;
  { LoopbackServer closed([](int) {}, 0); port = closed.port(); }  // nothing listens there any more
  point_at(port);
  std::string reason;
  testing::internal::CaptureStderr();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("connect: Connection refused", 0), 0u);

  // A name the resolver rejects without asking any server.
  api::settings.api_host = "bad..name";
  testing::internal::CaptureStderr();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("gethostbyname: ", 0), 0u);
}

// A provider whose packets are dropped: the connect ends within the 4-second
// socket wait instead of the kernel's own time-outs (minutes). A listener
// whose queue is full drops the SYNs, as a filtering firewall would.
TEST(Exchange, AConnectWithoutAnAnswerEndsWithinTheSocketWait) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  point_at(ntohs(address.sin_port));
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  const auto waited = Clock::now() - start;
  // The C library's own text: glibc's "Connection timed out", musl's "Operation timed out".
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 5s);
  ::close(filler);
  ::close(listener);
}

// A server that trickles a byte inside every 4-second wait cannot hold the
// exchange past its 30-second deadline.
TEST(Exchange, TheWholeExchangeHasADeadline) {
  LoopbackServer server([](int fd) {
    testsupport::read_http_request(fd);
    for (int i = 0; i < 40 && ::send(fd, "H", 1, MSG_NOSIGNAL) == 1; ++i) std::this_thread::sleep_for(3500ms);
  });
  point_at(server.port());
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  const auto waited = Clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeout\n");
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 31s);
}

// SIGQUIT as the daemon takes it: blocked but for the waits, its handler only
// noting it. A helper thread sends it to the test's thread mid-exchange.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = [](int number) { common::pending_signal = number; };
    ::sigaction(SIGQUIT, &action, &saved_);
    common::block_stop_signal();
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    common::pending_signal = 0;
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    ::sigprocmask(SIG_UNBLOCK, &quit, nullptr);
    ::sigaction(SIGQUIT, &saved_, nullptr);
  }
  void stop_after(std::chrono::milliseconds delay) {
    sender_ = std::thread([delay, target = ::pthread_self()] {
      std::this_thread::sleep_for(delay);
      ::pthread_kill(target, SIGQUIT);
    });
  }
  struct sigaction saved_ {};
  std::thread sender_;
};

// A stop while the request waits on its socket fails that wait: the try is
// unreachable (even when an answer had arrived), within moments of the
// signal, and every later request ends at once without connecting.
TEST_F(Stop, EndsTheWaitInProgressAndEveryLaterTryAtOnce) {
  const std::string lingering_answer = kFailure404;
  LoopbackServer server(
      [&](int fd) {
        testsupport::read_http_request(fd);
        testsupport::send_all(fd, lingering_answer);
        std::this_thread::sleep_for(2s);
      },
      1);
  point_at(server.port());
  std::string reason;
  stop_after(300ms);
  testing::internal::CaptureStderr();
  auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "select: Interrupted system call\n");

  LoopbackServer second(answer_with("HTTP/1.0 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\"}"), 1);
  point_at(second.port());
  testing::internal::CaptureStderr();
  start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_EQ(api::MorvaneDdns_CreateAccount(0, "host", "user", "password", reason), -1);
  EXPECT_LT(Clock::now() - start, 1s);  // no wait at all; valgrind is slow
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Interrupted system call\nconnect: Interrupted system call\n");
  EXPECT_FALSE(second.wait_served(1, 0.2));
}

TEST_F(Stop, EndsAConnectThatGetsNoAnswer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  point_at(ntohs(address.sin_port));
  std::string reason;
  stop_after(300ms);
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Interrupted system call\n");
  ::close(filler);
  ::close(listener);
}

TEST(Exchange, OutputCopiesEachLineAndMasksTheCredential) {
  std::string received;
  {
    LoopbackServer server([&](int fd) { received = testsupport::read_http_request(fd); }, 1);
    int sock = api::do_connect("127.0.0.1", server.service().c_str());
    ASSERT_GE(sock, 0);
    testing::internal::CaptureStdout();
    api::output(sock, "POST / HTTP/1.0\r\n");
    api::output(sock, "Authorization: Basic c2VjcmV0\r\n");
    api::output(sock, "\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "POST / HTTP/1.0\r\nAuthorization: Basic ********\r\n\r\n");
    ::close(sock);
    ASSERT_TRUE(server.wait_served(1));
  }
  EXPECT_EQ(received, "POST / HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\n\r\n");
}

}  // namespace
