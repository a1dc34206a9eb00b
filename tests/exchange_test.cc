// The HTTP exchange against real loopback servers, and the judging of
// answers as plain text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "api/api.h"
#include "common/trace.h"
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
