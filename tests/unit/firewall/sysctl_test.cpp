/*
 * Drives SetSystemIPForward through a Host that points at a temporary file and at a runner whose
 * calls can be inspected. The fixture creates a fresh directory for each test, and the
 * parameterized cases write a starting text, run the rewrite and compare the whole file
 * afterwards. The remaining tests cover the two failure paths. Together they pin the order of
 * work: the file must be found and rewritten before "sysctl -p" is run on it.
 */
#include "firewall/firewall.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

class SysctlConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six trailing X characters in place, so the buffer must be writable and
    // names the real directory only after the call.
    std::string pattern = ::testing::TempDir() + "veyra-sysctl-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    host_.runner = &runner_;
    // Only the path is set here. A test that never calls write() therefore runs with the file
    // missing.
    host_.sysctlConf = (dir_ / "sysctl.conf").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(host_.sysctlConf) << text; }
  std::string read() const {
    std::ifstream in(host_.sysctlConf);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  util::RecordingProcessRunner runner_;
  Host host_;
};

struct RewriteCase {
  const char* name;
  bool on;
  const char* before;
  const char* after;
};

class SysctlRewrite : public SysctlConf, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(SysctlRewrite, SetsTheKeyAndKeepsTheRest) {
  const auto& c = GetParam();
  write(c.before);
  auto st = SetSystemIPForward(c.on, host_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read(), c.after);
  EXPECT_EQ(runner_.calls(), (std::vector<std::vector<std::string>>{{"sysctl", "-p", host_.sysctlConf}}));
}

// The value is written in one normal form, "key = value" without indent, even where the old line
// was indented or had no spaces. A key below a section header such as [other] doesn't count as the
// system key, so a new line goes in just above that header.
INSTANTIATE_TEST_SUITE_P(
    Files, SysctlRewrite,
    ::testing::Values(
        RewriteCase{"ReplacesExistingKey", true,
                    "# keep me\nnet.ipv4.ip_forward=0\nvm.swappiness = 10\n",
                    "# keep me\nnet.ipv4.ip_forward = 1\nvm.swappiness = 10\n"},
        RewriteCase{"CommentedKeyIsNotTheKey", true,
                    "#net.ipv4.ip_forward=1\nkernel.panic = 3\n",
                    "#net.ipv4.ip_forward=1\nkernel.panic = 3\nnet.ipv4.ip_forward = 1\n"},
        RewriteCase{"EveryAssignmentGetsTheValue", false,
                    "net.ipv4.ip_forward = 1\n; note\n  net.ipv4.ip_forward=1\n",
                    "net.ipv4.ip_forward = 0\n; note\nnet.ipv4.ip_forward = 0\n"},
        RewriteCase{"AddsToTheTopSectionBeforeANamedOne", true,
                    "vm.swappiness = 10\n[other]\nnet.ipv4.ip_forward = 0\n",
                    "vm.swappiness = 10\nnet.ipv4.ip_forward = 1\n[other]\nnet.ipv4.ip_forward = 0\n"},
        RewriteCase{"EmptyFile", true, "", "net.ipv4.ip_forward = 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysctlConf, MissingFileFailsBeforeAnyCommand) {
  auto st = SetSystemIPForward(true, host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "can not find ip forward config");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SysctlConf, SysctlFailureGivesItsOutput) {
  write("net.ipv4.ip_forward = 0\n");
  // The scripted output ends in a newline but the expected error text does not: the trailing
  // newline has to be trimmed.
  runner_.script({255, "sysctl: permission denied on key \"net.ipv4.ip_forward\"\n"});
  auto st = SetSystemIPForward(true, host_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sysctl: permission denied on key \"net.ipv4.ip_forward\"");
}

}  // namespace
}  // namespace veyra::firewall
