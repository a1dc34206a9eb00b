// The bus client stand-in among other programs named ubus on PATH: links
// to it, copies of it, a directory of that name. It hands the call to the
// first real client after it, or takes it quietly, and never runs itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support.h"

namespace {

using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// What an entry of PATH holds under the name ubus.
enum class Entry { stand_in, symlink, hard_link, copy, directory, real };

// One arrangement of PATH and what a call must come to: entry i of `path` becomes directory i
// holding a `ubus` of that kind, and `reaches_real` says whether the call must end in the
// recording client's log.
struct Layout {
  const char* name;
  std::vector<Entry> path;  // in PATH order, the first one called
  bool reaches_real;
};

// GoogleTest finds this by argument-dependent lookup and prints the layout's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// Each layout begins with stand_in, since later links point at the file in directory 0 and that
// file must exist before a hard link to it can be made.
const Layout kLayouts[] = {
    {"Alone", {Entry::stand_in}, false},
    {"ThenReal", {Entry::stand_in, Entry::real}, true},
    {"LinkLater", {Entry::stand_in, Entry::symlink}, false},
    {"HardLinkLater", {Entry::stand_in, Entry::hard_link}, false},
    {"CopyLater", {Entry::stand_in, Entry::copy}, false},
    {"CopiesAndLinksEachWay", {Entry::stand_in, Entry::copy, Entry::symlink, Entry::copy}, false},
    {"CopyThenReal", {Entry::stand_in, Entry::copy, Entry::real}, true},
    {"LinkThenReal", {Entry::stand_in, Entry::symlink, Entry::real}, true},
    {"DirectoryThenReal", {Entry::stand_in, Entry::directory, Entry::real}, true},
};

// The shells the stand-in may run under: a host's and a router's.
const char* const kShells[] = {"/bin/sh", "/usr/bin/busybox sh"};

class StandIn : public ::testing::TestWithParam<std::tuple<Layout, const char*>> {};

TEST_P(StandIn, NeverRunsItselfAndReachesTheRealClient) {
  const auto& [layout, shell] = GetParam();
  const std::string interpreter = shell;
  // Only the program's path is checked, without its argument: "/usr/bin/busybox sh" is cut to
  // "/usr/bin/busybox".
  if (!testsupport::exists(interpreter.substr(0, interpreter.find(' '))))
    GTEST_SKIP() << "no " << interpreter << " here";
  TempDir dir;
  std::string script = testsupport::read_file(MRVN_SOURCE_DIR "/dist/ubus-stand-in");
  ASSERT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  // Offset 2 keeps the "#!", and the seven characters of "/bin/sh" give way to the interpreter, so
  // the line can become "#!/usr/bin/busybox sh". The assertion above guarantees that those bytes
  // are there to replace.
  script.replace(2, std::string("/bin/sh").size(), interpreter);
  const std::string original = dir / "0/ubus";

  std::string path;
  for (std::size_t i = 0; i < layout.path.size(); ++i) {
    const std::string entry = dir / std::to_string(i);
    ASSERT_EQ(::mkdir(entry.c_str(), 0755), 0);
    const std::string ubus = entry + "/ubus";
    switch (layout.path[i]) {
      case Entry::stand_in: testsupport::write_file(ubus, script, 0755); break;
      case Entry::symlink: ASSERT_EQ(::symlink(original.c_str(), ubus.c_str()), 0); break;
      case Entry::hard_link: ASSERT_EQ(::link(original.c_str(), ubus.c_str()), 0); break;
      // Same bytes as the first but an inode of its own, so comparing file identity alone would
      // not recognise it.
      case Entry::copy: testsupport::write_file(ubus, script, 0755); break;
      case Entry::directory: ASSERT_EQ(::mkdir(ubus.c_str(), 0755), 0); break;
      case Entry::real:
        // printf repeats its format for each argument, so the log shows where one ends and the
        // next begins, and the two spaces inside the JSON show that quoting survived.
        testsupport::write_file(ubus, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$UBUS_LOG\"\n", 0755);
        break;
    }
    path += entry + ":";
  }
  path += "/usr/bin:/bin";

  const auto started = Clock::now();
  const auto result = testsupport::run({"sh", "-c", "ubus call velad notify '{\"nid\":  138 }'"}, "",
                                       {{"PATH", path}, {"UBUS_LOG", dir / "log"}}, 5);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "a stand-in ran itself";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  if (layout.reaches_real)
    EXPECT_EQ(testsupport::read_file(dir / "log"), "call|velad|notify|{\"nid\":  138 }|");
  else
    EXPECT_FALSE(testsupport::exists(dir / "log"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, StandIn,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kShells)),
                         [](const auto& param_info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // shell's path becomes a suffix: CopyLater for /bin/sh,
                           // CopyLater_busybox for the other.
                           const std::string shell = std::get<1>(param_info.param);
                           return std::string(std::get<0>(param_info.param).name) +
                                  (shell == "/bin/sh" ? "" : "_busybox");
                         });

}  // namespace
