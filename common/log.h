// The daemon's one log module: every line it writes on standard error, the
// debug trace and the copies of the requests on standard output. Each line
// goes out in one write(2), prefix and newline included, so that no line is
// ever glued to another or split by another writer of the same stream (the
// bus client shares standard error, and systemd gives both streams one
// journal stream).
//
//   log_warn     error     "mrvnddns: TEXT: " and the system's reason (errno)
//   log_warnx    error     "mrvnddns: TEXT"
//   log_warning  warning   "mrvnddns: warning: TEXT"
//   log_fixed    error     "TEXT" or "TEXT: REASON", as given
//   fatal        error     as log_warn, then abort()
//   fatalx       error     as log_warnx, then abort()
//   show_message debug     TEXT, on standard output, only with -D
//   log_request  debug     a copy of a request's text, on standard output
//
// Where a stream is the journal's, each line starts with its priority
// ("<3>", "<4>", "<7>"), which the journal strips from the text; where the
// service manager asks for the system log (log_to_system_log), standard
// error's lines go there, each a datagram of its own. A line is at most
// kLogLineLimit bytes; a longer one is cut there and still ends with its
// newline. errno is as it was after every call.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// 1 when -D was given; set once by the command line.
extern unsigned char debugFlag;

inline constexpr std::size_t kLogLineLimit = 2048;

// The name before every line on standard error: "mrvnddns" unless a tool
// that links the daemon's code sets its own.
void set_log_program(const char* name);

// Looks once, at start, whether standard output and standard error are the
// journal's stream: systemd names that stream's device and inode in
// JOURNAL_STREAM, and a descriptor inherited from elsewhere (a child's
// redirected standard error) does not match them.
void detect_journal_stream();

// From now on standard error's lines go to the system log instead (where
// the service manager would log all of standard error at one priority):
// facility daemon, the tag "mrvnddns[PID]", each line at its own level
// (err, warning) and without the program's name before it. A line that the
// logger does not take at once (none at /dev/log, a full queue) goes to
// standard error as before. Standard output stays as it is.
void log_to_system_log();

// A socket of the given type connected to the system logger at /dev/log,
// without blocking; -1 with connect's errno (EPROTOTYPE: the logger's
// socket is of the other type; EAGAIN: a stream logger's queue of
// connections is full).
int connect_system_log(int type);

void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line whose words are not the project's own, and so carry no program
// name: the system library's error printers' "LABEL: REASON" (perror(3),
// herror(3)) and the exchange's "timeout", which operators know as they
// are. reason: nullptr for none.
void log_fixed(const char* text, const char* reason = nullptr);

// For what the daemon cannot run on without: the line, then abort().
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalx(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The debug trace: the formatted text on standard output when debugFlag is
// 1, nothing otherwise. Off the journal its bytes are exactly the text's;
// in the journal each of its lines carries the debug priority, and a text
// that does not end its line is ended.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The copy of a request's text that is sent (its line, a header, its body)
// on standard output, whatever -D says; the caller masks what must not be
// shown. A text that does not end its line is ended (a body), so that the
// next line of either stream starts a line of its own.
void log_request(std::string_view text);

}  // namespace common
