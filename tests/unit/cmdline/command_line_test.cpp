#include "cmdline/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veyra::cmdline {
namespace {

// Every variable a small program binds, with its default.
struct Values {
  std::string label = "plain";
  int count = 5;
  std::int64_t offset = -1;
  std::uint16_t port = 51919;
  std::size_t size = 3;
  bool verbose = false;
  int speed = 0;
  std::string target;
  bool go = false;
  bool stay = false;
  bool operator==(const Values&) const = default;
};

struct Outcome {
  std::optional<int> status;
  Values values;
  std::string out, err;
};

// A program shaped like the real ones: typed options at the top level,
// one subcommand with a required option and a positional, one without.
Outcome parse(std::vector<const char*> args) {
  Outcome r;
  Values& v = r.values;
  Program program("Moves widgets", "widget");
  program.requireOneSubcommand();
  program.option("--label", v.label, "what to write on them").showDefault();
  program.option("--count", v.count, "how many widgets").range(1, 10).showDefault();
  program.option("--offset", v.offset, "signed shift");
  program.option("--port", v.port, "where to send them").showDefault();
  program.option("--size", v.size, "widget size").range(std::size_t{1}, std::size_t{100});
  program.flag("--verbose", v.verbose, "say more");
  auto go = program.subcommand("go", "move them");
  go.option("--speed", v.speed, "metres per second").required();
  go.option("target", v.target, "where to");
  auto stay = program.subcommand("stay", "leave them");

  args.insert(args.begin(), "widget");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = program.parse(static_cast<int>(args.size()), args.data());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  v.go = go.parsed();
  v.stay = stay.parsed();
  return r;
}

Values with(auto change) {
  Values v;
  change(v);
  return v;
}

TEST(Program, ParsesOrReportsUsageErrors) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::optional<int> status;  // empty: the program goes on
    Values values;              // checked when it goes on
    std::string message;        // on standard error, for a usage error
  };
  const std::vector<Case> cases = {
      {"absent options keep their defaults", {"stay"}, {}, with([](Values& v) { v.stay = true; }), ""},
      {"every type given",
       {"--label", "two words", "--count", "10", "--offset", "-9000000000", "--port", "65535", "--size", "100",
        "--verbose", "stay"},
       {},
       with([](Values& v) {
         v.label = "two words";
         v.count = 10;
         v.offset = -9000000000;
         v.port = 65535;
         v.size = 100;
         v.verbose = true;
         v.stay = true;
       }),
       ""},
      {"subcommand with its option and positional", {"go", "--speed", "3", "north"}, {},
       with([](Values& v) {
         v.speed = 3;
         v.target = "north";
         v.go = true;
       }),
       ""},
      {"required option missing", {"go", "north"}, 106, {}, "--speed is required"},
      {"int above its range", {"--count", "11", "stay"}, 105, {}, "--count: Value 11 not in range 1 to 10"},
      {"size below its range", {"--size", "0", "stay"}, 105, {}, "--size: Value 0 not in range 1 to 100"},
      {"port too large for 16 bits", {"--port", "65536", "stay"}, 104, {}, "Could not convert: --port = 65536"},
      {"not a number", {"--offset", "x", "stay"}, 104, {}, "Could not convert: --offset = x"},
      {"unknown option", {"stay", "--bogus"}, 109, {}, "The following argument was not expected: --bogus"},
      {"no subcommand", {"--verbose"}, 106, {}, "A subcommand is required"},
      {"unknown subcommand", {"fly"}, 106, {}, "A subcommand is required"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (!c.status) {
      EXPECT_EQ(r.values, c.values) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err, c.message + "\nRun with --help for more information.\n") << c.name;
    }
  }
}

TEST(Program, HelpShowsOptionsWithTheirDefaultsAndEndsWithStatusZero) {
  auto top = parse({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("Moves widgets\nUsage: widget [OPTIONS] SUBCOMMAND\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("--count INT:INT in [1 - 10]=5\n                              how many widgets\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("--label TEXT=plain"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("--size UINT:UINT in [1 - 100]\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("  go                          move them\n"), std::string::npos) << top.out;

  auto go = parse({"go", "--help"});
  EXPECT_EQ(go.status, 0);
  EXPECT_NE(go.out.find("--speed INT REQUIRED"), std::string::npos) << go.out;
  EXPECT_NE(go.out.find("metres per second"), std::string::npos) << go.out;
  EXPECT_EQ(go.out.find("how many widgets"), std::string::npos) << go.out;
}

TEST(ProgramDeathTest, NameDefinedTwiceEndsTheProgram) {
  EXPECT_DEATH(
      {
        Program program("twice", "twice");
        int first = 0;
        int second = 0;
        program.option("--a", first, "first");
        program.option("--a", second, "second");
      },
      "bad command-line definition");
}

}  // namespace
}  // namespace veyra::cmdline
