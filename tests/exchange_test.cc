// The HTTP exchange against real loopback servers, and the judging of
// answers as plain text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <chrono>
#include <thread>

#include "api/exchange.h"
#include "api/requests.h"
#include "common/log.h"
#include "common/wait.h"
#include "settings/settings.h"
#include "tests/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using Clock = std::chrono::steady_clock;

const std::string kFailure404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n\r\n"
    "{\"http_code\":404,\"error_code\":111,\"message\":\"No such account\"}";

void point_at(int port) {
  settings::current.api_host = "127.0.0.1";
  settings::current.api_service = std::to_string(port);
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
      // The object is looked for in the body only: a front-end's brace
      // headers, or kilobytes of headers, do not move or hide it.
      {"HTTP/1.1 403 Forbidden\r\nReport-To: {\"group\":\"default\",\"max_age\":86400}\r\nNEL: "
       "{\"report_to\":\"default\"}\r\n\r\n{\"http_code\":403,\"error_code\":200,\"message\":\"Account banned\"}",
       api::Verdict::Failure, 200, "Account banned"},
      {"HTTP/1.1 400 Bad\r\nContent-Security-Policy: " + std::string(3900, 'c') + "\r\n\r\n" +
           "{\"http_code\":400,\"error_code\":111,\"message\":\"No such account\"}",
       api::Verdict::Failure, 111, "No such account"},
      {"HTTP/1.1 502 Bad Gateway\r\nNEL: {\"http_code\":502,\"error_code\":150,\"message\":\"x\"}\r\n\r\n<html>",
       api::Verdict::Failure, -1, "before"},
      {"HTTP/1.1 400 Bad\n\n{\"http_code\":400,\"error_code\":115,\"message\":\"bare line ends\"}",
       api::Verdict::Failure, 115, "bare line ends"},
      // Without the blank line that ends the head there is no body.
      {"HTTP/1.1 400 Bad\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"x\"}", api::Verdict::Failure, -1,
       "before"},
      // An HTTP code beyond the int range is held at its end too.
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":99999999999999999999,\"error_code\":150,\"message\":\"x\"}",
       api::Verdict::Failure, 150, "x"},
      // Provider text reaches the status files, the log and terminals: no
      // control character and no markup gets through.
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"\x1b]0;owned\x07\x1b[2J\x1b]52;c;"
       "ZWNobw==\x1b\\<script>alert(1)</script>\x7f\tend\"}",
       api::Verdict::Failure, 150, "?]0;owned??[2J?]52;c;ZWNobw==?\\?script?alert(1)?/script???end"},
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

