// One HTTP/1.0 exchange with the provider: connect within 4 seconds, send
// each line with a 2-second wait, collect the answer with 4-second waits, all
// within one deadline for the whole exchange, and judge it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "common/trace.h"
#include "common/wait.h"

namespace api {

namespace {

constexpr int kSendWaitMs = 2000;
constexpr int kReceiveWaitMs = 4000;
// A connect gets the longest socket wait: room for two lost SYNs (they are
// sent again after 1 s and 3 s) before the provider counts as unreachable.
constexpr int kConnectWaitMs = kReceiveWaitMs;
// The exchange as a whole, from the connect to the end of the answer: a
// sound provider answers within a few seconds (one that keeps the
// connection open adds 4 s of silence), and a try should not outlast the
// 30 s the loop waits between tries. Without it a server that trickles a
// byte inside every 4-second wait would hold a cycle for hours.
constexpr long long kExchangeDeadlineMs = 30000;
constexpr std::string_view kAuthorizationPrefix = "Authorization: Basic ";

// The exchange in progress (one at a time): its socket, set when it
// connects and cleared when its answer is collected, and its deadline.
int exchange_socket = -1;
long long exchange_deadline = 0;  // on common::monotonic_ms()

// Waits for the socket within the exchange's deadline, with SIGQUIT
// unblocked: a stop ends the wait, and a stop that has already arrived fails
// it at once, so the try ends as unreachable. 1 ready, 0 timed out, -1 failed.
int wait_socket(int sock, short events, long timeout_ms) {
  if (sock == exchange_socket) {
    timeout_ms = static_cast<long>(std::min<long long>(timeout_ms, exchange_deadline - common::monotonic_ms()));
  }
  pollfd entry{sock, events, 0};
  const int ready = common::wait_unblocked(&entry, 1, timeout_ms);
  return ready < 0 ? -1 : ready == 0 ? 0 : 1;
}

// wait_socket with its failure reported: "timeout" on standard error, or
// perror under the "select" label the operators know (poll stands in for
// select so that no descriptor number can overrun a set).
int wait_for(int sock, short events, long timeout_ms) {
  const int ready = wait_socket(sock, events, timeout_ms);
  if (ready < 0) std::perror("select");
  if (ready == 0) std::fputs("timeout\n", stderr);
  return ready;
}

// A non-blocking connect waited for like the sends and receives; false with
// errno set (ETIMEDOUT when the wait ran out, EINTR on a stop).
bool connect_within(int sock, const sockaddr_in& address) {
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  const int ready = wait_socket(sock, POLLOUT, kConnectWaitMs);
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

// Reads an integer as %d does (white space, a sign, digits), except that one
// outside the int range is held at its end of the range instead of wrapping:
// 4294967397 must not read as 101. The end of the number, or nullptr when
// there is none.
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

}  // namespace

int do_connect(const char* host, const char* service) {
  // After a stop the remaining tries end at once, without the network.
  if (common::pending_signal != 0) {
    errno = EINTR;
    std::perror("connect");
    return -1;
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    std::perror("socket");
    return -1;
  }
  const hostent* entry = ::gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
    ::herror("gethostbyname");
    ::close(sock);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
  const servent* known = ::getservbyname(service, "tcp");
  address.sin_port = known != nullptr ? static_cast<in_port_t>(known->s_port)
                                      : htons(static_cast<uint16_t>(std::strtol(service, nullptr, 10)));
  exchange_socket = sock;
  exchange_deadline = common::monotonic_ms() + kExchangeDeadlineMs;
  if (!connect_within(sock, address)) {
    std::perror("connect");
    ::close(sock);
    exchange_socket = -1;
    return -1;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  common::show_message("connected to %s (%s) on port %d.\n", host, dotted, ntohs(address.sin_port));
  return sock;
}

void output(int sock, std::string_view text) {
  if (wait_for(sock, POLLOUT, kSendWaitMs) != 1) return;
  // MSG_NOSIGNAL: a provider that has already closed must not end the daemon.
  if (::send(sock, text.data(), text.size(), MSG_NOSIGNAL) < 0) std::perror("send");
  if (text.substr(0, kAuthorizationPrefix.size()) == kAuthorizationPrefix)
    std::fputs("Authorization: Basic ********\r\n", stdout);
  else
    std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int read_input(int sock, char* buffer, int room) {
  if (room < 1) return -1;
  if (wait_for(sock, POLLIN, kReceiveWaitMs) != 1) return -1;
  ssize_t n = ::recv(sock, buffer, static_cast<std::size_t>(room - 1), 0);
  if (n < 0) {
    std::perror("recv");
    return -1;
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

std::string collect_response(int sock) {
  std::array<char, kResponseLimit + 2> area{};
  std::size_t have = 0;
  for (;;) {
    // Once 4095 bytes are in, the room offered is 1: nothing more is read.
    int n = read_input(sock, area.data() + have, static_cast<int>(kResponseLimit + 1 - have));
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(sock);
  if (sock == exchange_socket) exchange_socket = -1;
  // A stop fails the wait it comes in: the try is unreachable, whatever part
  // of an answer had arrived.
  if (common::pending_signal != 0) return "";
  return std::string(area.data(), have);
}

Verdict judge_response(const std::string& response, int& result, std::string& reason) {
  // The answer is read as a text: it ends at its first NUL byte.
  const char* text = response.c_str();
  int status = 0;
  if (std::sscanf(text, " HTTP/1.%*c %3d", &status) != 1) return Verdict::Unreachable;
  if (std::strstr(text, "\"status\":\"SUCCESS\"") != nullptr) return Verdict::Success;
  const char* object = std::strchr(text, '{');
  result = -1;
  if (object == nullptr) return Verdict::Failure;
  int http_code = 0, error_code = 0, matched = 0;
  std::sscanf(object, "{\"http_code\":%d,\"error_code\":%n", &http_code, &matched);
  const char* rest = matched > 0 ? read_number(object + matched, error_code) : nullptr;
  // An object that stops before its error code is an unreadable answer.
  if (rest == nullptr) return Verdict::Failure;
  char message[kReasonLimit + 1] = {};
  if (std::sscanf(rest, ",\"message\":\"%255[^\"]\"}", message) == 1) reason = message;
  common::show_message("\n\nhttp_code = %d, errCode = %d, message = %s\n", http_code, error_code, message);
  // 0 is the result of a success; a failure object that claims it is unreadable.
  result = error_code != 0 ? error_code : -1;
  return Verdict::Failure;
}

}  // namespace api
