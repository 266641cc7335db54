/*
 * Forwards calls on light handles to the CLI11 objects that hold the definitions and the parse
 * state. Program owns the root CLI::App, which owns its subcommands and options; Command and
 * Option carry only raw pointers into that tree. Adding an option, flag or subcommand goes through
 * defined(), which ends the process on a bad definition, while parse() and parseOnly() turn
 * CLI11's parse exceptions into return values. Definitions come first, then one of the parse
 * calls, and only then do parsed() and givenSubcommands() have something to report.
 */
#include "cmdline/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace veyra::cmdline {

namespace {

// A definition CLI11 refuses (a name given twice, a malformed name) is a
// bug in the program, found on its first run; end it with CLI11's reason
// rather than let CLI11's exception out of this module.
template <typename Define>
auto defined(Define define) {
  try {
    return define();
  } catch (const CLI::ConstructionError& e) {
    std::fprintf(stderr, "bad command-line definition: %s\n", e.what());
    std::abort();
  }
}

// CLI11 keeps a reference to `value` and writes to it during parsing, so the bound variable must
// outlive the parse.
template <typename T>
Option addOption(CLI::App* app, const std::string& name, T& value, const std::string& help) {
  return Option(defined([&] { return app->add_option(name, value, help); }));
}

}  // namespace

Option& Option::required() {
  option_->required();
  return *this;
}

Option& Option::showDefault() {
  option_->capture_default_str();
  return *this;
}

Option& Option::range(int lo, int hi) {
  option_->check(CLI::Range(lo, hi));
  return *this;
}

Option& Option::range(std::size_t lo, std::size_t hi) {
  option_->check(CLI::Range(lo, hi));
  return *this;
}

Option& Option::delimiter(char separator) {
  option_->delimiter(separator);
  return *this;
}

Option& Option::hide() {
  // CLI11 leaves an option whose group name is empty out of the help but still accepts it on the
  // command line.
  option_->group("");
  return *this;
}

Command Command::subcommand(const std::string& name, const std::string& description) {
  return Command(defined([&] { return app_->add_subcommand(name, description); }));
}

void Command::requireOneSubcommand() { app_->require_subcommand(1); }

void Command::allowAtMostOneSubcommand() { app_->require_subcommand(0, 1); }

void Command::hide() { app_->group(""); }

void Command::footer(const std::string& text) { app_->footer(text); }

Option Command::option(const std::string& name, std::string& value, const std::string& help) {
  return addOption(app_, name, value, help);
}

Option Command::option(const std::string& name, int& value, const std::string& help) {
  return addOption(app_, name, value, help);
}

Option Command::option(const std::string& name, std::int64_t& value, const std::string& help) {
  return addOption(app_, name, value, help);
}

Option Command::option(const std::string& name, std::uint16_t& value, const std::string& help) {
  return addOption(app_, name, value, help);
}

Option Command::option(const std::string& name, std::size_t& value, const std::string& help) {
  return addOption(app_, name, value, help);
}

Option Command::option(const std::string& name, std::vector<std::string>& values, const std::string& help) {
  return addOption(app_, name, values, help);
}

Option Command::optionCalling(const std::string& name, std::function<void(const std::string&)> onValue,
                              const std::string& help) {
  // Capturing by reference is fine here because defined() runs the lambda before returning; the
  // callback itself is moved into CLI11, which keeps it until parsing.
  return Option(defined([&] { return app_->add_option_function<std::string>(name, std::move(onValue), help); }));
}

Option Command::flag(const std::string& name, bool& value, const std::string& help) {
  return Option(defined([&] { return app_->add_flag(name, value, help); }));
}

bool Command::parsed() const { return static_cast<bool>(*app_); }

std::vector<Command> Command::givenSubcommands() const {
  std::vector<Command> given;
  // Without a filter, get_subcommands() returns the subcommands seen by the parse, so before
  // parsing the result is empty.
  for (CLI::App* sub : app_->get_subcommands()) given.emplace_back(sub);
  return given;
}

std::optional<Command> Command::findSubcommand(const std::string& name) const {
  // CLI11 reports an unknown name by throwing; that becomes an empty optional here.
  try {
    return Command(app_->get_subcommand(name));
  } catch (const CLI::OptionNotFound&) {
    return std::nullopt;
  }
}

std::vector<std::string> Command::listedSubcommandNames() const {
  std::vector<std::string> names;
  // The const reference selects the overload that filters the defined subcommands, not the parsed
  // ones. Those with an empty group name, as set by hide(), are dropped.
  const CLI::App& self = *app_;
  for (const CLI::App* sub : self.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::string Command::path() const {
  std::string path = app_->get_name();
  // Walks towards the root, putting each parent's name in front: "install" becomes "veyra
  // install". The top level yields just its own name.
  for (const CLI::App* up = app_->get_parent(); up != nullptr; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return path;
}

std::string Command::help() const {
  CLI::App* parent = app_->get_parent();
  // CLI11 appends this command's own name to the prefix it is given, so only the parent's path is
  // passed; passing path() would print the last word twice.
  return app_->help(parent == nullptr ? "" : Command(parent).path());
}

std::string Command::usage() const {
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app_->get_formatter())) {
    // Unlike help(), make_usage() prints the name as given, so it needs the full path. A formatter
    // not derived from CLI::Formatter gets the plain line below.
    return formatter->make_usage(app_, path());
  }
  return "Usage: " + path() + "\n";
}

// The base is constructed before program_ exists, so it starts with a null pointer and app_ is set
// in the body. No Command method may run before that.
Program::Program(const std::string& description, const std::string& name)
    : Command(nullptr), program_(std::make_unique<CLI::App>(description, name)) {
  app_ = program_.get();
}

// Defined here because destroying the unique_ptr needs the complete CLI::App, which the header
// only forward-declares.
Program::~Program() = default;

std::optional<int> Program::parse(int argc, const char* const* argv) {
  try {
    program_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help arrives as a ParseError too; exit() prints the fitting text and returns
    // its status, 0 for help.
    return program_->exit(e);
  }
  return std::nullopt;
}

Program::Outcome Program::parseOnly(int argc, const char* const* argv) {
  try {
    program_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so this handler must stay first or help would be
    // reported as a usage error.
    return {Outcome::Kind::kHelpAsked, ""};
  } catch (const CLI::ParseError& e) {
    return {Outcome::Kind::kUsageError, e.what()};
  }
  return {};
}

void Program::helpFlag(const std::string& names, const std::string& help) { program_->set_help_flag(names, help); }

}  // namespace veyra::cmdline
