/*
 * Runs small real programs through the system process runner and checks the exit status, the
 * merged output, the output cap and the timeout. A non-zero exit is still a result there; a
 * program that is missing or overruns its time gives an error. runChecked builds on a runner and
 * turns a non-zero exit into an error too, tested last with a runner that replays a scripted
 * result and records its calls.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>

#include "support/recording_process_runner.hpp"

namespace veyra::util {
namespace {

TEST(ProcessRunner, CapturesStdoutAndStderrTogether) {
  // `ls` of a present and a missing path writes to both streams.
  auto r = systemProcessRunner().run({"ls", "-d", "/", "/no/such/path"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitStatus, 0);
  EXPECT_NE(r->output.find("/\n"), std::string::npos);
  EXPECT_NE(r->output.find("/no/such/path"), std::string::npos);
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  // Each argument reaches echo as it stands, and echo joins them with blanks. A shell would have
  // expanded the first one and ended the command at the semicolon.
  auto r = systemProcessRunner().run({"echo", "$(id)", ";", "rm", "-rf", "/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "$(id) ; rm -rf /\n");
}

TEST(ProcessRunner, MissingProgramIsAnError) {
  auto r = systemProcessRunner().run({"no-such-program-veyra"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no-such-program-veyra"), std::string::npos);
}

TEST(ProcessRunner, TimeoutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto r = systemProcessRunner().run({"sleep", "30"}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out after 200 ms");
  // Waiting for the sleep to finish would take 30 seconds, so staying under 10 shows that run
  // returned early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessRunner, OutputBeyondTheCapIsDiscardedAndMarked) {
  struct Case {
    const char* name;
    std::string bytes;  // what the program prints
    std::size_t cap;
    std::string kept;
    bool truncated;
  };
  const std::string big(100'000, 'x');  // many pipe reads, well past a pipe's buffer
  const Case cases[] = {
      {"under the cap", "abc", 4, "abc", false},
      {"exactly the cap", "abcd", 4, "abcd", false},
      {"one byte over", "abcde", 4, "abcd", true},
      {"many reads over", big, 10, std::string(10, 'x'), true},
      {"nothing kept", "abc", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.maxOutputBytes = c.cap;
    auto r = systemProcessRunner().run({"printf", "%s", c.bytes}, options);
    ASSERT_TRUE(r);
    // The program ran to its end: the pipe was drained, not closed on it.
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_EQ(r->output.size(), c.kept.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 100,000 characters.
    EXPECT_TRUE(r->output == c.kept);
    EXPECT_EQ(r->outputTruncated, c.truncated);
  }
}

TEST(ProcessRunner, RunCheckedTurnsFailureIntoOutputText) {
  auto ok = runChecked(systemProcessRunner(), {"echo", "fine"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine\n");

  auto silent = runChecked(systemProcessRunner(), {"false"});
  ASSERT_FALSE(silent);
  // With no output to quote, the message falls back to the exit status, which is also the error
  // code.
  EXPECT_EQ(silent.error().message(), "exit status 1");
  EXPECT_EQ(silent.error().code(), 1);

  RecordingProcessRunner fake;
  fake.script({2, "ipset v7.17: Set cannot be created\n"});
  auto failed = runChecked(fake, {"ipset", "create", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ipset v7.17: Set cannot be created");
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{{"ipset", "create", "x"}}));
}

}  // namespace
}  // namespace veyra::util
