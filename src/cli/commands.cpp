#include "cli/commands.hpp"

#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "cli/install.hpp"
#include "cli/repair.hpp"
#include "cli/status.hpp"
#include "daemon/process_records.hpp"
#include "daemon/service.hpp"
#include "initsys/definition.hpp"
#include "store/init.hpp"
#include "store/server_config.hpp"
#include "tunnel/routes.hpp"
#include "tunnel/wg_config.hpp"
#include "util/process.hpp"
#include "util/error.hpp"
#include "wg/tunnel_service.hpp"

namespace veyra::cli {
namespace {

using Step = std::function<util::Status()>;

// A command's pre-step (an error stops it) and main step.
struct Steps {
  Step pre;
  Step main;
};

// Opens (or, for the service, creates) the process's database into
// `records`.
util::Status openDatabase(daemon::ProcessRecords& records, bool create) {
  auto opened = store::Init(create, records.stored);
  if (!opened) return util::fail(opened.error());
  records.database = std::move(*opened);
  return util::ok();
}

std::string bashCompletion(const CLI::App& root) {
  std::string words;
  for (const auto* sub : root.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    if (!words.empty()) words += ' ';
    words += sub->get_name();
  }
  return "# bash completion for veyra\n"
         "_veyra() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -F _veyra veyra\n";
}

// "veyra install": the words a person types to reach `app`.
std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return path;
}

// The command's whole help, its usage line naming the full command.
std::string helpOf(const CLI::App* app) {
  const CLI::App* parent = app->get_parent();
  return app->help(parent == nullptr ? "" : commandPath(parent));
}

// Only the usage line ("Usage: veyra install [OPTIONS] [...]"): what follows
// the message of a command that failed while running.
std::string usageOf(const CLI::App* app) {
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter())) {
    return formatter->make_usage(app, commandPath(app));
  }
  return "Usage: " + commandPath(app) + "\n";
}

// The tree of commands with the values its options fill. Built in place and
// never moved: the steps refer to the members.
struct CommandTree {
  explicit CommandTree(daemon::ProcessRecords& records);

  daemon::ProcessRecords& records;

  CLI::App root{"A safe network creator", "veyra"};
  std::map<CLI::App*, Steps> steps;

  // install: flags land in a copy of the settings that the pre-step
  // completes and puts in place; one positional argument is tolerated and
  // ignored.
  store::cServer installServer = records.server.snapshot();
  InstallFlags installFlags;
  std::vector<std::string> installArgs;

  std::string repairFrom;
  std::string tsTunnelName;

  CLI::App* help = nullptr;
  std::string helpTopic;
  CLI::App* completionBash = nullptr;

 private:
  void addStatusCommands();
  void addInstall();
  void addRepairAndRemove();
  void addHelpAndCompletion();
  // The pre-step of the commands that read the stored records.
  Step openExistingDatabase() {
    return [this] { return openDatabase(records, /*create=*/false); };
  }
};

CommandTree::CommandTree(daemon::ProcessRecords& processRecords) : records(processRecords) {
  root.set_help_flag("-h,--help", "help for this command");
  root.require_subcommand(0, 1);
  addStatusCommands();
  addInstall();
  addRepairAndRemove();
  addHelpAndCompletion();
}

void CommandTree::addStatusCommands() {
  auto* version = root.add_subcommand("version", "show app version");
  steps[version] = {openExistingDatabase(), [this] {
                      std::cout << "version: " << records.server.snapshot().Version << "\n";
                      return util::ok();
                    }};

  auto* status = root.add_subcommand("status", "tunnel status");
  status->footer("Show the tunnel status.");
  steps[status] = {openExistingDatabase(), [this] {
                     std::cout << ShowRuntime(records.tunnel, records.server) << "\n";
                     return util::ok();
                   }};

  // The user-space tunnel process the service starts for itself; not for
  // people, so it is left out of the help listing.
  auto* ts = root.add_subcommand("ts", "veyra windows or darwin client tunnel service");
  ts->group("");
  ts->add_option("name", tsTunnelName, "the TUN device handed over on descriptor 3")->required();
  steps[ts] = {openExistingDatabase(), [this] { return wg::TunnelService(tsTunnelName); }};
}