// The HTTP code is read like the error code: out of range it is held at the
// end of the range, in the failure's and the success's debug line alike.
TEST(Judge, OutOfRangeHttpCodesAreHeldAtTheEnds) {
  common::debugFlag = 1;
  testing::internal::CaptureStdout();
  int result = 0;
  std::string reason;
  api::judge_response("HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":4294967496,\"error_code\":150,\"message\":\"x\"}", result,
                      reason);
  api::read_update_answer("HTTP/1.1 200 OK\r\n\r\n{\"http_code\":-4294967496,\"status\":\"SUCCESS\"}", reason);
  const std::string trace = testing::internal::GetCapturedStdout();
  common::debugFlag = 0;
  EXPECT_NE(trace.find("http_code = 2147483647, errCode = 150, message = x\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("http_code = -2147483648, status = SUCCESS\n"), std::string::npos) << trace;
}

// The trace shows provider text as the status files get it.
TEST(Judge, TheTraceShowsProviderTextMadeSafe) {
  common::debugFlag = 1;
  testing::internal::CaptureStdout();
  int result = 0;
  std::string reason;
  api::judge_response("HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"a\x1b[2J<b>\"}",
                      result, reason);
  api::read_update_answer(
      "HTTP/1.1 200 OK\r\nX: \"status\":\"SUCCESS\"\r\n\r\n{\"http_code\":200,\"status\":\"ok\x1b]0;t\x07\"}", reason);
  const std::string trace = testing::internal::GetCapturedStdout();
  common::debugFlag = 0;
  EXPECT_NE(trace.find("message = a?[2J?b?\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("status = ok?]0;t?\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find('\x1b'), std::string::npos);
}

// How an answer's bytes are taken apart: the head as it came, the body
// within its own bound, a chunked body decoded.
TEST(ReadAnswer, HeadAndBodyEachWithinTheirBound) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string success = "{\"http_code\":200,\"status\":\"SUCCESS\"}";
  std::string small_chunks, byte_chunks;
  for (std::size_t at = 0; at < success.size(); at += 5) {
    const std::string piece = success.substr(at, 5);
    small_chunks += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
  }
  const std::string long_body(5000, 'b');
  for (char c : long_body) byte_chunks += std::string("1\r\n") + c + "\r\n";
  const std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(api::kHeadLimit, 'h') + "\r\n\r\n{}";
  const std::string fitting_head = "HTTP/1.1 200 OK\r\nX: " + std::string(api::kHeadLimit - 24, 'h') + "\r\n\r\n";
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {kFailure404, kFailure404},
      {"", ""},
      {"HTTP/1.0 200 OK\r\n\r\n" + long_body, "HTTP/1.0 200 OK\r\n\r\n" + long_body.substr(0, 4095)},
      {head + small_chunks + "0\r\n\r\n", head + success},
      // Bytes after the last chunk (trailers, a next answer) are not read.
      {head + small_chunks + "0\r\nX-Trailer: 1\r\n\r\nmore", head + success},
      // Upper-case sizes, extensions, bare line ends, any case of the header.
      {"HTTP/1.1 200 OK\ntransfer-encoding: Chunked\n\n"
       "A;name=value\n0123456789\n1a \r\nabcdefghijklmnopqrstuvwxyz\r\n0\n",
       "HTTP/1.1 200 OK\ntransfer-encoding: Chunked\n\n0123456789abcdefghijklmnopqrstuvwxyz"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n{}"},
      // Another coding alone is no chunked framing.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n2\r\n{}",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n2\r\n{}"},
      // Framing that makes no sense ends the body where it goes wrong.
      {head + "5\r\nabcde\r\nzz\r\nfghij\r\n0\r\n\r\n", head + "abcde"},
      {head + "5\r\nabcdeXY3\r\nfgh\r\n0\r\n\r\n", head + "abcde"},
      {head + "\r\n5\r\nabcde\r\n", head},
      {head + "5" + std::string(300, ' ') + "\r\nabcde\r\n", head},
      // The body's bound applies to the decoded bytes, whatever the framing.
      {head + byte_chunks + "0\r\n\r\n", head + long_body.substr(0, 4095)},
      {head + "FFFFFFFFFFFFFFFFFFFFFFFF\r\n" + long_body, head + long_body.substr(0, 4095)},
      // A head that does not end within its bound is all that is read.
      {long_head, long_head.substr(0, api::kHeadLimit)},
      {fitting_head + "{}", fitting_head + "{}"},
  };
  ASSERT_EQ(fitting_head.size(), api::kHeadLimit);
  for (const auto& c : cases) EXPECT_EQ(api::read_answer(c.bytes), c.text) << c.bytes.substr(0, 200);

  // Chunk-size lines inside the success marker no longer hide it.
  int result = 0;
  std::string reason;
  EXPECT_EQ(api::judge_response(api::read_answer(head + small_chunks + "0\r\n\r\n"), result, reason),
            api::Verdict::Success);
}

// The body is read up to 4095 bytes, the head up to its own bound.
TEST(Exchange, ReadsAtMost4095BytesOfBody) {
  const std::string head = "HTTP/1.0 200 OK\r\nX-Padding: " + std::string(3000, 'p') + "\r\n\r\n";
  const std::string big = head + std::string(6000, 'x');
  LoopbackServer server(answer_with(big));
  api::Exchange exchange;
  ASSERT_TRUE(api::do_connect(exchange, "127.0.0.1", server.service().c_str()));
  api::output(exchange, "GET / HTTP/1.0\r\n\r\n");
  const std::string response = api::collect_response(exchange);
  EXPECT_EQ(exchange.socket.get(), -1);
  EXPECT_EQ(response.size(), head.size() + 4095u);
  EXPECT_EQ(response, big.substr(0, head.size() + 4095));
}

// A chunked answer in one-byte segments from a server that keeps the
// connection open: decoded, and read to its last chunk without waiting for
// silence.
TEST(Exchange, AChunkedAnswerInOneByteSegmentsEndsAtItsLastChunk) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nServer: front\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\n{\"http_code\r\n10\r\n\":200,\"status\":\"\r\nA\r\nSUCCESS\"}\r\n\r\n0\r\n\r\n";
  LoopbackServer server([&](int fd) {
    testsupport::read_http_request(fd);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (char c : answer) {
      testsupport::send_all(fd, std::string(1, c));
      std::this_thread::sleep_for(1ms);
    }
    pollfd closed{fd, POLLIN, 0};  // open until the client is done, 6 s at most
    ::poll(&closed, 1, 6000);
  }, 1);
  point_at(server.port());
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), 0);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mrvnddns: timeout\n");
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
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mrvnddns: connect: Connection refused", 0), 0u);

  // A name the resolver rejects without asking any server.
  settings::current.api_host = "bad..name";
  testing::internal::CaptureStderr();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mrvnddns: gethostbyname: ", 0), 0u);
}

