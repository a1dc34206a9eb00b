/*
 * Sends the trace to standard output and error reports to standard error through stdio;
 * detect_journal_stream has to run before the first report, as the priorities stay empty until it
 * finds a match.
 */
#include "common/trace.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace common {

unsigned char debugFlag = 0;

namespace {
bool stderr_is_journal = false;
}  // namespace

void show_message(const char* format, ...) {
  if (debugFlag != 1) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void detect_journal_stream() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return;
  // systemd writes both numbers in decimal, "DEVICE:INODE".
  char own[48];
  // Two 64-bit numbers of up to 20 digits, the colon and the terminator take 42 bytes, so the text
  // is never cut before it is compared.
  std::snprintf(own, sizeof own, "%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  stderr_is_journal = std::string_view(stream) == own;
}

const char* error_priority() { return stderr_is_journal ? "<3>" : ""; }
const char* warning_priority() { return stderr_is_journal ? "<4>" : ""; }

void report_error(const char* label) {
  const int error = errno;  // writing the prefix may change it
  std::fputs(error_priority(), stderr);
  errno = error;
  std::perror(label);
}

void report_resolver_error(const char* label) {
  // herror takes its reason from h_errno, not errno, so nothing is saved around the prefix.
  std::fputs(error_priority(), stderr);
  ::herror(label);
}

}  // namespace common
