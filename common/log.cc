#include "common/log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/descriptor.h"

namespace common {

unsigned char debugFlag = 0;

namespace {

const char* program = "mrvnddns";
bool stdout_is_journal = false;
bool stderr_is_journal = false;
bool to_system_log = false;

// A line's priority: its prefix where the stream is the journal's, and its
// level in the system log.
struct Priority {
  const char* journal;
  int level;
};
constexpr Priority kError{"<3>", LOG_ERR};
constexpr Priority kWarning{"<4>", LOG_WARNING};
constexpr const char* kDebugPriority = "<7>";

// The one line being made: a fixed buffer, one byte of it kept for the
// newline that ends the line; what does not fit is cut off. The daemon has
// one thread and its signal handler writes nothing, so one buffer serves
// every line. It stays off the stack, where each frame that held it would
// need probing page by page.
struct Line {
  char bytes[kLogLineLimit];
  std::size_t length;
  bool cut;
  int caller_errno;  // given back once the line is written
};
Line line;

void append(const char* text, std::size_t size) {
  const std::size_t room = sizeof line.bytes - 1 - line.length;
  if (size > room) {
    size = room;
    line.cut = true;
  }
  std::memcpy(line.bytes + line.length, text, size);
  line.length += size;
}

void append(const char* text) { append(text, std::strlen(text)); }

__attribute__((format(printf, 1, 0))) void append_formatted(const char* format, va_list arguments) {
  // The terminator vsnprintf writes takes the byte kept for the newline.
  const std::size_t room = sizeof line.bytes - line.length;
  const int length = std::vsnprintf(line.bytes + line.length, room, format, arguments);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) >= room) {
    line.length += room - 1;
    line.cut = true;
  } else {
    line.length += static_cast<std::size_t>(length);
  }
}

// Starts the line with the priority (empty off the journal).
void begin_line(const char* priority) {
  line.length = 0;
  line.cut = false;
  line.caller_errno = errno;
  append(priority);
}

// Writes the line to fd in one write: the priority it starts with given to
// each line within it too, and a newline at its end when end_line asks for
// one or the line was cut. Nothing for a line without text.
void write_line(int fd, const char* priority, bool end_line) {
  const std::size_t width = std::strlen(priority);
  for (std::size_t at = width; width > 0 && at + 1 < line.length; ++at) {
    if (line.bytes[at] != '\n') continue;
    if (sizeof line.bytes - 1 - line.length < width) {  // no room: the rest is cut off
      line.length = at + 1;
      line.cut = true;
      break;
    }
    std::memmove(line.bytes + at + 1 + width, line.bytes + at + 1, line.length - at - 1);
    std::memcpy(line.bytes + at + 1, priority, width);
    line.length += width;
    at += width;
  }
  if (line.length > width) {
    if ((end_line || line.cut) && line.bytes[line.length - 1] != '\n') line.bytes[line.length++] = '\n';
    // Nothing to do when a stream takes it in part or not at all (a reader
    // gone): no signal interrupts it (SIGQUIT stays blocked outside the
    // waits), a pipe takes up to PIPE_BUF bytes whole, and a file or the
    // journal's socket, blocking, all of them.
    const ssize_t written = ::write(fd, line.bytes, line.length);
    (void)written;
  }
  errno = line.caller_errno;
}

// The word ("warning: " or none), the text (format filled with *arguments;
// as it is without them) and, unless reason is nullptr, ": " and the
// reason.
void append_error_text(const char* word, const char* reason, const char* format, va_list* arguments) {
  append(word);
  if (arguments != nullptr)
    append_formatted(format, *arguments);
  else
    append(format);
  if (reason != nullptr) {
    append(": ");
    append(reason);
  }
}

