/*
 * Tests the command-line parser on two sample programs. The free function parse builds a new
 * program for each call, captures both standard streams and returns the exit status, the bound
 * values and the printed text. Tree instead keeps its program and the bound variables together, so
 * a test can parse without printing and then query names, paths, usage and help. A last test
 * covers a faulty definition, which ends the process.
 */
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
  // Comparing whole structs means an option that writes to the wrong variable fails the test, even
  // if its own value is right.
  bool operator==(const Values&) const = default;
};

struct Outcome {
  // Empty after a successful parse, 0 after help, and the error's exit code after a usage error.
  std::optional<int> status;
  Values values;
  std::string out, err;
};

// A program shaped like the real ones: typed options at the top level,
// one subcommand with a required option and a positional, one without.
Outcome parse(std::vector<const char*> args) {
  Outcome r;
  // The options write through references into the result, which is declared before the program and
  // so outlives it.
  Values& v = r.values;
  Program program("Moves widgets", "widget");
  // Affects how an unknown word is reported: fly gives "A subcommand is required" here, while
  // Tree, which needs no subcommand, reports the word itself as unexpected.
  program.requireOneSubcommand();
  program.option("--label", v.label, "what to write on them").showDefault();
  // Both ends are included: 10 is accepted and 11 is refused with status 105.
  program.option("--count", v.count, "how many widgets").range(1, 10).showDefault();
  program.option("--offset", v.offset, "signed shift");
  program.option("--port", v.port, "where to send them").showDefault();
  // Left without showDefault, so the help test can check that its default of 3 is not printed.
  program.option("--size", v.size, "widget size").range(std::size_t{1}, std::size_t{100});
  program.flag("--verbose", v.verbose, "say more");
  auto go = program.subcommand("go", "move them");
  // Required only when go is given; the stay cases parse without it.
  go.option("--speed", v.speed, "metres per second").required();
  // A name without dashes makes this a positional: in "go --speed 3 north" it receives north.
  go.option("target", v.target, "where to");
  auto stay = program.subcommand("stay", "leave them");

  // The parser expects the program name in front, as in argv. The vector is a copy, so the
  // caller's list is not changed.
  args.insert(args.begin(), "widget");
  // Googletest allows one capture per stream at a time, so both are collected below before another
  // parse can begin.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = program.parse(static_cast<int>(args.size()), args.data());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  // The subcommand handles report on the latest parse, so they are read after it.
  v.go = go.parsed();
  v.stay = stay.parsed();
  return r;
}

// Starts from the defaults and applies the given change, so a table row names just the fields it
// expects to differ.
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
         // Needs more than 32 bits, so it shows that the option is read at its full 64-bit width.
         v.offset = -9000000000;
         // The largest 16-bit value; 65536 in a later row fails as a conversion error, status 104,
         // not as a range error.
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
    // The bound values are compared only after success, since a failed parse may already have
    // stored some of them.
    if (!c.status) {
      EXPECT_EQ(r.values, c.values) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      // The hint is part of the expected text, so anything extra on standard error fails the case.
      EXPECT_EQ(r.err, c.message + "\nRun with --help for more information.\n") << c.name;
    }
  }
}

