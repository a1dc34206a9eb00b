// The debug trace shared by every part of the daemon: printf-style lines on
// standard output, written only when the trace is switched on (-D); and the
// priority that the daemon's lines on standard error carry for the journal.
#pragma once

namespace common {

// 1 when -D was given; set once by the command line.
extern unsigned char debugFlag;

// Writes the formatted text to standard output when debugFlag is 1 and
// flushes at once, so a supervisor reading a pipe or a file sees each line
// as it happens.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Looks once, at start, whether standard error is the journal's stream:
// systemd names that stream's device and inode in JOURNAL_STREAM, and a
// descriptor inherited from elsewhere (a child's redirected standard error)
// does not match them.
void detect_journal_stream();

// What starts a line on standard error so that the journal files it under
// its priority ("<3>" error, "<4>" warning); empty anywhere else, where the
// line stands as it is. The journal strips the prefix from the text.
const char* error_priority();
const char* warning_priority();

// perror and herror under the error priority: a failing system call.
void report_error(const char* label);
void report_resolver_error(const char* label);

}  // namespace common
