// The firmware package recipe (dist/openwrt/mrvnddns/Makefile) held to what
// is built and tested here, since the firmware's build system does not run
// here: it installs exactly what `cmake --install --component firmware`
// lays out (which procd_test runs under a real procd), each file taken
// from where the build puts it, and its metadata agrees with the project.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = MRVN_SOURCE_DIR;
const std::string kRecipeDir = kSource + "/dist/openwrt/mrvnddns";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of a "define NAME ... endef" block of the recipe.
std::vector<std::string> block(const std::string& recipe, const std::string& name) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& line : lines_of(recipe)) {
    if (line == "define " + name) inside = true;
    else if (inside && line == "endef") return out;
    else if (inside) out.push_back(line);
  }
  ADD_FAILURE() << "no block " << name << " in the recipe";
  return out;
}

// NAME:=VALUE, at the start of a line or indented in a block.
std::string variable(const std::string& recipe, const std::string& name) {
  std::smatch match;
  const std::regex pattern("(^|\n)[ \t]*" + name + ":=([^\n]*)");
  return std::regex_search(recipe, match, pattern) ? match[2].str() : "";
}

struct Installed {
  std::string source;  // as the recipe names it
  unsigned mode;
};

// What the install section puts where: destination (from the image's
// root) to source and mode. Each file goes into a directory the section
// makes first.
std::map<std::string, Installed> recipe_installs(const std::string& recipe) {
  const std::map<std::string, unsigned> modes = {{"INSTALL_BIN", 0755}, {"INSTALL_DATA", 0644}, {"INSTALL_CONF", 0600}};
  const std::regex directories_pattern(R"(^\t\$\(INSTALL_DIR\)((?: \$\(1\)\S+)+)$)");
  const std::regex file_pattern(R"(^\t\$\((INSTALL_[A-Z]+)\) (\S+) \$\(1\)(\S+)$)");
  std::set<std::string> made;
  std::map<std::string, Installed> out;
  for (const std::string& line : block(recipe, "Package/mrvnddns/install")) {
    std::smatch match;
    if (std::regex_match(line, match, directories_pattern)) {
      std::istringstream words(match[1].str());
      // mkdir -p: each with its parents
      for (std::string word; words >> word;)
        for (fs::path dir = word.substr(4); dir != "/"; dir = dir.parent_path()) made.insert(dir.string());
      continue;
    }
    if (!std::regex_match(line, match, file_pattern)) {
      ADD_FAILURE() << "a line this test does not read: " << line;
      continue;
    }
    EXPECT_TRUE(modes.count(match[1])) << line;
    std::string to = match[3];
    if (to.back() == '/') to += fs::path(match[2].str()).filename().string();
    EXPECT_TRUE(made.count(fs::path(to).parent_path().string())) << "made by no INSTALL_DIR before: " << line;
    out[to] = {match[2], modes.count(match[1]) ? modes.at(match[1]) : 0};
  }
  return out;
}

std::map<std::string, unsigned> files_under(const std::string& root) {
  std::map<std::string, unsigned> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) continue;
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    out[entry.path().string().substr(root.size())] = info.st_mode & 07777;
  }
  return out;
}

testsupport::RunResult install(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{MRVN_CMAKE_COMMAND, "--install", MRVN_BINARY_DIR};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testsupport::run(argv, "", env, 60);
}

class Recipe : public ::testing::Test {
 protected:
  // A file of the sources that the recipe's Build/Prepare copies into its
  // build directory (MRVNDDNS_SOURCE_PARTS), as this tree holds it.
  std::string copied_source(const std::string& relative) {
    std::istringstream parts(variable(recipe_, "MRVNDDNS_SOURCE_PARTS"));
    const std::string top = relative.substr(0, relative.find('/'));
    for (std::string part; parts >> part;)
      if (part == top) return kSource + "/" + relative;
    ADD_FAILURE() << relative << ": not among the sources the recipe copies";
    return kSource + "/" + relative;
  }

  const std::string recipe_ = testsupport::read_file(kRecipeDir + "/Makefile");
  testsupport::TempDir dir_;
};

