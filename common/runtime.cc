// The C++ runtime's failure paths for the daemon and dorvixctl, which link
// the runtime statically. Both are built without exceptions, so a failed
// allocation or a broken container precondition can only end them; the
// library's own versions would end them too, but by throwing, and that
// links the whole exception machinery (unwinder, personality, demangler:
// about 90 KiB) into programs that never catch. These end them at once,
// saying why. A CTest case checks that no unwinder or personality routine
// is linked into either. The sanitizer builds leave this file out: their runtimes bring
// allocators of their own.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "common/log.h"

namespace {

[[noreturn]] void fail(const char* what) { common::fatalx("%s", what); }

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  // posix_memalign takes no alignment below a pointer's.
  const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  void* block = nullptr;
  return ::posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

}  // namespace

// The replaceable global allocation functions, every form the library
// declares, so that none of its own (which throw) is linked: no new-handler
// is ever set, so running out of memory ends the daemon, and the nothrow
// forms hand back null instead. Never inlined, so that a memory checker,
// which replaces them as a set, sees every new matched by its delete
// instead of by a bare free.
#define MRVN_ALLOCATION __attribute__((noinline))
MRVN_ALLOCATION void* operator new(std::size_t size) {
  if (void* block = allocate(size)) return block;
  fail("out of memory");
}
MRVN_ALLOCATION void* operator new[](std::size_t size) { return operator new(size); }
MRVN_ALLOCATION void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
MRVN_ALLOCATION void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
MRVN_ALLOCATION void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = allocate(size, alignment)) return block;
  fail("out of memory");
}
MRVN_ALLOCATION void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
MRVN_ALLOCATION void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}
MRVN_ALLOCATION void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}

MRVN_ALLOCATION void operator delete(void* block) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, std::size_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
MRVN_ALLOCATION void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
MRVN_ALLOCATION void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

// What the standard containers, std::function and array new-expressions
// call where the library would throw. The library keeps most of these in
// one object, so a single one left out would link that object and clash
// with the rest here: each is defined. (Those of iostreams, threads,
// futures and regular expressions are not: the daemon uses none of them.)
namespace std {
void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("bad array new length"); }
void __throw_bad_cast() { fail("bad cast"); }
void __throw_bad_exception() { fail("bad exception"); }
void __throw_bad_function_call() { fail("bad function call"); }
void __throw_bad_typeid() { fail("bad typeid"); }
void __throw_domain_error(const char* what) { fail(what); }
void __throw_invalid_argument(const char* what) { fail(what); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_out_of_range(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* format, ...) { fail(format); }
void __throw_overflow_error(const char* what) { fail(what); }
void __throw_range_error(const char* what) { fail(what); }
void __throw_runtime_error(const char* what) { fail(what); }
void __throw_underflow_error(const char* what) { fail(what); }
}  // namespace std

extern "C" {
void __cxa_bad_cast() { fail("bad cast"); }
void __cxa_bad_typeid() { fail("bad typeid"); }
void __cxa_throw_bad_array_new_length() { fail("bad array new length"); }
}
