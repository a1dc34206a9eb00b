// The debug trace shared by every part of the daemon: printf-style lines on
// standard output, written only when the trace is switched on (-D).
#pragma once

namespace common {

// 1 when -D was given; set once by the command line.
extern unsigned char debugFlag;

// Writes the formatted text to standard output when debugFlag is 1 and
// flushes at once, so a supervisor reading a pipe or a file sees each line
// as it happens.
void show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace common
