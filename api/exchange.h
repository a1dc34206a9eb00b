// One HTTP exchange with the provider: the socket helpers, the collected
// answer and the way both requests judge it. Only this part of the daemon
// touches the provider's socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/descriptor.h"

namespace api {

// One exchange with the provider: its socket, closed when the exchange is
// done with it, and the deadline that bounds every wait of the exchange,
// from the connect to the end of the answer.
struct Exchange {
  common::Fd socket{-1};
  long long deadline = 0;  // on common::monotonic_ms()
};

// Connects the exchange to an IPv4 stream socket at host and service (a
// port given as digits, else a TCP service name); false (reported on
// standard error) when it cannot.
bool do_connect(Exchange& exchange, const char* host, const char* service);

// Sends all of text, a short write's rest after the next wait: each wait up
// to 2 s, within the exchange's deadline. A failed send is said on standard
// error (and ends the sending); a failed or timed-out wait before the first
// byte went out gives false, nothing sent. more: the request goes on after
// this text, which the kernel then holds (MSG_MORE) for the next text sent
// without it: the request's texts, each sent on its own, leave together.
// Closing the socket sends what is still held.
bool send_text(Exchange& exchange, std::string_view text, bool more = false);

// send_text, then a copy of text on standard output with an Authorization
// credential masked (none when nothing was sent).
void output(Exchange& exchange, std::string_view text, bool more = false);

// The bounds of a collected answer: its body (a chunked one as decoded), and
// on their own its status line and headers through the blank line that
// ends them.
inline constexpr std::size_t kResponseLimit = 4095;
inline constexpr std::size_t kHeadLimit = 16384;

// Reads until the peer closes or falls silent, or the answer is complete
// or at its bounds; closes the socket. Returns what read_answer makes of
// the bytes that came.
std::string collect_response(Exchange& exchange);

// An answer as it is judged: its head (at most kHeadLimit bytes; all of it
// when no blank line ends it), then its body, at most kResponseLimit bytes,
// decoded when the head gives it as chunked.
std::string read_answer(std::string_view bytes);

// The first "{" of the answer's body (after the blank line that ends the
// head); nullptr when the body holds none. A brace in a header is no object.
const char* answer_object(const std::string& response);

// Reads the literal field text, then an integer as %d does except that one
// outside the int range is held at its end of the range (4294967397 must not
// read as 101). What follows, or nullptr when the text does not match.
const char* read_int_field(const char* text, const char* field, int& value);

// Makes a provider text safe to write to a status file, the log, a terminal
// or a web page, in place: each control or reordering code point
// (common/text.h), each "<" and ">", and each byte of no well-formed UTF-8
// sequence becomes one "?" (the text may get shorter).
void make_provider_text_safe(char* text);

// How an answer reads, before the request reads its own success object:
// no status line (Unreachable: nothing came, or not an HTTP answer), the
// success marker (Success), the provider's failure code (Failure), a
// front-end's error page for a provider it could not reach (Gateway: 502,
// 503 or 504 without the provider's code), or an answer without a code
// that can be used (Unusable).
enum class Verdict { Unreachable, Success, Failure, Gateway, Unusable };

// Judges a collected response. For Failure, result holds the provider's
// code; otherwise -1. reason receives the provider's message wherever a
// failure object gives one (at most kReasonLimit characters, made safe as
// make_provider_text_safe does; left as it was when absent).
Verdict judge_response(const std::string& response, int& result, std::string& reason);

inline constexpr std::size_t kReasonLimit = 255;

}  // namespace api