// A provider whose packets are dropped: the connect waits out the
// exchange's deadline (a link that loses SYNs is slow, not down), then ends
// instead of waiting for the kernel's own time-outs (minutes). A listener
// whose queue is full drops the SYNs, as a filtering firewall would.
TEST(Exchange, AConnectWithoutAnAnswerEndsAtTheExchangeDeadline) {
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mrvnddns: connect: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 31s);
  ::close(filler);
  ::close(listener);
}

// Service lookups as the exchange makes them (see getservbyname below).
int service_lookups = 0;

// A service given as digits is a port, used without reading the services
// database; a name is still looked up, and one the system does not know
// counts as its decimal value (0: refused).
TEST(Exchange, ADigitServiceIsAPortWithoutALookup) {
  LoopbackServer server(answer_with(kFailure404), 1);
  point_at(server.port());
  service_lookups = 0;
  std::string reason;
  EXPECT_EQ(notify(reason), 111);
  EXPECT_EQ(service_lookups, 0);
  api::Exchange exchange;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(api::do_connect(exchange, "127.0.0.1", "no-such-service"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mrvnddns: connect: Connection refused\n");
  EXPECT_EQ(service_lookups, 1);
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mrvnddns: timeout\n");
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mrvnddns: select: Interrupted system call\n");

  LoopbackServer second(answer_with("HTTP/1.0 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"SUCCESS\"}"), 1);
  point_at(second.port());
  testing::internal::CaptureStderr();
  start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  std::string id, key;
  EXPECT_EQ(api::create_account(0, "host", "user", "password", {}, reason, id, key), -1);
  EXPECT_LT(Clock::now() - start, 1s);  // no wait at all; valgrind is slow
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mrvnddns: connect: Interrupted system call\nmrvnddns: connect: Interrupted system call\n");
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mrvnddns: connect: Interrupted system call\n");
  ::close(filler);
  ::close(listener);
}

TEST(Exchange, OutputCopiesEachLineAndMasksTheCredential) {
  std::string received;
  {
    LoopbackServer server([&](int fd) { received = testsupport::read_http_request(fd); }, 1);
    api::Exchange exchange;
    ASSERT_TRUE(api::do_connect(exchange, "127.0.0.1", server.service().c_str()));
    testing::internal::CaptureStdout();
    api::output(exchange, "POST / HTTP/1.0\r\n");
    api::output(exchange, "Authorization: Basic c2VjcmV0\r\n");
    api::output(exchange, "\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "POST / HTTP/1.0\r\nAuthorization: Basic ********\r\n\r\n");
    exchange.socket.reset();
    ASSERT_TRUE(server.wait_served(1));
  }
  EXPECT_EQ(received, "POST / HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\n\r\n");
}

}  // namespace

// Counts the exchange's lookups and passes them on to the C library.
extern "C" servent* getservbyname(const char* name, const char* protocol) {
  ++service_lookups;
  static const auto real =
      reinterpret_cast<servent* (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "getservbyname"));
  return real != nullptr ? real(name, protocol) : nullptr;
}
