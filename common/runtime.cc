// The C++ runtime's failure paths for the daemon, which links the runtime
// statically. The daemon is built without exceptions, so a failed
// allocation or a broken container precondition can only end it; the
// library's own versions would end it too, but by throwing, and that links
// the whole exception machinery (unwinder, personality, demangler: about
// 90 KiB) into a daemon that never catches. These end it at once, saying why.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/trace.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%smrvnddns: %s\n", common::error_priority(), what);
  std::abort();
}

}  // namespace

// The replaceable global allocation functions: no new-handler is ever set,
// so running out of memory is the end. Never inlined, so that a memory
// checker, which replaces them as a pair, sees every new matched by its
// delete instead of by a bare free.
#define MRVN_ALLOCATION __attribute__((noinline))
MRVN_ALLOCATION void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  fail("out of memory");
}
MRVN_ALLOCATION void* operator new[](std::size_t size) { return operator new(size); }
MRVN_ALLOCATION void operator delete(void* block) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, std::size_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

// What the standard containers and std::function call where the library
// would throw.
namespace std {
void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("bad array new length"); }
void __throw_bad_function_call() { fail("bad function call"); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* format, ...) { fail(format); }
}  // namespace std
