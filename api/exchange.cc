// One HTTP/1.0 exchange with the provider: connect, send each line with a
// 2-second wait, collect the answer with 4-second waits, and judge it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "common/trace.h"

namespace api {

namespace {

constexpr int kSendWaitMs = 2000;
constexpr int kReceiveWaitMs = 4000;
constexpr std::string_view kAuthorizationPrefix = "Authorization: Basic ";

// Waits for the socket; 1 ready, 0 timed out ("timeout" reported), -1 failed.
// poll stands in for select so that no descriptor number can overrun a set;
// failures keep the "select" label the operators know.
int wait_for(int sock, short events, int timeout_ms) {
  pollfd entry{sock, events, 0};
  int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0) {
    std::perror("select");
    return -1;
  }
  if (ready == 0) {
    std::fputs("timeout\n", stderr);
    return 0;
  }
  return 1;
}

}  // namespace

int do_connect(const char* host, const char* service) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
                                      : htons(static_cast<uint16_t>(std::atoi(service)));
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    ::close(sock);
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
  int http_code = 0, error_code = 0;
  char message[kReasonLimit + 1] = {};
  int fields = std::sscanf(object, "{\"http_code\":%d,\"error_code\":%d,\"message\":\"%255[^\"]\"}", &http_code,
                           &error_code, message);
  // An object that stops before its error code is an unreadable answer.
  if (fields < 2) return Verdict::Failure;
  if (fields == 3) reason = message;
  common::show_message("\n\nhttp_code = %d, errCode = %d, message = %s\n", http_code, error_code, message);
  // 0 is the result of a success; a failure object that claims it is unreadable.
  result = error_code != 0 ? error_code : -1;
  return Verdict::Failure;
}

}  // namespace api
