/*
 * Checks that choosePidFilePath picks the run directory when a file can be created there, and
 * otherwise the given TMPDIR or, if that is empty or unset, /tmp. The fixture makes a fresh
 * temporary root for the test and deletes it afterwards.
 */
#include "wg/tunnel_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veyra::wg {
namespace {

namespace fs = std::filesystem;

class PidFilePath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pidfile-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and root_ can
    // be copied from it only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PidFilePath, ChoosesTheFirstWritablePlace) {
  fs::create_directory(root_ / "run");
  std::ofstream(root_ / "plain-file") << "x";
  const std::string tmp = (root_ / "tmp").string();
  struct Case {
    const char* name;
    std::string runDir;
    const char* tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {"writable run dir", (root_ / "run").string(), tmp.c_str(), (root_ / "run" / "veyra_user.pid").string()},
      {"missing run dir", (root_ / "absent").string(), tmp.c_str(), tmp + "/veyra_user.pid"},
      // Its status reads, yet nothing can be written below it.
      {"run dir is a file", (root_ / "plain-file").string(), tmp.c_str(), tmp + "/veyra_user.pid"},
      {"TMPDIR empty", (root_ / "absent").string(), "", "/tmp/veyra_user.pid"},
      {"TMPDIR unset", (root_ / "absent").string(), nullptr, "/tmp/veyra_user.pid"},
  };
  for (const auto& c : cases) EXPECT_EQ(choosePidFilePath(c.runDir, c.tmpdir), c.want) << c.name;
  // The probe file is gone again.
  EXPECT_FALSE(fs::exists(root_ / "run" / "write_test"));
  // Also catches a pid file created early: choosing a path must leave the directory as it was.
  EXPECT_TRUE(fs::is_empty(root_ / "run"));
}

}  // namespace
}  // namespace veyra::wg