void CommandTree::addInstall() {
  auto* install = root.add_subcommand("install", "安装 veyra 服务");
  addInstallFlags(*install, installServer, installFlags);
  install->add_option("args", installArgs)->group("");
  steps[install] = {[this]() -> util::Status {
                      if (installArgs.size() > 1)
                        return util::fail("accepts at most 1 arg(s), received " + std::to_string(installArgs.size()));
                      if (auto st = checkRoot(); !st) return st;
                      if (auto st = chooseServerSecurityCode(installServer, installFlags); !st) return st;
                      util::IpAddr tunnelIP;
                      auto st = parseFlags(installServer, tunnelIP, installFlags.servers,
                                           [] { return tunnel::GetDefaultIP(util::systemProcessRunner()); });
                      if (!st) return st;
                      records.server.modify([&](store::cServer& s) { s = installServer; });
                      records.wgConfig.modify([&](tunnel::cWGConfig& c) { c.TunnelIP = tunnelIP; });
                      return util::ok();
                    },
                    [this] {
                      if (auto st = Install(records.stored); !st) return st;
                      std::cout << installReport(records.server.snapshot());
                      return util::ok();
                    }};
}

void CommandTree::addRepairAndRemove() {
  // repair: this server's replicated state rebuilt from a healthy server
  // after its configuration log diverged; the service must be stopped.
  auto* repair = root.add_subcommand("repair", "从健康的服务器重建本机配置（先停止服务）");
  repair->add_option("--from", repairFrom, "健康服务器的集群地址")->required();
  steps[repair] = {[this] {
                     if (auto st = checkRoot(); !st) return st;
                     return openDatabase(records, /*create=*/false);
                   },
                   [this] { return Repair(*records.database, records.server, repairFrom); }};

  auto* remove = root.add_subcommand("remove", "卸载 veyra 服务");
  steps[remove] = {checkRoot, [] {
                     std::cout << Remove() << "\n";
                     return util::ok();
                   }};
}

void CommandTree::addHelpAndCompletion() {
  help = root.add_subcommand("help", "Help about any command");
  help->add_option("command", helpTopic, "command to describe");

  auto* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->require_subcommand(1);
  completionBash = completion->add_subcommand("bash", "Generate the autocompletion script for bash");
}

// The deepest command named on the line, or the root.
CLI::App* namedCommand(CLI::App& root) {
  CLI::App* named = &root;
  for (auto* sub : root.get_subcommands()) named = sub;
  return named;
}

// Parses the line: an exit status when parsing alone answered it (a help
// flag, a usage error), nothing when a command or the service is to run.
std::optional<int> parseLine(CommandTree& tree, int argc, char** argv) {
  try {
    tree.root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << helpOf(namedCommand(tree.root));
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << helpOf(namedCommand(tree.root));
    return 1;
  }
  return std::nullopt;
}

// "veyra help [command]" and "veyra completion bash", which only print.
std::optional<int> answerInformational(CommandTree& tree) {
  if (tree.help->parsed()) {
    CLI::App* shown = &tree.root;
    if (!tree.helpTopic.empty()) {
      try {
        shown = tree.root.get_subcommand(tree.helpTopic);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "Unknown help topic \"" << tree.helpTopic << "\"\n";
        shown = &tree.root;
      }
    }
    std::cout << helpOf(shown);
    return 0;
  }
  if (tree.completionBash->parsed()) {
    std::cout << bashCompletion(tree.root);
    return 0;
  }
  return std::nullopt;
}

// A failure while running: its message and the usage line of `command`.
int reportFailure(const util::Status& st, const CLI::App* command) {
  if (st) return 0;
  std::cerr << "Error: " << st.error().message() << "\n" << usageOf(command);
  return 1;
}

// The chosen command's pre-step, then (when it passed) its main step.
util::Status runSteps(const Steps& commandSteps) {
  util::Status st = commandSteps.pre ? commandSteps.pre() : util::ok();
  if (st) st = commandSteps.main();
  return st;
}

// No subcommand: this process is the service.
util::Status runService(daemon::ProcessRecords& records) {
  util::Status st = openDatabase(records, /*create=*/true);
  if (!st) return util::failWrap("init db :", st.error());
  return daemon::Run(initsys::ServiceDefinition{}, records);
}

}  // namespace

int Execute(int argc, char** argv, daemon::ProcessRecords& records) {
  // Chosen once, before anything could change /var/run or TMPDIR, so the
  // service and its tunnel process agree on where the pid file is.
  wg::registerPidFilePath();

  CommandTree tree(records);
  if (auto answered = parseLine(tree, argc, argv)) return *answered;
  if (auto answered = answerInformational(tree)) return *answered;

  for (auto& [command, commandSteps] : tree.steps) {
    if (command->parsed()) return reportFailure(runSteps(commandSteps), command);
  }
  return reportFailure(runService(records), &tree.root);
}

}  // namespace veyra::cli
