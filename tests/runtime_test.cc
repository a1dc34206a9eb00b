// The daemon's stand-ins for the C++ runtime's failure paths
// (common/runtime.cc), linked into this program as into the daemon.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

// Larger than any allocator hands out; volatile, so that no allocation is
// folded away.
volatile std::size_t huge = SIZE_MAX / 2;

struct alignas(64) Line {
  unsigned char bytes[64];
};

TEST(Runtime, NothrowNewHandsBackNullWhenMemoryRunsOut) {
  char* plain = new (std::nothrow) char[huge];
  EXPECT_EQ(plain, nullptr);
  delete[] plain;
  void* aligned = ::operator new(huge, std::align_val_t{64}, std::nothrow);
  EXPECT_EQ(aligned, nullptr);
  Line* line = new (std::nothrow) Line;
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line) % 64, 0u);
  delete line;
  auto* lines = new Line[3];
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines) % 64, 0u);
  delete[] lines;
}

// Where the library would throw, the daemon ends with a message.
TEST(Runtime, FailuresEndTheProcessSayingWhy) {
  EXPECT_DEATH(static_cast<void>(new char[huge]), "mrvnddns: out of memory");
  EXPECT_DEATH(static_cast<void>(::operator new(huge, std::align_val_t{64})), "mrvnddns: out of memory");
  std::vector<int> empty;
  EXPECT_DEATH(static_cast<void>(empty.at(huge)), "mrvnddns: vector::_M_range_check");
  EXPECT_DEATH(empty.reserve(huge), "mrvnddns: vector::reserve");
}

}  // namespace
