// The HTTP exchange against real loopback servers, and the judging of
// answers as plain text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <chrono>
#include <thread>
#include <utility>

#include "api/exchange.h"
#include "api/requests.h"
#include "common/descriptor.h"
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

// A server's side of a connection it keeps open: until the client has
// closed it, 6 s at most.
void hold_open_until_the_client_ends(int fd) {
  pollfd closed{fd, POLLIN, 0};
  ::poll(&closed, 1, 6000);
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
      // The status number plays no part; the marker counts in the body only,
      // as the objects do: a header a front-end passes on is no success.
      {"HTTP/1.1 500 Oops\r\n\r\nX: \"status\":\"SUCCESS\"", api::Verdict::Success, 0, "before"},
      {"HTTP/1.1 500 Oops\r\nX: \"status\":\"SUCCESS\"\r\n\r\n", api::Verdict::Unusable, -1, "before"},
      {"HTTP/1.1 400 Bad Request\r\nX-Upstream: {\"status\":\"SUCCESS\"}\r\n\r\n"
       "{\"http_code\":400,\"error_code\":101,\"message\":\"Wrong password\"}",
       api::Verdict::Failure, 101, "Wrong password"},
      {"HTTP/1.1 200 OK\r\nX: \"status\":\"SUCCESS\"", api::Verdict::Unusable, -1, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\nno object here", api::Verdict::Unusable, -1, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400}", api::Verdict::Unusable, -1, "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"\"}", api::Verdict::Failure, 150,
       "before"},
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"" + long_message + "\"}",
       api::Verdict::Failure, 150, long_message.substr(0, 255)},
      // Code 0 would read as a success: a failure object cannot carry it.
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":0,\"message\":\"x\"}", api::Verdict::Unusable, -1,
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
      {"HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":-,\"message\":\"x\"}", api::Verdict::Unusable,
       -1, "before"},
      {"", api::Verdict::Unreachable, 0, "before"},
      {"garbage\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"x\"}", api::Verdict::Unreachable, 0,
       "before"},
      {"HTTP/2 200\r\n\r\n", api::Verdict::Unreachable, 0, "before"},
      {"HTTP/1.1 OK\r\n\r\n", api::Verdict::Unreachable, 0, "before"},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\0{\"status\":\"SUCCESS\"}", 41), api::Verdict::Unusable, -1, "before"},
      // The object is looked for in the body only: a front-end's brace
      // headers, or kilobytes of headers, do not move or hide it.
      {"HTTP/1.1 403 Forbidden\r\nReport-To: {\"group\":\"default\",\"max_age\":86400}\r\nNEL: "
       "{\"report_to\":\"default\"}\r\n\r\n{\"http_code\":403,\"error_code\":200,\"message\":\"Account banned\"}",
       api::Verdict::Failure, 200, "Account banned"},
      {"HTTP/1.1 400 Bad\r\nContent-Security-Policy: " + std::string(3900, 'c') + "\r\n\r\n" +
           "{\"http_code\":400,\"error_code\":111,\"message\":\"No such account\"}",
       api::Verdict::Failure, 111, "No such account"},
      // A front-end's own page for a provider it could not reach is no
      // answer; with the provider's object it is the provider's.
      {"HTTP/1.1 502 Bad Gateway\r\nNEL: {\"http_code\":502,\"error_code\":150,\"message\":\"x\"}\r\n\r\n<html>",
       api::Verdict::Gateway, -1, "before"},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"message\":\"no healthy upstream\"}", api::Verdict::Gateway, -1,
       "before"},
      {"HTTP/1.0 504 Gateway Timeout\r\n\r\n", api::Verdict::Gateway, -1, "before"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n{\"http_code\":502,\"error_code\":150,\"message\":\"Upstream\"}",
       api::Verdict::Failure, 150, "Upstream"},
      {"HTTP/1.1 500 Oops\r\n\r\n<html>", api::Verdict::Unusable, -1, "before"},
      {"HTTP/1.1 400 Bad\n\n{\"http_code\":400,\"error_code\":115,\"message\":\"bare line ends\"}",
       api::Verdict::Failure, 115, "bare line ends"},
      // Without the blank line that ends the head there is no body.
      {"HTTP/1.1 400 Bad\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"x\"}", api::Verdict::Unusable, -1,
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
    if (c.verdict != api::Verdict::Unreachable && c.verdict != api::Verdict::Success) {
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
      "HTTP/1.1 200 OK\r\n\r\n{\"http_code\":200,\"status\":\"ok\x1b]0;t\x07\"} \"status\":\"SUCCESS\"", reason);
  const std::string trace = testing::internal::GetCapturedStdout();
  common::debugFlag = 0;
  EXPECT_NE(trace.find("message = a?[2J?b?\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("status = ok?]0;t?\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find('\x1b'), std::string::npos);
}

// Every control and reordering character of a provider's text becomes one
// "?", and so does every byte of no well-formed UTF-8 sequence; other text,
// in any script, stays as it came.
TEST(Judge, ProviderTextKeepsNoControlOrReorderingCharacter) {
  struct Case {
    const char* name;
    std::string text, safe;
  };
  const Case cases[] = {
      {"plain", "Account banned", "Account banned"},
      {"other scripts", "Konto gesperrt \xc3\xa4\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80",
       "Konto gesperrt \xc3\xa4\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"C0, DEL and markup", "a\x1b[2J\x07\x7f<b>", "a?[2J???b?"},
      {"raw C1 bytes (0x9b: CSI on an 8-bit terminal)", "a\x9b" "2J\x80\x9fz", "a?2J??z"},
      {"C1 code points", "a\xc2\x9b" "2J\xc2\x80\xc2\x9f\xc2\xa0z", "a?2J??\xc2\xa0z"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a?b?c"},
      {"right-to-left override", "Account \xe2\x80\xae" "detaerc KO\xe2\x80\xac", "Account ?detaerc KO?"},
      {"every bidirectional control",
       "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
       "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "????????????"},
      {"neighbours of the controls stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
      {"overlong forms", "a\xc0\xaf\xe0\x80\xaf\xc1\xbf", "a???????"},
      {"surrogates and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80\xf8", "????????"},
      {"a sequence cut short", "ok\xe2\x80", "ok??"},
      {"a lead byte before ASCII", "\xe2" "abc", "?abc"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    api::make_provider_text_safe(text.data());
    EXPECT_EQ(std::string(text.c_str()), c.safe) << c.name;
    // The same through a failure object, as it reaches the reason text.
    int result = 0;
    std::string reason;
    api::judge_response("HTTP/1.1 400 Bad\r\n\r\n{\"http_code\":400,\"error_code\":150,\"message\":\"" + c.text +
                            "\"}",
                        result, reason);
    EXPECT_EQ(reason, c.safe) << c.name;
  }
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
      // At most one "\r" before the "\n" that ends a chunk's data: a flood of
      // carriage returns there is broken framing, which ends the body.
      {head + "5\r\n{\"htt" + std::string(100000, '\r'), head + "{\"htt"},
      {head + "5\r\n{\"htt\r\r\n2\r\np\"\r\n0\r\n\r\n", head + "{\"htt"},
      {head + "5\r\n{\"htt\n2\r\np\"\r\n0\r\n\r\n", head + "{\"htt" + "p\""},
      // A body with a Content-Length ends when that many bytes are in;
      // without a length that can be read, at the peer's end as before.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
      {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\n{}}more", "HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\n{}}"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\nmore", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}more", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n{}more"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + long_body,
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + long_body.substr(0, 4095)},
      // A chunked body's length is its chunks', whatever a Content-Length says.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n{}"},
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

// A server that keeps the connection open after its answer (a front-end's
// HTTP/1.1 keep-alive): an answer whose framing tells its end, by its last
// chunk or its Content-Length, is read to that end without the 4-second
// wait for silence and its "timeout" line, even one byte at a time.
TEST(Exchange, AnAnswerThatTellsItsEndIsNotWaitedPast) {
  const std::string success = "{\"http_code\":200,\"status\":\"SUCCESS\"}";
  struct Case {
    const char* name;
    std::string answer;
    bool byte_by_byte;  // each byte a segment of its own, 1 ms apart
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"chunked, in one-byte segments",
       "HTTP/1.1 200 OK\r\nServer: front\r\nTransfer-Encoding: chunked\r\n\r\n"
       "b\r\n{\"http_code\r\n10\r\n\":200,\"status\":\"\r\nA\r\nSUCCESS\"}\r\n\r\n0\r\n\r\n",
       true, 3s},
      {"with its Content-Length",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(success.size()) + "\r\n\r\n" +
           success,
       false, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](int fd) {
      testsupport::read_http_request(fd);
      if (c.byte_by_byte) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (char byte : c.answer) {
          testsupport::send_all(fd, std::string(1, byte));
          std::this_thread::sleep_for(1ms);
        }
      } else {
        testsupport::send_all(fd, c.answer);
      }
      hold_open_until_the_client_ends(fd);
    }, 1);
    point_at(server.port());
    std::string reason;
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(notify(reason), 0);
    EXPECT_LT(Clock::now() - start, c.within);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(ExchangeInRealTime, AServerThatKeepsTheConnectionOpenIsReadAfterFourSecondsOfSilence) {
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

// The exchange's deadline is looked at before every read, not only by a
// wait that finds nothing: past it, an answer that is there is not read.
TEST(Exchange, NothingIsReadPastTheDeadlineThoughDataIsReady) {
  LoopbackServer server([](int fd) {
    testsupport::read_http_request(fd);
    testsupport::send_all(fd, kFailure404);
    hold_open_until_the_client_ends(fd);
  }, 1);
  api::Exchange exchange;
  ASSERT_TRUE(api::do_connect(exchange, "127.0.0.1", server.service().c_str()));
  api::output(exchange, "GET / HTTP/1.0\r\n\r\n");
  pollfd readable{exchange.socket.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 2000), 1);
  exchange.deadline = common::monotonic_ms() - 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(api::collect_response(exchange), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeout\n");
}

// Resolver calls as the exchange makes them (see gethostbyname below).
int host_lookups = 0;

// A dotted api_host is the address itself: the resolver is never entered
// (a resolver that fails inside may keep its lock for good). A name still
// goes to it.
TEST(Exchange, ADottedHostIsUsedWithoutTheResolver) {
  LoopbackServer server(answer_with(kFailure404), 2);
  point_at(server.port());
  host_lookups = 0;
  std::string reason;
  EXPECT_EQ(notify(reason), 111);
  EXPECT_EQ(host_lookups, 0);
  // (A static build's test cannot pass the call on: the name then fails.)
  settings::current.api_host = "localhost";
  testing::internal::CaptureStderr();
  const int named = notify(reason);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(named == 111 || named == -1) << named;
  EXPECT_EQ(host_lookups, 1);
}

TEST(ExchangeInRealTime, ATrickleKeepsTheExchangeGoingPastFourSeconds) {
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

// No answer (none, or no status line: with the "error connecting" trace)
// and a front-end's page for a provider it could not reach are -1; an
// answer without a code that can be used is one all the same.
TEST(Exchange, NoAnswerIsUnreachableAndAnAnswerWithoutACodeUnusable) {
  const std::pair<std::string, int> cases[] = {
      {"", -1},
      {"no status line\r\n\r\n{\"http_code\":400,\"error_code\":111,\"message\":\"x\"}", -1},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n<html>502</html>", -1},
      {"HTTP/1.1 400 Bad\r\n\r\nno object", api::kUnusableAnswer},
  };
  for (const auto& [answer, result] : cases) {
    LoopbackServer server(answer_with(answer), 1);
    point_at(server.port());
    common::debugFlag = 1;
    testing::internal::CaptureStdout();
    std::string reason = "kept";
    EXPECT_EQ(notify(reason), result) << answer;
    const std::string trace = testing::internal::GetCapturedStdout();
    common::debugFlag = 0;
    EXPECT_EQ(reason, "kept");
    EXPECT_EQ(trace.find("error connecting to 127.0.0.1:" + server.service() + "\n") != std::string::npos,
              answer.rfind("HTTP", 0) != 0)
        << trace;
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
  settings::current.api_host = "bad..name";
  testing::internal::CaptureStderr();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("gethostbyname: ", 0), 0u);
}

// A provider whose packets are dropped: the connect waits out the
// exchange's deadline (a link that loses SYNs is slow, not down), then ends
// instead of waiting for the kernel's own time-outs (minutes).
TEST(ExchangeInRealTime, AConnectWithoutAnAnswerEndsAtTheExchangeDeadline) {
  testsupport::SynDroppingListener listener;
  ASSERT_NE(listener.port(), 0);
  point_at(listener.port());
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  const auto waited = Clock::now() - start;
  // The C library's own text: glibc's "Connection timed out", musl's "Operation timed out".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "connect: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 31s);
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Connection refused\n");
  EXPECT_EQ(service_lookups, 1);
}

// A server that trickles a byte inside every 4-second wait cannot hold the
// exchange past its 30-second deadline.
TEST(ExchangeInRealTime, TheWholeExchangeHasADeadline) {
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
  std::string id, key;
  EXPECT_EQ(api::create_account(0, "host", "user", "password", {}, reason, id, key), -1);
  EXPECT_LT(Clock::now() - start, 1s);  // no wait at all; valgrind is slow
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "connect: Interrupted system call\nconnect: Interrupted system call\n");
  EXPECT_FALSE(second.wait_served(1, 0.2));
}

// A stop that is pending while every wait finds its socket ready (the
// answer and the server's end are there): ppoll then returns without running the handler, and the stop
// must still end the exchange, as unreachable, the answer unread.
TEST_F(Stop, APendingStopEndsTheExchangeThoughTheSocketIsReady) {
  LoopbackServer server(
      [](int fd) {
        testsupport::read_http_request(fd);
        testsupport::send_all(fd, kFailure404);
      },
      1);
  api::Exchange exchange;
  ASSERT_TRUE(api::do_connect(exchange, "127.0.0.1", server.service().c_str()));
  api::output(exchange, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(server.wait_served(1));  // the answer and the end are there: every wait is ready
  ::pthread_kill(::pthread_self(), SIGQUIT);  // blocked: pending until a wait
  testing::internal::CaptureStderr();
  EXPECT_EQ(api::collect_response(exchange), "");
  EXPECT_EQ(common::pending_signal, SIGQUIT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "select: Interrupted system call\n");
}

// A peer that floods the socket (a chunk's data, then carriage returns at
// full speed) neither holds a stop nor the exchange past its bounds: in 10
// of 10 tries the stop ends the try within a second, and with no stop the
// exchange ends by its deadline.
TEST_F(Stop, AFloodHoldsNeitherAStopNorTheDeadline) {
  const auto flood = [](int fd) {
    testsupport::read_http_request(fd);
    testsupport::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"htt");
    const std::string returns(16384, '\r');
    // Bounded: 40 s at most, and over once the client has gone.
    const auto end = Clock::now() + 40s;
    while (Clock::now() < end && ::send(fd, returns.data(), returns.size(), MSG_NOSIGNAL) > 0) {
    }
  };
  long long slowest_ms = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    LoopbackServer server(flood, 1);
    point_at(server.port());
    std::string reason;
    stop_after(300ms);
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    // The broken framing ends the answer, unusable, unless the stop came first.
    const int result = notify(reason);
    EXPECT_TRUE(result == -1 || result == api::kUnusableAnswer) << result;
    const auto ended = Clock::now();
    testing::internal::GetCapturedStderr();
    sender_.join();
    // A stop that came after the try had ended is still pending: taken, so
    // that it does not end the next try at its start.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    const timespec now{};
    while (::sigtimedwait(&quit, nullptr, &now) == SIGQUIT) {
    }
    common::pending_signal = 0;
    slowest_ms = std::max<long long>(
        slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(ended - start - 300ms).count());
  }
  std::printf("slowest stop under the flood, of 10: %lld ms after the signal\n", slowest_ms);
  EXPECT_LE(slowest_ms, 1000);

  LoopbackServer server(flood, 1);
  point_at(server.port());
  std::string reason;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), api::kUnusableAnswer);
  testing::internal::GetCapturedStderr();
  EXPECT_LT(Clock::now() - start, 31s);
}

TEST_F(Stop, EndsAConnectThatGetsNoAnswer) {
  testsupport::SynDroppingListener listener;
  ASSERT_NE(listener.port(), 0);
  point_at(listener.port());
  std::string reason;
  stop_after(300ms);
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  EXPECT_EQ(notify(reason), -1);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect: Interrupted system call\n");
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

// A peer whose window is full takes a text in pieces: the rest of a short
// write goes out after the next wait, for the request's lines and the
// envelope alike, so that every byte arrives.
TEST(Exchange, AShortWriteIsFollowedByTheRest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  const int small = 4096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\r\n";
  std::string received;
  std::thread reader([&] {
    char buffer[1024];
    pollfd entry{pair[1], POLLIN, 0};
    while (received.size() < 2 * text.size() && ::poll(&entry, 1, 3000) == 1) {
      const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(100us);
    }
  });
  api::Exchange exchange;
  exchange.socket.reset(pair[0]);
  exchange.deadline = common::monotonic_ms() + 30000;
  testing::internal::CaptureStdout();
  api::output(exchange, text);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(api::send_text(exchange, text));
  exchange.socket.reset();
  reader.join();
  ::close(pair[1]);
  EXPECT_EQ(received, text + text);
}

}  // namespace

// Counts the exchange's lookups and passes them on to the C library.
extern "C" servent* getservbyname(const char* name, const char* protocol) {
  ++service_lookups;
  static const auto real =
      reinterpret_cast<servent* (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "getservbyname"));
  return real != nullptr ? real(name, protocol) : nullptr;
}

// Counts the exchange's resolver calls and passes them on to the C library.
extern "C" hostent* gethostbyname(const char* name) {
  ++host_lookups;
  static const auto real = reinterpret_cast<hostent* (*)(const char*)>(::dlsym(RTLD_NEXT, "gethostbyname"));
  return real != nullptr ? real(name) : nullptr;
}