// Every file of the firmware component, at the same place with the same
// mode as the recipe installs it, and the same bytes as its source: a
// ./files/ file of the recipe, a file of the sources it copies into its
// build directory, or what the build's own install (the one the firmware's
// build system runs into PKG_INSTALL_DIR) puts there.
TEST_F(Recipe, InstallsWhatTheFirmwareComponentLaysOut) {
  const std::string root = dir_ / "root", destdir = dir_ / "destdir";
  auto result = install({"--component", "firmware", "--prefix", root}, {});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  result = install({"--prefix", "/usr"}, {{"DESTDIR", destdir}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;

  const auto installs = recipe_installs(recipe_);
  const auto staged = files_under(root);
  std::set<std::string> recipe_paths, staged_paths;
  for (const auto& [path, file] : installs) recipe_paths.insert(path);
  for (const auto& [path, mode] : staged) staged_paths.insert(path);
  ASSERT_EQ(recipe_paths, staged_paths);

  for (const auto& [path, file] : installs) {
    SCOPED_TRACE(path);
    EXPECT_EQ(staged.at(path), file.mode);
    std::string source;
    if (file.source.rfind("./files/", 0) == 0) source = kRecipeDir + file.source.substr(1);
    else if (file.source.rfind("$(PKG_INSTALL_DIR)/", 0) == 0) source = destdir + file.source.substr(18);
    else if (file.source.rfind("$(PKG_BUILD_DIR)/", 0) == 0) source = copied_source(file.source.substr(17));
    else ADD_FAILURE() << "a source neither in files/, the copied sources nor the build's install: " << file.source;
    ASSERT_TRUE(testsupport::exists(source)) << source;
    EXPECT_EQ(testsupport::read_file(source), testsupport::read_file(root + path));
  }
}

// The metadata that must agree with the rest of the project: the version,
// the daemon-only options with the store the procd script uses, the
// settings as a conffile, and a keep list naming exactly that store and
// the settings.
TEST_F(Recipe, AgreesWithTheProject) {
  EXPECT_EQ(variable(recipe_, "PKG_VERSION"), MRVN_VERSION);
  for (const char* name : {"PKG_NAME", "PKG_RELEASE", "PKG_LICENSE", "PKG_LICENSE_FILES", "PKG_MAINTAINER", "USERID"})
    EXPECT_NE(variable(recipe_, name), "") << name;
  for (const std::string& file : lines_of(variable(recipe_, "PKG_LICENSE_FILES")))
    EXPECT_TRUE(testsupport::exists(kSource + "/" + file)) << file;

  const std::string script = testsupport::read_file(kRecipeDir + "/files/mrvnddns.init");
  std::smatch store, conf;
  ASSERT_TRUE(std::regex_search(script, store, std::regex("\nSTORE=(\\S+)\n")));
  ASSERT_TRUE(std::regex_search(script, conf, std::regex("\nCONF=(\\S+)\n")));
  EXPECT_NE(recipe_.find("\nCMAKE_OPTIONS += -DBUILD_TESTING=OFF -DMRVN_TOOLS=OFF -DMRVN_STORE_DIR=" + store[1].str() + "\n"),
            std::string::npos)
      << "dorvixctl's default store is the one the script gives the daemon";
  EXPECT_EQ(block(recipe_, "Package/mrvnddns/conffiles"), std::vector<std::string>{conf[1].str()});
  EXPECT_EQ(lines_of(testsupport::read_file(kRecipeDir + "/files/mrvnddns.keep")),
            (std::vector<std::string>{store[1].str() + "/", conf[1].str()}));
  EXPECT_NE((" " + variable(recipe_, "DEPENDS") + " ").find(" +libmbedtls "), std::string::npos);
}

// What the recipe's Build/Prepare copies (MRVNDDNS_SOURCE_PARTS) is all its
// build needs: a copy of those parts alone configures with the recipe's
// options, which finds every source file of the daemon and dorvixctl.
TEST_F(Recipe, ItsCopyOfTheSourcesConfiguresItsBuild) {
  const std::string copy = dir_ / "source";
  ASSERT_TRUE(fs::create_directory(copy));
  std::istringstream parts(variable(recipe_, "MRVNDDNS_SOURCE_PARTS"));
  for (std::string part; parts >> part;) {
    ASSERT_TRUE(testsupport::exists(kSource + "/" + part)) << part << ": not in this tree";
    fs::copy(kSource + "/" + part, copy + "/" + part, fs::copy_options::recursive);
  }
  std::smatch options;
  ASSERT_TRUE(std::regex_search(recipe_, options, std::regex(R"(\nCMAKE_OPTIONS \+= ([^\n]*)\n)")));
  std::vector<std::string> argv{MRVN_CMAKE_COMMAND, "-S", copy, "-B", dir_ / "build"};
  std::istringstream words(options[1].str());
  for (std::string word; words >> word;) argv.push_back(word);
  const auto configured = testsupport::run(argv, "", {}, 120);
  EXPECT_EQ(configured.status, 0) << configured.out << configured.err;
}

// The firmware's C++ runtime package is depended on exactly when a program
// the recipe's build makes needs it shared: this tree's own programs, in a
// tree that links them as that build does (the router and musl builds link
// the runtime in, and leave this out).
#if MRVN_BUILT_AS_THE_RECIPE
TEST_F(Recipe, DependsOnTheSharedCxxRuntimeExactlyWhenNeeded) {
  bool needs_cxx_runtime = false;
  for (const char* program : {MRVN_OWN_DAEMON, MRVN_OWN_DORVIXCTL}) {
    const auto dynamic = testsupport::run({MRVN_READELF, "-d", program});
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    needs_cxx_runtime = needs_cxx_runtime || dynamic.out.find("[libstdc++.so") != std::string::npos;
  }
  const std::string depends = " " + variable(recipe_, "DEPENDS") + " ";
  EXPECT_EQ(depends.find(" +libstdcpp ") != std::string::npos, needs_cxx_runtime) << depends;
}
#endif

}  // namespace