TEST(Program, HelpShowsOptionsWithTheirDefaultsAndEndsWithStatusZero) {
  auto top = parse({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_NE(top.out.find("Moves widgets\nUsage: widget [OPTIONS] SUBCOMMAND\n"), std::string::npos) << top.out;
  // The description begins in column 31. This option's text is too long to fit before it, so the
  // description moves to the next line, while the short name go below shares a line with its own.
  EXPECT_NE(top.out.find("--count INT:INT in [1 - 10]=5\n                              how many widgets\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("--label TEXT=plain"), std::string::npos) << top.out;
  // The line break right after the range shows that no default is printed.
  EXPECT_NE(top.out.find("--size UINT:UINT in [1 - 100]\n"), std::string::npos) << top.out;
  EXPECT_NE(top.out.find("  go                          move them\n"), std::string::npos) << top.out;

  // Help takes precedence over the missing --speed, which would otherwise end with status 106.
  auto go = parse({"go", "--help"});
  EXPECT_EQ(go.status, 0);
  EXPECT_NE(go.out.find("--speed INT REQUIRED"), std::string::npos) << go.out;
  EXPECT_NE(go.out.find("metres per second"), std::string::npos) << go.out;
  // Options of the top level are not repeated in a subcommand's help.
  EXPECT_EQ(go.out.find("how many widgets"), std::string::npos) << go.out;
}

// A tree shaped like the daemon's: at most one subcommand, one hidden, one
// with subcommands of its own, options answered by the caller.
struct Tree {
  // The program holds references to the vectors below, and a callback holds the address of this
  // object, so a Tree must stay where it was built; a copy would still write into the first one.
  Program program{"Keeps widgets", "widget"};
  std::vector<std::string> tags;
  std::vector<std::string> called;
  std::vector<std::string> extra;
  std::optional<Command> shelf, hidden, deep;

  Tree() {
    program.helpFlag("-h,--help", "help for this command");
    program.allowAtMostOneSubcommand();
    shelf = program.subcommand("shelf", "store them");
    shelf->footer("Shelves are numbered.");
    // Splits each word at commas, and a repeated option appends: "a,b" and later "c" give three
    // tags.
    shelf->option("--tags", tags, "labels").delimiter(',');
    shelf->optionCalling("--name", [this](const std::string& v) { called.push_back(v); }, "shelf name");
    // Bound to a vector, this positional collects several words, and hiding it removes it from the
    // help but not from parsing.
    shelf->option("extra", extra, "").hide();
    deep = shelf->subcommand("deep", "at the back");
    hidden = program.subcommand("secret", "not for people");
    // Hiding affects listings and help; the subcommand can still be found by name.
    hidden->hide();
  }

  Program::Outcome parse(std::vector<const char*> args) {
    args.insert(args.begin(), "widget");
    return program.parseOnly(static_cast<int>(args.size()), args.data());
  }
};

TEST(ProgramTree, ParseOnlyReportsWithoutPrinting) {
  using Kind = Program::Outcome::Kind;
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Kind kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing given", {}, Kind::kParsed, ""},
      {"help", {"shelf", "--help"}, Kind::kHelpAsked, ""},
      {"unknown option", {"--bogus"}, Kind::kUsageError, "The following argument was not expected: --bogus"},
      {"unknown subcommand", {"fly"}, Kind::kUsageError, "The following argument was not expected: fly"},
  };
  // A new tree for each case keeps the results of one parse out of the next.
  for (const auto& c : cases) {
    Tree tree;
    // The captures are there to prove silence: parseOnly hands help requests and errors to the
    // caller instead of printing them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto outcome = tree.parse(c.args);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

TEST(ProgramTree, ListsOptionsIntoVectorsAndCallbacks) {
  Tree tree;
  // A list option takes the words after it, so the positionals come first.
  ASSERT_EQ(tree.parse({"shelf", "x", "y", "--tags", "a,b", "--name", "n1", "--tags", "c"}).kind,
            Program::Outcome::Kind::kParsed);
  // The two uses of --tags are separated by --name and still fill one list, in the order given.
  EXPECT_EQ(tree.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tree.called, (std::vector<std::string>{"n1"}));
  EXPECT_EQ(tree.extra, (std::vector<std::string>{"x", "y"}));
  auto given = tree.program.givenSubcommands();
  ASSERT_EQ(given.size(), 1u);
  // The path includes the program name, although the lookup returns just the subcommand.
  EXPECT_EQ(given[0].path(), "widget shelf");
  EXPECT_TRUE(tree.shelf->parsed());
  EXPECT_FALSE(tree.hidden->parsed());
}

TEST(ProgramTree, WalksNamesPathsHelpAndUsage) {
  Tree tree;
  // Two subcommands are left out for different reasons: secret is hidden, and deep belongs to
  // shelf rather than to the top level.
  EXPECT_EQ(tree.program.listedSubcommandNames(), (std::vector<std::string>{"shelf"}));
  EXPECT_EQ(tree.deep->path(), "widget shelf deep");
  EXPECT_EQ(tree.program.findSubcommand("secret")->path(), "widget secret");
  EXPECT_FALSE(tree.program.findSubcommand("deep"));  // only direct subcommands
  // A hidden positional still shows as "[...]" in the usage line.
  EXPECT_EQ(tree.shelf->usage(), "Usage: widget shelf [OPTIONS] [...] [SUBCOMMAND]\n");

  // Must be read before any parse on this tree, because a parse that selects a subcommand changes
  // which help the top level returns.
  auto top = tree.program.help();
  EXPECT_NE(top.find("Keeps widgets\nUsage: widget [OPTIONS] [SUBCOMMAND]\n"), std::string::npos) << top;
  EXPECT_NE(top.find("  -h,--help                   help for this command\n"), std::string::npos) << top;
  EXPECT_EQ(top.find("secret"), std::string::npos) << top;

  auto shelf = tree.shelf->help();
  EXPECT_NE(shelf.find("Usage: widget shelf [OPTIONS]"), std::string::npos) << shelf;
  EXPECT_NE(shelf.find("--tags TEXT ..."), std::string::npos) << shelf;
  EXPECT_NE(shelf.find("Shelves are numbered."), std::string::npos) << shelf;
  EXPECT_EQ(shelf.find("extra"), std::string::npos) << shelf;

  // After a parse, the top level's help is that of the subcommand given.
  ASSERT_EQ(tree.parse({"shelf", "deep"}).kind, Program::Outcome::Kind::kParsed);
  EXPECT_NE(tree.program.help().find("Usage: widget shelf deep"), std::string::npos) << tree.program.help();
}

// EXPECT_DEATH runs the block in a child process, so the test run itself survives. The two options
// share a name but not a variable, and the expected text is matched against the child's standard
// error.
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
