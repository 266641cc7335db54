#include "cli/commands.hpp"

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <iostream>
#include <string>

#include "cli/flags.hpp"
#include "cli/install.hpp"
#include "cli/repair.hpp"
#include "cli/status.hpp"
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

util::Status openExistingDatabase() { return store::Init(/*create=*/false); }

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

}  // namespace

int Execute(int argc, char** argv) {
  // Chosen once, before anything could change /var/run or TMPDIR, so the
  // service and its tunnel process agree on where the pid file is.
  wg::registerPidFilePath();

  CLI::App root("A safe network creator", "veyra");
  root.set_help_flag("-h,--help", "help for this command");
  root.require_subcommand(0, 1);

  std::map<CLI::App*, Steps> steps;

  auto* version = root.add_subcommand("version", "show app version");
  steps[version] = {openExistingDatabase, [] {
                      std::cout << "version: " << store::CServer().snapshot().Version << "\n";
                      return util::ok();
                    }};

  auto* status = root.add_subcommand("status", "tunnel status");
  status->footer("Show the tunnel status.");
  steps[status] = {openExistingDatabase, [] {
                     std::cout << ShowRuntime() << "\n";
                     return util::ok();
                   }};

  // The user-space tunnel process the service starts for itself; not for
  // people, so it is left out of the help listing.
  auto* ts = root.add_subcommand("ts", "veyra windows or darwin client tunnel service");
  ts->group("");
  steps[ts] = {openExistingDatabase, [] { return wg::TunnelService(); }};

  // install: flags land in a copy of the settings that the pre-step
  // completes and puts in place; one positional argument is tolerated and
  // ignored.
  auto* install = root.add_subcommand("install", "安装 veyra 服务");
  store::cServer installServer = store::CServer().snapshot();
  InstallFlags installFlags;
  std::vector<std::string> installArgs;
  addInstallFlags(*install, installServer, installFlags);
  install->add_option("args", installArgs)->group("");
  steps[install] = {[&]() -> util::Status {
                      if (installArgs.size() > 1)
                        return util::fail("accepts at most 1 arg(s), received " + std::to_string(installArgs.size()));
                      if (auto st = checkRoot(); !st) return st;
                      if (auto st = chooseServerSecurityCode(installServer, installFlags); !st) return st;
                      util::IpAddr tunnelIP;
                      auto st = parseFlags(installServer, tunnelIP, installFlags.servers,
                                           [] { return tunnel::GetDefaultIP(util::systemProcessRunner()); });
                      if (!st) return st;
                      store::CServer().modify([&](store::cServer& s) { s = installServer; });
                      tunnel::CWGConfig().modify([&](tunnel::cWGConfig& c) { c.TunnelIP = tunnelIP; });
                      return util::ok();
                    },
                    [] {
                      if (auto st = Install(); !st) return st;
                      std::cout << installReport();
                      return util::ok();
                    }};

  // repair: this server's replicated state rebuilt from a healthy server
  // after its configuration log diverged; the service must be stopped.
  auto* repair = root.add_subcommand("repair", "从健康的服务器重建本机配置（先停止服务）");
  std::string repairFrom;
  repair->add_option("--from", repairFrom, "健康服务器的集群地址")->required();
  steps[repair] = {[] {
                     if (auto st = checkRoot(); !st) return st;
                     return openExistingDatabase();
                   },
                   [&] { return Repair(repairFrom); }};

  auto* remove = root.add_subcommand("remove", "卸载 veyra 服务");
  steps[remove] = {checkRoot, [] {
                     std::cout << Remove() << "\n";
                     return util::ok();
                   }};

  auto* help = root.add_subcommand("help", "Help about any command");
  std::string helpTopic;
  help->add_option("command", helpTopic, "command to describe");

  auto* completion = root.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  completion->require_subcommand(1);
  auto* bash = completion->add_subcommand("bash", "Generate the autocompletion script for bash");

  CLI::App* failedCommand = &root;
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    CLI::App* shown = &root;
    for (auto* sub : root.get_subcommands()) shown = sub;
    std::cout << helpOf(shown);
    return 0;
  } catch (const CLI::ParseError& e) {
    for (auto* sub : root.get_subcommands()) failedCommand = sub;
    std::cerr << "Error: " << e.what() << "\n" << helpOf(failedCommand);
    return 1;
  }

  if (help->parsed()) {
    CLI::App* shown = &root;
    if (!helpTopic.empty()) {
      try {
        shown = root.get_subcommand(helpTopic);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "Unknown help topic \"" << helpTopic << "\"\n";
        shown = &root;
      }
    }
    std::cout << helpOf(shown);
    return 0;
  }
  if (bash->parsed()) {
    std::cout << bashCompletion(root);
    return 0;
  }

  for (auto& [command, commandSteps] : steps) {
    if (!command->parsed()) continue;
    util::Status st = commandSteps.pre ? commandSteps.pre() : util::ok();
    if (st) st = commandSteps.main();
    if (!st) {
      std::cerr << "Error: " << st.error().message() << "\n" << usageOf(command);
      return 1;
    }
    return 0;
  }

  // No subcommand: this process is the service.
  util::Status st = store::Init(/*create=*/true);
  if (!st) st = util::failWrap("init db :", st.error());
  if (st) st = daemon::Run(initsys::ServiceDefinition{});
  if (!st) {
    std::cerr << "Error: " << st.error().message() << "\n" << usageOf(&root);
    return 1;
  }
  return 0;
}

}  // namespace veyra::cli