// Hands the line made to the system logger at once: false when there is
// none, or when it does not take the whole line now (a logger that does not
// read has a full queue). Never a wait: a logger must not hold the daemon.
bool send_to_system_log() {
  Fd logger(connect_system_log(SOCK_DGRAM));
  if (logger.get() < 0 && errno == EPROTOTYPE) {
    // A stream logger: one record on a connection of its own, ended by a
    // NUL in the byte kept for the newline.
    line.bytes[line.length++] = '\0';
    logger.reset(connect_system_log(SOCK_STREAM));
  }
  return logger.get() >= 0 && ::send(logger.get(), line.bytes, line.length, MSG_DONTWAIT | MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(line.length);
}

// A line of standard error. To the system log: "<PRIORITY>mrvnddns[PID]: "
// and the text, as syslog() at facility daemon would send it (the logger
// stamps the time). Otherwise, or when the logger does not take it, on
// standard error: the program's name and ": " for the project's own lines,
// then the text.
void write_error_line(const Priority& priority, bool named, const char* word, const char* reason, const char* format,
                      va_list* arguments) {
  if (to_system_log) {
    va_list again;
    if (arguments != nullptr) va_copy(again, *arguments);
    begin_line("");
    char tag[64];
    std::snprintf(tag, sizeof tag, "<%d>%s[%d]: ", LOG_DAEMON | priority.level, program,
                  static_cast<int>(::getpid()));
    append(tag);
    append_error_text(word, reason, format, arguments != nullptr ? &again : nullptr);
    if (arguments != nullptr) va_end(again);
    const bool sent = send_to_system_log();
    errno = line.caller_errno;
    if (sent) return;
  }
  const char* prefix = stderr_is_journal ? priority.journal : "";
  begin_line(prefix);
  if (named) {
    append(program);
    append(": ");
  }
  append_error_text(word, reason, format, arguments);
  write_line(STDERR_FILENO, prefix, true);
}

bool is_journal(int fd, const char* stream) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // systemd writes both numbers in decimal, "DEVICE:INODE".
  char own[48];
  std::snprintf(own, sizeof own, "%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return std::strcmp(stream, own) == 0;
}

}  // namespace

void set_log_program(const char* name) { program = name; }

void detect_journal_stream() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  stdout_is_journal = stream != nullptr && is_journal(STDOUT_FILENO, stream);
  stderr_is_journal = stream != nullptr && is_journal(STDERR_FILENO, stream);
}

void log_to_system_log() { to_system_log = true; }

int connect_system_log(int type) {
  static constexpr char kLogPath[] = "/dev/log";
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kLogPath, sizeof kLogPath);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

void log_warn(const char* format, ...) {
  const char* reason = std::strerror(errno);
  va_list arguments;
  va_start(arguments, format);
  write_error_line(kError, true, "", reason, format, &arguments);
  va_end(arguments);
}

void log_warnx(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_error_line(kError, true, "", nullptr, format, &arguments);
  va_end(arguments);
}

void log_warning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_error_line(kWarning, true, "warning: ", nullptr, format, &arguments);
  va_end(arguments);
}

void log_fixed(const char* text, const char* reason) { write_error_line(kError, false, "", reason, text, nullptr); }

void fatal(const char* format, ...) {
  const char* reason = std::strerror(errno);
  va_list arguments;
  va_start(arguments, format);
  write_error_line(kError, true, "", reason, format, &arguments);
  va_end(arguments);
  std::abort();
}

void fatalx(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  write_error_line(kError, true, "", nullptr, format, &arguments);
  va_end(arguments);
  std::abort();
}

void show_message(const char* format, ...) {
  if (debugFlag != 1) return;
  const char* priority = stdout_is_journal ? kDebugPriority : "";
  begin_line(priority);
  va_list arguments;
  va_start(arguments, format);
  append_formatted(format, arguments);
  va_end(arguments);
  write_line(STDOUT_FILENO, priority, stdout_is_journal);
}

void log_request(std::string_view text) {
  const char* priority = stdout_is_journal ? kDebugPriority : "";
  begin_line(priority);
  append(text.data(), text.size());
  write_line(STDOUT_FILENO, priority, true);
}

}  // namespace common
