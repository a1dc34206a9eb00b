// The daemon's C++ runtime, linked into this program as into the daemon:
// its allocation functions (common/runtime.cc) and, where the runtime is
// linked statically, the library's failure paths without exceptions.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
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

TEST(Runtime, RunningOutOfMemoryEndsTheProcessSayingSo) {
  EXPECT_DEATH(static_cast<void>(new char[huge]), "mrvnddns: out of memory");
  EXPECT_DEATH(static_cast<void>(::operator new(huge, std::align_val_t{64})), "mrvnddns: out of memory");
}

// Where the library would throw, its failure paths abort instead: a
// throwing one taken from the library would make these throw here.
TEST(Runtime, TheLibrarysFailurePathsAbort) {
#if MRVN_STATIC_CXX_RUNTIME
  std::vector<int> numbers;
  std::string text;
  std::function<void()> nothing;
  EXPECT_EXIT(static_cast<void>(numbers.at(huge)), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(numbers.reserve(huge), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(text.reserve(huge), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(static_cast<void>(text.substr(1)), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(nothing(), testing::KilledBySignal(SIGABRT), "");
#else
  GTEST_SKIP() << "the C++ runtime is the shared library's here, whose failure paths throw "
                  "(configured without MRVN_GCC_SOURCE)";
#endif
}

}  // namespace
