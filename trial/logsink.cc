// mrvnddns-logsink: receives system-log records on a Unix datagram socket
// (for instance /dev/log inside a private mount namespace) and appends each
// to a file, one a line. For the demo and for integrators trying the daemon
// on a machine without a system logger.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[1]) >= sizeof(sockaddr_un::sun_path)) {
    std::fputs("usage: mrvnddns-logsink SOCKET-PATH OUTPUT-FILE\n", stderr);
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    return 1;
  }
  ::chmod(argv[1], 0666);
  std::FILE* out = std::fopen(argv[2], "a");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  char record[4096];
  for (;;) {
    ssize_t n = ::recv(fd, record, sizeof record - 1, 0);
    if (n <= 0) continue;
    while (n > 0 && (record[n - 1] == '\n' || record[n - 1] == '\0')) --n;
    std::fprintf(out, "%.*s\n", static_cast<int>(n), record);
    std::fflush(out);
  }
}
