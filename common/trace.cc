#include "common/trace.h"

#include <cstdarg>
#include <cstdio>

namespace common {

unsigned char debugFlag = 0;

void show_message(const char* format, ...) {
  if (debugFlag != 1) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace common
