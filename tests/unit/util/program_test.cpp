/*
 * Checks how a program is located: by walking a search path below a given root, by choosing that
 * path from the PATH variable, and by asking for the executable of a running process. The search
 * tests use a temporary tree that is built before and removed after each test.
 */
#include "util/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace veyra::util {
namespace {

namespace fs = std::filesystem;

// A host tree: bin/ holds an executable "tool" and a non-executable
// "data"; sbin/ holds a directory named "tool" and another executable.
class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // tree.
    root_ = fs::temp_directory_path() / ("veyra-program-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "sbin/tool");
    file("bin/tool", 0755);
    file("bin/data", 0644);
    file("sbin/other", 0700);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary, so the file is closed before its mode is set. chmod applies the
  // exact bits whatever the umask is.
  void file(const std::string& path, unsigned mode) {
    std::ofstream(root_ / path) << "#!/bin/sh\n";
    ::chmod((root_ / path).c_str(), mode);
  }
  fs::path root_;
};

TEST_F(SearchPathTest, FirstExecutableRegularFileAlongThePath) {
  struct Case {
    const char* name;
    const char* program;
    const char* path;
    std::optional<std::string> found;
  } cases[] = {
      {"found in the second directory", "tool", "/sbin:/bin", "/bin/tool"},
      {"a directory of that name is skipped", "tool", "/sbin", std::nullopt},
      {"no execute bit", "data", "/bin", std::nullopt},
      {"any execute bit counts", "other", "/bin:/sbin", "/sbin/other"},
      {"empty entries are skipped, not the current directory", "tool", "::/bin:", "/bin/tool"},
      {"empty path", "tool", "", std::nullopt},
      {"missing directories", "tool", "/nowhere:/bin", "/bin/tool"},
  };
  for (const auto& c : cases) {
    // The root is used for the lookup only and is not part of the answer: the file lies at
    // root/bin/tool, but /bin/tool is returned.
    EXPECT_EQ(findOnSearchPath(c.program, c.path, root_.string()), c.found) << c.name;
  }
}

TEST(ProgramSearchPath, StandardDirectoriesWhenPathIsUnsetOrEmpty) {
  struct Case {
    const char* name;
    const char* pathVariable;
    std::string searchPath;
  } cases[] = {
      {"unset", nullptr, kStandardSearchPath},
      {"empty", "", kStandardSearchPath},
      {"set", "/opt/tools/bin:/usr/bin", "/opt/tools/bin:/usr/bin"},
      {"only separators are still a value", ":", ":"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchPathFrom(c.pathVariable), c.searchPath) << c.name;
}

TEST(ProgramSearchPath, ReadsThisProcesssPath) {
  const char* before = std::getenv("PATH");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The checks
  // below are EXPECT, not ASSERT, so a failure still reaches the restore at the end.
  const std::string saved = before ? before : "";
  ::setenv("PATH", "/opt/tools/bin", 1);
  EXPECT_EQ(programSearchPath(), "/opt/tools/bin");
  ::unsetenv("PATH");
  EXPECT_EQ(programSearchPath(), kStandardSearchPath);
  if (before) ::setenv("PATH", saved.c_str(), 1);
}

TEST(ProgramPaths, OwnExecutableIsTheRunningTest) {
  auto self = ownExecutable();
  ASSERT_TRUE(self) << self.error().message();
  // This ties the test to the name of its binary: renaming the build target means changing it
  // here.
  EXPECT_EQ(fs::path(*self).filename(), "util_test");
  EXPECT_EQ(processExecutable(::getpid()), *self);
}

// 1 << 23 is 8388608. A process that is not there gives an empty result, with no error text.
TEST(ProgramPaths, NoExecutableForAProcessThatDoesNotExist) {
  // Above the kernel's pid limit (4194304), so never a live process.
  EXPECT_EQ(processExecutable(1 << 23), std::nullopt);
}

}  // namespace
}  // namespace veyra::util
