// The replaceable global allocation functions of the daemon and dorvixctl,
// which are built without exceptions. The library's own versions throw
// std::bad_alloc when memory runs out, and in a statically linked runtime
// bring the exception machinery along with that (CMakeLists.txt tells how
// the library's other failure paths leave it out). No new-handler is ever
// set, so running out of memory ends the program at once, saying so, and
// the nothrow forms hand back null. The checked builds leave this file
// out: their sanitizers bring allocators of their own.
#include <algorithm>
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

// Every form the library declares, so that none of its own is linked.
// Never inlined, so that a memory checker, which replaces them as a set,
// sees every new matched by its delete instead of by a bare free.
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
