// The programs' command line (the daemon's command tree, the knock sender,
// the test client, the benchmark drivers): options, flags and subcommands
// bound to variables, with help and usage errors. It stands in front of
// CLI11 so that the parser's templates are compiled once, in
// command_line.cpp, rather than in every program; help texts, messages and
// exit statuses are CLI11's own.
//
//   cmdline::Program program("Sends one knock", "veyra-knock");
//   program.option("--port", port, "port to open").required();
//   if (auto status = program.parse(argc, argv)) return *status;
//
// Handles (Command, Option) point into their Program and are valid as
// long as it lives. Not thread-safe; define and parse from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace veyra::cmdline {

// An option just defined, to refine. Each call returns the same handle.
class Option {
 public:
  explicit Option(CLI::Option* option) : option_(option) {}

  // Absent from the command line is a usage error.
  Option& required();
  // Help shows the bound variable's value at the time of this call as the
  // option's default; call it before parsing.
  Option& showDefault();
  // A value outside [lo, hi] is a usage error. The bounds' type is the one
  // the text is read as for the check, and help names it ("INT in [1 -
  // 254]" for int bounds, "UINT in [...]" for std::size_t ones).
  Option& range(int lo, int hi);
  Option& range(std::size_t lo, std::size_t hi);
  // For a list: one argument may carry several values split at `separator`.
  Option& delimiter(char separator);
  // Left out of the help.
  Option& hide();

 private:
  CLI::Option* option_;
};

// A program's top level or one of its subcommands. Names beginning with
// "--" are options; others are positional arguments, taken in the order
// they were defined. The help text of an option is shown by --help.
//
// A name given twice, or a malformed name, is a bug in the program: it
// ends the program with the parser's message instead of returning.
class Command {
 public:
  explicit Command(CLI::App* app) : app_(app) {}

  Command subcommand(const std::string& name, const std::string& description);
  // Exactly one subcommand must be given; none, or an unknown one, is a
  // usage error.
  void requireOneSubcommand();
  // None or one subcommand; a second word is a usage error.
  void allowAtMostOneSubcommand();
  // Left out of the help listing of its parent (a command not for people).
  void hide();
  // Text printed at the end of this command's help.
  void footer(const std::string& text);

  // The value is stored in `value` when given; otherwise `value` keeps
  // what it held (the default). Text that does not convert to the type
  // (a letter for a number, 70000 for a std::uint16_t) is a usage error.
  Option option(const std::string& name, std::string& value, const std::string& help);
  Option option(const std::string& name, int& value, const std::string& help);
  Option option(const std::string& name, std::int64_t& value, const std::string& help);
  Option option(const std::string& name, std::uint16_t& value, const std::string& help);
  Option option(const std::string& name, std::size_t& value, const std::string& help);
  // Each value given is appended.
  Option option(const std::string& name, std::vector<std::string>& values, const std::string& help);
  // `onValue` is called with the text when the option is given (after
  // parsing, in the parser's order).
  Option optionCalling(const std::string& name, std::function<void(const std::string&)> onValue,
                       const std::string& help);
  // `value` becomes true when the flag is given.
  Option flag(const std::string& name, bool& value, const std::string& help);

  // After parsing: whether this command was given on the command line
  // (always true for the top level of a successful parse).
  bool parsed() const;
  // After parsing: the subcommands given directly below this command, in
  // the order given.
  std::vector<Command> givenSubcommands() const;

  // The subcommand named `name` (or one of its aliases), if defined.
  std::optional<Command> findSubcommand(const std::string& name) const;
  // The names of the subcommands shown in the help, in definition order.
  std::vector<std::string> listedSubcommandNames() const;

  // The words a person types to reach this command ("veyra install").
  std::string path() const;
  // The whole help, its usage line naming the full path; when a
  // subcommand was given on the command line, the help of that one.
  std::string help() const;
  // Only the usage line ("Usage: veyra install [OPTIONS] [...]\n").
  std::string usage() const;

 protected:
  CLI::App* app_;
};

// The top level: owns the whole definition and parses argv.
class Program : public Command {
 public:
  // `description` heads the help; `name` is the program's name in it.
  Program(const std::string& description, const std::string& name);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Parses argv into the bound variables. Empty when the program should
  // go on. Otherwise the program should exit with the status given: 0
  // after --help printed the help to standard output; after a usage error
  // the message and a pointer to --help went to standard error and the
  // status is the parser's number for the kind of error (104 a value that
  // does not convert, 105 out of range, 106 a required option or
  // subcommand missing, 109 an unexpected argument, ...).
  std::optional<int> parse(int argc, const char* const* argv);

  // For a program that answers help and usage errors itself: parses argv
  // into the bound variables and prints nothing.
  struct Outcome {
    enum class Kind { kParsed, kHelpAsked, kUsageError };
    Kind kind = Kind::kParsed;
    std::string error;  // the parser's message, for kUsageError
  };
  Outcome parseOnly(int argc, const char* const* argv);

  // Replaces the help flag ("-h,--help" by default) and its text; call it
  // before defining subcommands, which take the flag over.
  void helpFlag(const std::string& names, const std::string& help);

 private:
  std::unique_ptr<CLI::App> program_;
};

}  // namespace veyra::cmdline
