#include "cli/commands.hpp"

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/flags.hpp"
#include "cli/install.hpp"
#include "cli/repair.hpp"
#include "cli/status.hpp"
#include "cmdline/command_line.hpp"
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

std::string bashCompletion(const cmdline::Command& root) {
  std::string words;
  for (const auto& name : root.listedSubcommandNames()) {
    if (!words.empty()) words += ' ';
    words += name;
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

// The tree of commands with the values its options fill. Built in place and
// never moved: the steps refer to the members.
struct CommandTree {
  explicit CommandTree(daemon::ProcessRecords& records);

  daemon::ProcessRecords& records;

  cmdline::Program root{"A safe network creator", "veyra"};
  std::vector<std::pair<cmdline::Command, Steps>> steps;

  // install: flags land in a copy of the settings that the pre-step
  // completes and puts in place; one positional argument is tolerated and
  // ignored.
  store::cServer installServer = records.server.snapshot();
  InstallFlags installFlags;
  std::vector<std::string> installArgs;

  std::string repairFrom;
  std::string tsTunnelName;

  std::optional<cmdline::Command> help;
  std::string helpTopic;
  std::optional<cmdline::Command> completionBash;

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
  root.helpFlag("-h,--help", "help for this command");
  root.allowAtMostOneSubcommand();
  addStatusCommands();
  addInstall();
  addRepairAndRemove();
  addHelpAndCompletion();
}

void CommandTree::addStatusCommands() {
  auto version = root.subcommand("version", "show app version");
  steps.push_back({version, {openExistingDatabase(), [this] {
                               std::cout << "version: " << records.server.snapshot().Version << "\n";
                               return util::ok();
                             }}});

  auto status = root.subcommand("status", "tunnel status");
  status.footer("Show the tunnel status.");
  steps.push_back({status, {openExistingDatabase(), [this] {
                              std::cout << ShowRuntime(records.tunnel, records.server) << "\n";
                              return util::ok();
                            }}});

  // The user-space tunnel process the service starts for itself; not for
  // people, so it is left out of the help listing.
  auto ts = root.subcommand("ts", "veyra windows or darwin client tunnel service");
  ts.hide();
  ts.option("name", tsTunnelName, "the TUN device handed over on descriptor 3").required();
  steps.push_back({ts, {openExistingDatabase(), [this] { return wg::TunnelService(tsTunnelName); }}});
}

void CommandTree::addInstall() {
  auto install = root.subcommand("install", "安装 veyra 服务");
  addInstallFlags(install, installServer, installFlags);
  install.option("args", installArgs, "").hide();
  steps.push_back({install, {[this]() -> util::Status {
                              if (installArgs.size() > 1) {
                                return util::fail("accepts at most 1 arg(s), received " +
                                                  std::to_string(installArgs.size()));
                              }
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
                            }}});
}

void CommandTree::addRepairAndRemove() {
  // repair: this server's replicated state rebuilt from a healthy server
  // after its configuration log diverged; the service must be stopped.
  auto repair = root.subcommand("repair", "从健康的服务器重建本机配置（先停止服务）");
  repair.option("--from", repairFrom, "健康服务器的集群地址").required();
  steps.push_back({repair, {[this] {
                              if (auto st = checkRoot(); !st) return st;
                              return openDatabase(records, /*create=*/false);
                            },
                            [this] { return Repair(*records.database, records.server, repairFrom); }}});

  auto remove = root.subcommand("remove", "卸载 veyra 服务");
  steps.push_back({remove, {checkRoot, [] {
                              std::cout << Remove() << "\n";
                              return util::ok();
                            }}});
}

void CommandTree::addHelpAndCompletion() {
  help = root.subcommand("help", "Help about any command");
  help->option("command", helpTopic, "command to describe");

  auto completion = root.subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion.requireOneSubcommand();
  completionBash = completion.subcommand("bash", "Generate the autocompletion script for bash");
}

// The command named on the line below the root, or the root; its help
// goes on to a subcommand named below it.
cmdline::Command namedCommand(const cmdline::Command& root) {
  cmdline::Command named = root;
  for (const auto& sub : root.givenSubcommands()) named = sub;
  return named;
}

// Parses the line: an exit status when parsing alone answered it (a help
// flag, a usage error), nothing when a command or the service is to run.
std::optional<int> parseLine(CommandTree& tree, int argc, char** argv) {
  auto outcome = tree.root.parseOnly(argc, argv);
  switch (outcome.kind) {
    case cmdline::Program::Outcome::Kind::kParsed:
      return std::nullopt;
    case cmdline::Program::Outcome::Kind::kHelpAsked:
      std::cout << namedCommand(tree.root).help();
      return 0;
    case cmdline::Program::Outcome::Kind::kUsageError:
      std::cerr << "Error: " << outcome.error << "\n" << namedCommand(tree.root).help();
      return 1;
  }
  return std::nullopt;
}

// "veyra help [command]" and "veyra completion bash", which only print.
std::optional<int> answerInformational(CommandTree& tree) {
  if (tree.help->parsed()) {
    cmdline::Command shown = tree.root;
    if (!tree.helpTopic.empty()) {
      if (auto topic = tree.root.findSubcommand(tree.helpTopic)) {
        shown = *topic;
      } else {
        std::cerr << "Unknown help topic \"" << tree.helpTopic << "\"\n";
      }
    }
    std::cout << shown.help();
    return 0;
  }
  if (tree.completionBash->parsed()) {
    std::cout << bashCompletion(tree.root);
    return 0;
  }
  return std::nullopt;
}

// A failure while running: its message and the usage line of `command`.
int reportFailure(const util::Status& st, const cmdline::Command& command) {
  if (st) return 0;
  std::cerr << "Error: " << st.error().message() << "\n" << command.usage();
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
    if (command.parsed()) return reportFailure(runSteps(commandSteps), command);
  }
  return reportFailure(runService(records), tree.root);
}

}  // namespace veyra::cli
