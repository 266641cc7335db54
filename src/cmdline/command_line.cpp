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

Command Command::subcommand(const std::string& name, const std::string& description) {
  return Command(defined([&] { return app_->add_subcommand(name, description); }));
}

void Command::requireOneSubcommand() { app_->require_subcommand(1); }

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

Option Command::flag(const std::string& name, bool& value, const std::string& help) {
  return Option(defined([&] { return app_->add_flag(name, value, help); }));
}

bool Command::parsed() const { return static_cast<bool>(*app_); }

Program::Program(const std::string& description, const std::string& name)
    : Command(nullptr), program_(std::make_unique<CLI::App>(description, name)) {
  app_ = program_.get();
}

Program::~Program() = default;

std::optional<int> Program::parse(int argc, const char* const* argv) {
  try {
    program_->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return program_->exit(e);
  }
  return std::nullopt;
}

}  // namespace veyra::cmdline
