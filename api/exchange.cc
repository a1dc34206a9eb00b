// One HTTP/1.0 exchange with the provider: connect, send each line with a
// 2-second wait, collect the answer with 4-second waits, all within one
// deadline for the whole exchange, and judge it. The answer is taken apart
// as it arrives (head, then body, a chunked one decoded), each part within
// its own bound, so that what a front-end adds cannot move or hide the
// provider's object.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "api/exchange.h"
#include "common/log.h"
#include "common/text.h"
#include "common/wait.h"

namespace api {

namespace {

constexpr int kSendWaitMs = 2000;
constexpr int kReceiveWaitMs = 4000;
// The exchange as a whole, from the connect to the end of the answer: a
// sound provider answers within a few seconds (one that keeps the
// connection open adds 4 s of silence), and a try should not outlast the
// 30 s the loop waits between tries. Without it a server that trickles a
// byte inside every 4-second wait would hold a cycle for hours.
constexpr long long kExchangeDeadlineMs = 30000;
// A connect may take all of it: a link that loses SYNs is slow, not down.
// The older kernels of routers send a lost SYN again after 1, 3, 7 and
// 15 s (newer ones first once a second), so four lost SYNs still connect;
// a stop ends the wait at once in any case.
constexpr long kConnectWaitMs = kExchangeDeadlineMs;
constexpr std::string_view kAuthorizationPrefix = "Authorization: Basic ";
constexpr const char* kSuccessMarker = "\"status\":\"SUCCESS\"";

// Waits for the exchange's socket within the exchange's deadline, with
// SIGQUIT unblocked: a stop ends the wait, and a stop that has already
// arrived fails it at once, so the try ends as unreachable. 1 ready, 0 timed
// out, -1 failed.
int wait_socket(const Exchange& exchange, short events, long timeout_ms) {
  // Looked at before every wait, not only by a wait that finds nothing: a
  // peer whose data never stops would otherwise keep every poll ready.
  const long long remaining = exchange.deadline - common::monotonic_ms();
  if (remaining <= 0) return 0;
  timeout_ms = static_cast<long>(std::min<long long>(timeout_ms, remaining));
  pollfd entry{exchange.socket.get(), events, 0};
  const int ready = common::wait_unblocked(&entry, 1, timeout_ms);
  return ready < 0 ? -1 : ready == 0 ? 0 : 1;
}

// wait_socket with its failure reported: "timeout" on standard error, or
// perror under the "select" label the operators know (poll stands in for
// select so that no descriptor number can overrun a set).
int wait_for(const Exchange& exchange, short events, long timeout_ms) {
  const int ready = wait_socket(exchange, events, timeout_ms);
  if (ready < 0) common::log_fixed("select", std::strerror(errno));
  if (ready == 0) common::log_fixed("timeout");
  return ready;
}

// A non-blocking connect waited for like the sends and receives; false with
// errno set (ETIMEDOUT when the wait ran out, EINTR on a stop).
bool connect_within(const Exchange& exchange, const sockaddr_in& address) {
  const int sock = exchange.socket.get();
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const int ready = wait_socket(exchange, POLLOUT, kConnectWaitMs);
  if (ready <= 0) {
    if (ready == 0) errno = ETIMEDOUT;
    return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

// The port of a service text in network byte order. Digits are a port,
// taken without a look-up (no service name is all digits, and looking one
// up would read all of /etc/services); a name is the TCP service the system
// knows by it. The settings refuse any other text, so a name the system no
// longer knows (its services file changed since the start) reads, as its
// decimal value, as port 0, and the connect fails.
in_port_t port_of(const char* service) {
  bool digits = *service != '\0';
  for (const char* at = service; *at != '\0'; ++at) digits = digits && *at >= '0' && *at <= '9';
  if (!digits) {
    if (const servent* known = ::getservbyname(service, "tcp"); known != nullptr)
      return static_cast<in_port_t>(known->s_port);
  }
  return htons(static_cast<uint16_t>(std::strtol(service, nullptr, 10)));
}

// Reads an integer as %d does (white space, a sign, digits), except that one
// outside the int range is held at its end of the range instead of wrapping.
// The end of the number, or nullptr when there is none.
const char* read_number(const char* text, int& value) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;  // isspace in the C locale
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (!std::isdigit(static_cast<unsigned char>(*text))) return nullptr;
  constexpr long long kBeyondInt = 1LL << 32;
  long long magnitude = 0;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text)
    magnitude = std::min(magnitude * 10 + (*text - '0'), kBeyondInt);
  value = static_cast<int>(std::clamp(negative ? -magnitude : magnitude, static_cast<long long>(INT_MIN),
                                      static_cast<long long>(INT_MAX)));
  return text;
}

// ---- Taking an answer apart as it arrives ----------------------------------------

// The head has its own bound (kHeadLimit), apart from the body's, so that
// the headers a front-end adds (security and reporting policies, cookies: a
// few KiB) cannot push the answer's object out of what is read.
//
// A chunk-size line is a size in hexadecimal, and rarely an extension.
constexpr std::size_t kChunkLineLimit = 256;
// Sizes beyond what the body can take read as this much.
constexpr std::size_t kChunkSizeCap = 1 << 20;
// A head without a Content-Length that can be read: the body ends when the
// peer closes or falls silent.
constexpr std::size_t kNoLength = static_cast<std::size_t>(-1);

// The bytes of an answer in pieces of any size: the head through the blank
// line that ends it, then the body, its chunked framing taken off when the
// head says so. Done once nothing more is wanted: a bound reached, the last
// chunk read, or chunked framing that makes no sense.
struct AnswerReader {
  enum class Part { Head, Body, ChunkSize, ChunkData, ChunkEnd, Done };
  std::string text;  // the head, then the body as decoded
  Part part = Part::Head;
  std::size_t body_size = 0;
  std::size_t body_expected = kNoLength;  // the head's Content-Length
  std::size_t chunk_left = 0;  // of the chunk in progress, or the size being read
  std::size_t line_length = 0;
  bool size_digits = false;
  bool size_ended = false;  // an extension or blank follows the size
};

// True when text starts with word in any case, as header names and codings
// may come.
bool starts_ignoring_case(const char* text, const char* word) {
  return ::strncasecmp(text, word, std::strlen(word)) == 0;
}

// True when a header line of the head gives the body as chunked.
bool head_says_chunked(const char* head) {
  for (const char* line = head; line != nullptr; line = std::strchr(line, '\n')) {
    if (*line == '\n') ++line;
    if (!starts_ignoring_case(line, "transfer-encoding:")) continue;
    for (const char* at = line; *at != '\0' && *at != '\n'; ++at)
      if (starts_ignoring_case(at, "chunked")) return true;
  }
  return false;
}

// The body's length as the first Content-Length header of the head gives it
// in digits; kNoLength when none does. An answer that gives its length ends
// there: a front-end that keeps the connection open (HTTP/1.1 keep-alive)
// would otherwise cost every exchange a 4-second wait.
std::size_t head_content_length(const char* head) {
  for (const char* line = head; line != nullptr; line = std::strchr(line, '\n')) {
    if (*line == '\n') ++line;
    if (!starts_ignoring_case(line, "content-length:")) continue;
    const char* at = line + std::strlen("content-length:");
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') return kNoLength;
    std::size_t length = 0;
    for (; *at >= '0' && *at <= '9'; ++at) length = std::min(length * 10 + static_cast<std::size_t>(*at - '0'), kChunkSizeCap);
    while (*at == ' ' || *at == '\t') ++at;
    return *at == '\r' || *at == '\n' ? length : kNoLength;
  }
  return kNoLength;
}

// One byte of a chunk-size line, or of the line end after a chunk's data.
AnswerReader::Part chunk_framing(AnswerReader& reader, char c) {
  using Part = AnswerReader::Part;
  if (reader.part == Part::ChunkEnd) {
    // At most one "\r" before the "\n": a peer must not keep the reader
    // here with carriage returns for as long as it likes.
    if (c == '\r' && reader.line_length++ == 0) return Part::ChunkEnd;
    reader.line_length = 0;
    return c == '\n' ? Part::ChunkSize : Part::Done;
  }
  if (++reader.line_length > kChunkLineLimit) return Part::Done;
  const char lower = static_cast<char>(c | 0x20);  // a letter's lower case
  const int digit = c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
  if (digit >= 0 && !reader.size_ended) {
    reader.chunk_left = std::min(reader.chunk_left * 16 + static_cast<std::size_t>(digit), kChunkSizeCap);
    reader.size_digits = true;
    return Part::ChunkSize;
  }
  if (c == '\n') {
    if (!reader.size_digits) return Part::Done;
    reader.line_length = 0;
    reader.size_digits = reader.size_ended = false;
    return reader.chunk_left == 0 ? Part::Done : Part::ChunkData;  // size 0: the last chunk
  }
  if (c == ';' || c == ' ' || c == '\t' || c == '\r') reader.size_ended = true;
  // An extension's text, or a stray byte.
  return reader.size_ended ? Part::ChunkSize : Part::Done;
}

// Takes the next bytes of the answer; false once it wants no more.
bool take(AnswerReader& reader, std::string_view bytes) {
  using Part = AnswerReader::Part;
  for (const char c : bytes) {
    if (reader.part == Part::Done) break;
    if (reader.part == Part::ChunkSize || reader.part == Part::ChunkEnd) {
      reader.part = chunk_framing(reader, c);
      continue;
    }
    reader.text += c;
    const std::string& text = reader.text;
    const std::size_t n = text.size();
    if (reader.part == Part::Head) {
      if (c == '\n' && n >= 2 && (text[n - 2] == '\n' || (n >= 3 && text[n - 2] == '\r' && text[n - 3] == '\n'))) {
        if (head_says_chunked(text.c_str())) {
          reader.part = Part::ChunkSize;
        } else {
          reader.body_expected = head_content_length(text.c_str());
          reader.part = reader.body_expected == 0 ? Part::Done : Part::Body;
        }
      } else if (n >= kHeadLimit) {
        reader.part = Part::Done;
      }
    } else if (++reader.body_size >= kResponseLimit || reader.body_size == reader.body_expected) {
      reader.part = Part::Done;
    } else if (reader.part == Part::ChunkData && --reader.chunk_left == 0) {
      reader.part = Part::ChunkEnd;
    }
  }
  return reader.part != Part::Done;
}

// Waits up to 4 s and receives at most room - 1 bytes, NUL-terminated.
// Returns the count (0 when the peer closed) or -1.
int read_input(Exchange& exchange, char* buffer, int room) {
  if (room < 1) return -1;
  if (wait_for(exchange, POLLIN, kReceiveWaitMs) != 1) return -1;
  ssize_t n = ::recv(exchange.socket.get(), buffer, static_cast<std::size_t>(room - 1), 0);
  if (n < 0) {
    common::log_fixed("recv", std::strerror(errno));
    return -1;
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

bool do_connect(Exchange& exchange, const char* host, const char* service) {
  exchange.socket.reset();
  // A stop already pending ends the try here, before the network: the
  // daemon is on its way out.
  if (common::pending_signal != 0) {
    errno = EINTR;
    common::log_fixed("connect", std::strerror(errno));
    return false;
  }
  exchange.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (exchange.socket.get() < 0) {
    common::log_fixed("socket", std::strerror(errno));
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A dotted address is used as it is: the resolver is not entered when
  // there is no name to resolve (a resolver that fails inside keeps its
  // lock, and no stop ends its wait).
  if (::inet_aton(host, &address.sin_addr) == 0) {
    const hostent* entry = ::gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
      common::log_fixed("gethostbyname", ::hstrerror(h_errno));
      exchange.socket.reset();
      return false;
    }
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
  }
  address.sin_port = port_of(service);
  exchange.deadline = common::monotonic_ms() + kExchangeDeadlineMs;
  if (!connect_within(exchange, address)) {
    common::log_fixed("connect", std::strerror(errno));
    exchange.socket.reset();
    return false;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  common::show_message("connected to %s (%s) on port %d.\n", host, dotted, ntohs(address.sin_port));
  return true;
}

bool send_text(Exchange& exchange, std::string_view text, bool more) {
  // A short write (a peer whose window is full) sends the rest after the
  // next wait; each wait has its 2 s, all of them within the deadline. The
  // socket is offered the line first: one that takes it at once has no
  // need of the wait (two system calls a line), while a pending stop or a
  // spent deadline still fails the wait before anything is sent.
  std::size_t sent = 0;
  bool wait = common::pending_signal != 0 || common::monotonic_ms() >= exchange.deadline;
  do {
    if (wait && wait_for(exchange, POLLOUT, kSendWaitMs) != 1) return sent > 0;
    wait = true;
    // MSG_NOSIGNAL: a provider that has already closed must not end the daemon.
    const ssize_t n = ::send(exchange.socket.get(), text.data() + sent, text.size() - sent,
                             MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      common::log_fixed("send", std::strerror(errno));
      return true;
    }
    if (n > 0) sent += static_cast<std::size_t>(n);
  } while (sent < text.size());
  return true;
}

void output(Exchange& exchange, std::string_view text, bool more) {
  if (!send_text(exchange, text, more)) return;
  if (text.substr(0, kAuthorizationPrefix.size()) == kAuthorizationPrefix)
    common::log_request("Authorization: Basic ********\r\n");
  else
    common::log_request(text);
}

std::string collect_response(Exchange& exchange) {
  AnswerReader reader;
  std::array<char, kResponseLimit + 1> piece;  // read_input terminates what it fills
  for (bool more = true; more;) {
    const int n = read_input(exchange, piece.data(), static_cast<int>(piece.size()));
    if (n <= 0) break;
    more = take(reader, std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  exchange.socket.reset();
  // A stop fails the wait it comes in: the try is unreachable, whatever part
  // of an answer had arrived.
  if (common::pending_signal != 0) return "";
  return std::move(reader.text);
}

std::string read_answer(std::string_view bytes) {
  AnswerReader reader;
  take(reader, bytes);
  return std::move(reader.text);
}

namespace {

// The body of an answer, after the blank line that ends its head; nullptr
// when no blank line ends it. As judged, the answer ends at its first NUL.
const char* answer_body(const std::string& response) {
  const char* text = response.c_str();
  const char* bare = std::strstr(text, "\n\n");
  const char* with_return = std::strstr(text, "\n\r\n");
  if (bare == nullptr && with_return == nullptr) return nullptr;
  return bare != nullptr && (with_return == nullptr || bare < with_return) ? bare + 2 : with_return + 3;
}

}  // namespace

const char* answer_object(const std::string& response) {
  const char* body = answer_body(response);
  return body != nullptr ? std::strchr(body, '{') : nullptr;
}

const char* read_int_field(const char* text, const char* field, int& value) {
  const std::size_t length = std::strlen(field);
  return std::strncmp(text, field, length) == 0 ? read_number(text + length, value) : nullptr;
}

void make_provider_text_safe(char* text) {
  char* kept = text;
  for (const char* at = text; *at != '\0';) {
    char32_t code_point = 0;
    const std::size_t length = common::utf8_sequence(std::string_view(at, std::strlen(at)), code_point);
    if (length == 0) {  // a byte of no well-formed sequence
      *kept++ = '?';
      ++at;
    } else if (common::is_unsafe_code_point(code_point) || code_point == '<' || code_point == '>') {
      *kept++ = '?';
      at += length;
    } else {
      for (std::size_t i = 0; i < length; ++i) *kept++ = *at++;
    }
  }
  *kept = '\0';
}

Verdict judge_response(const std::string& response, int& result, std::string& reason) {
  // The answer is read as a text: it ends at its first NUL byte.
  const char* text = response.c_str();
  int status = 0;
  if (std::sscanf(text, " HTTP/1.%*c %3d", &status) != 1) return Verdict::Unreachable;
  // In the body only, as the objects are: a header that a front-end passes
  // on (X-Upstream: {"status":"SUCCESS"}) must not turn a refusal into a
  // success.
  if (const char* body = answer_body(response); body != nullptr && std::strstr(body, kSuccessMarker) != nullptr)
    return Verdict::Success;
  const char* object = answer_object(response);
  result = -1;
  // Without the provider's code, a front-end's page that says its upstream
  // failed is no answer of the provider's.
  const Verdict without_code = status == 502 || status == 503 || status == 504 ? Verdict::Gateway : Verdict::Unusable;
  if (object == nullptr) return without_code;
  int http_code = 0, error_code = 0;
  const char* rest = read_int_field(object, "{\"http_code\":", http_code);
  if (rest != nullptr) rest = read_int_field(rest, ",\"error_code\":", error_code);
  if (rest == nullptr) return without_code;
  char message[kReasonLimit + 1] = {};
  // The message is anyone's text on a plain-HTTP path: it is written to the
  // status files, the log and the trace only once made safe.
  const bool has_message = std::sscanf(rest, ",\"message\":\"%255[^\"]\"}", message) == 1;
  make_provider_text_safe(message);
  if (has_message) reason = message;
  common::show_message("\n\nhttp_code = %d, errCode = %d, message = %s\n", http_code, error_code, message);
  // 0 is the result of a success; a failure object that claims it is unusable.
  if (error_code == 0) return Verdict::Unusable;
  result = error_code;
  return Verdict::Failure;
}

}  // namespace api
