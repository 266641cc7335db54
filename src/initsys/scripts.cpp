/*
 * Turns one ServiceDefinition into the text of a systemd unit, an Upstart job, an OpenRC script or
 * a SysV shell script. The two parsers supply the version numbers that decide which systemd and
 * Upstart settings are written. Nothing here touches files or runs commands: results depend on the
 * arguments alone, and the caller has to run the version tools and store the text. Optional
 * settings that are empty leave no line behind.
 */
#include "initsys/scripts.hpp"

#include <regex>
#include <sstream>

namespace veyra::initsys {
namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts a space before each argument, so the result can directly follow the executable: "run" and
// "a b" give ` "run" "a b"`, and no arguments give an empty string.
std::string quotedArguments(const ServiceDefinition& d) {
  std::string out;
  for (const auto& a : d.Arguments) out += " " + cmd(a);
  return out;
}

// Arrays compare element by element as numbers, so {1, 12, 1} is above {1, 4, 0} because 12 > 4.
// An equal version is not above.
bool versionAbove(const UpstartVersion& v, const UpstartVersion& than) { return v > than; }

}  // namespace

// The quotes are added even to an empty value, so an empty argument keeps its place on the command
// line. For example, say "hi" becomes "say \"hi\"".
std::string cmd(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// systemd splits a command line at spaces, so "/opt/my app" has to be written as "/opt/my\x20app"
// to stay one path. Characters other than the space pass unchanged.
std::string cmdEscape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ')
      out += "\\x20";
    else
      out += c;
  }
  return out;
}

std::optional<int> parseSystemdVersion(std::string_view output) {
  static const std::regex pattern("systemd ([0-9]+)");
  std::match_results<std::string_view::const_iterator> m;
  // Searches anywhere in the output, so what follows the number does not matter: "systemd 249
  // (249.11)" gives 249.
  if (!std::regex_search(output.begin(), output.end(), m, pattern)) return std::nullopt;
  try {
    return std::stoi(m[1].str());
  } catch (...) {
    return std::nullopt;  // too many digits to be a version
  }
}

// All three numbers must be present: "initctl (upstart 1.12.1)" gives {1, 12, 1}, while a version
// of two numbers gives nullopt, which upstartJob treats as recent.
std::optional<UpstartVersion> parseUpstartVersion(std::string_view output) {
  static const std::regex pattern(R"(initctl \(upstart (\d+).(\d+).(\d+)\))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, pattern)) return std::nullopt;
  try {
    return UpstartVersion{std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoi(m[3].str())};
  } catch (...) {
    // stoi throws when a number does not fit an int; the version then counts as unknown.
    return std::nullopt;
  }
}

// An option stored as a number or a text counts as unset here: the text "true" does not switch
// anything on.
bool optionBool(const ServiceDefinition& d, const std::string& name, bool fallback) {
  auto it = d.Option.find(name);
  if (it == d.Option.end()) return fallback;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return fallback;
}

// A number becomes decimal text, so LimitNOFILE set to 65536 gives "65536". A bool has no text
// form here and yields the fallback.
std::string optionText(const ServiceDefinition& d, const std::string& name, const std::string& fallback) {
  auto it = d.Option.find(name);
  if (it == d.Option.end()) return fallback;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&it->second)) return std::to_string(*n);
  return fallback;
}

// Writes the three sections in order; each setting must stay in the block of its own section,
// since systemd reads a line as belonging to the last header above it.
std::string systemdUnit(const ServiceDefinition& d, const std::string& executable,
                        std::optional<int> systemdVersion) {
  std::ostringstream o;
  o << "[Unit]\n"
    << "Description=" << d.Description << "\n"
    << "ConditionFileIsExecutable=" << cmdEscape(executable) << "\n";
  // Written while [Unit] is still the open section, where systemd expects ordering lines such as
  // After= and Wants=.
  for (const auto& dep : d.Dependencies) o << dep << "\n";
  o << "\n[Service]\n"
    << "StartLimitInterval=5\n"
    << "StartLimitBurst=10\n"
    << "ExecStart=" << cmdEscape(executable) << quotedArguments(d) << "\n";
  if (!d.ChRoot.empty()) o << "RootDirectory=" << cmd(d.ChRoot) << "\n";
  if (!d.WorkingDirectory.empty()) o << "WorkingDirectory=" << cmdEscape(d.WorkingDirectory) << "\n";
  if (!d.UserName.empty()) o << "User=" << d.UserName << "\n";
  // The signal follows a dash, so the option holds a bare name or number: "HUP" gives "/bin/kill
  // -HUP".
  if (auto sig = optionText(d, "ReloadSignal"); !sig.empty()) o << "ExecReload=/bin/kill -" << sig << " \"$MAINPID\"\n";
  if (auto pid = optionText(d, "PIDFile"); !pid.empty()) o << "PIDFile=" << pid << "\n";
  // Output to files needs "file:" targets, which came with systemd 236.
  if (optionBool(d, "LogOutput", false) && (!systemdVersion || *systemdVersion > 235)) {
    // With version 235 both lines are left out even when LogOutput is set; with 236, or an unknown
    // version, they are written.
    o << "StandardOutput=file:/var/log/" << d.Name << ".out\n"
      << "StandardError=file:/var/log/" << d.Name << ".err\n";
  }
  if (auto limit = optionText(d, "LimitNOFILE"); !limit.empty()) o << "LimitNOFILE=" << limit << "\n";
  // The one optional text with a default of its own: unset means "always", so this line is present
  // in each unit.
  o << "Restart=" << optionText(d, "Restart", "always") << "\n";
  if (auto ok = optionText(d, "SuccessExitStatus"); !ok.empty()) o << "SuccessExitStatus=" << ok << "\n";
  // The dash before the path tells systemd to go on without an error when the environment file
  // does not exist.
  o << "RestartSec=120\n"
    << "EnvironmentFile=-/etc/sysconfig/" << d.Name << "\n"
    << "\n[Install]\n"
    << "WantedBy=multi-user.target\n";
  return o.str();
}

std::string upstartJob(const ServiceDefinition& d, const std::string& executable,
                       std::optional<UpstartVersion> version) {
  // "kill signal" arrived after 0.6.5 and "setuid" after 1.4.0.
  bool hasKillStanza = !version || versionAbove(*version, {0, 6, 5});
  // Decides how the account is switched: 1.4.0 itself is not above the limit and gets sudo in the
  // script, while 1.4.1 or an unknown version gets the setuid stanza.
  bool hasSetuid = !version || versionAbove(*version, {1, 4, 0});
  bool logOutput = optionBool(d, "LogOutput", false);

  std::ostringstream o;
  o << "# " << d.Description << "\n\n"
    << "description     " << cmd(d.DisplayName) << "\n\n";
  if (hasKillStanza) o << "kill signal INT\n";
  if (!d.ChRoot.empty()) o << "chroot " << d.ChRoot << "\n";
  if (!d.WorkingDirectory.empty()) o << "chdir " << d.WorkingDirectory << "\n";
  o << "start on filesystem or runlevel [2345]\n"
    << "stop on runlevel [!2345]\n\n";
  if (!d.UserName.empty() && hasSetuid) o << "setuid " << d.UserName << "\n\n";
  // Upstart gives up after 10 respawns within 5 seconds. The pre-start check stops the job quietly
  // when the executable is missing. "set -a" exports what the sysconfig file assigns, so the
  // program inherits it, and the closing "exec " has no newline because the command is appended to
  // it below; exec makes the program replace the shell, so Upstart follows the program's own
  // process.
  o << "respawn\n"
    << "respawn limit 10 5\n"
    << "umask 022\n\n"
    << "console none\n\n"
    << "pre-start script\n"
    << "    test -x " << cmd(executable) << " || { stop; exit 0; }\n"
    << "end script\n\n"
    << "script\n"
    << "    if [ -f \"/etc/sysconfig/" << d.Name << "\" ]; then\n"
    << "        set -a\n"
    << "        . \"/etc/sysconfig/" << d.Name << "\"\n"
    << "        set +a\n"
    << "    fi\n"
    << "    exec ";
  // Stands between "exec" and the executable. -E asks sudo to keep the environment, which holds
  // the variables exported just before.
  if (!d.UserName.empty() && !hasSetuid) o << "sudo -E -u " << d.UserName << " ";
  o << cmd(executable) << quotedArguments(d);
  // Has to follow the arguments on the same line, as it redirects the output of that command.
  if (logOutput) o << " >> /var/log/" << d.Name << ".out 2>> /var/log/" << d.Name << ".err";
  o << "\n"
    << "end script\n";
  return o.str();
}

std::string openrcScript(const ServiceDefinition& d, const std::string& executable) {
  // Log files are named after the executable, not the service: "/usr/bin/veyra" logs to
  // /var/log/veyra.log and /var/log/veyra.err.
  std::string logBase = "/var/log/" + baseName(executable);
  std::ostringstream o;
  o << "#!/sbin/openrc-run\n"
    << "supervisor=supervise-daemon\n"
    << "name=" << cmd(d.DisplayName) << "\n"
    << "description=" << cmd(d.Description) << "\n"
    << "command=" << cmdEscape(executable) << "\n";
  // Joined without a leading space, unlike quotedArguments. The single quotes around the whole
  // list keep the inner double quotes in the value, so "run" and "a b" give command_args='"run" "a
  // b"' and the space inside "a b" does not split it.
  std::string args;
  for (const auto& a : d.Arguments) args += (args.empty() ? "" : " ") + cmd(a);
  o << "command_args='" << args << "'\n";
  if (!d.UserName.empty()) o << "command_user=" << cmd(d.UserName) << "\n";
  if (!d.WorkingDirectory.empty()) o << "directory=" << cmd(d.WorkingDirectory) << "\n";
  o << "supervise_daemon_args=\"--stdout " << logBase << ".log --stderr " << logBase << ".err\"\n"
    << "\n"
    << "depend() {\n";
  // Each dependency becomes one line in the body of depend(), so it must be valid shell there.
  for (const auto& dep : d.Dependencies) o << "\t" << dep << "\n";
  // An empty shell function is a syntax error.
  o << "\t:\n"
    << "}\n";
  return o.str();
}

std::string sysvScript(const ServiceDefinition& d, const std::string& executable) {
  std::ostringstream o;
  // The script takes its name from its own file, with links resolved, so the installed file name
  // sets the pid, log and sysconfig paths even when it is called through a runlevel link; d.Name
  // appears only under Provides. In is_running the first sed expression cuts greedily up to the
  // last ") ", so a program name with spaces or brackets does no harm: "12 (my app) S 1" becomes
  // "S 1", and the second leaves "S".
  o << "#!/bin/sh\n"
    << "# For RedHat and cousins:\n"
    << "# chkconfig: - 99 01\n"
    << "# description: " << d.Description << "\n"
    << "# processname: " << executable << "\n"
    << "\n"
    << "### BEGIN INIT INFO\n"
    << "# Provides:          " << d.Name << "\n"
    << "# Required-Start:\n"
    << "# Required-Stop:\n"
    << "# Default-Start:     2 3 4 5\n"
    << "# Default-Stop:      0 1 6\n"
    << "# Short-Description: " << d.DisplayName << "\n"
    << "# Description:       " << d.Description << "\n"
    << "### END INIT INFO\n"
    << "\n"
    << "name=$(basename \"$(readlink -f \"$0\")\")\n"
    << "pid_file=\"/var/run/$name.pid\"\n"
    << "stdout_log=\"/var/log/$name.log\"\n"
    << "stderr_log=\"/var/log/$name.err\"\n"
    << "\n"
    << "[ -e \"/etc/sysconfig/$name\" ] && . \"/etc/sysconfig/$name\"\n"
    << "\n"
    << "get_pid() {\n"
    << "    cat \"$pid_file\"\n"
    << "}\n"
    << "\n"
    // A process that ended but was not reaped yet still has /proc/<pid>:
    // only a state other than Z counts as running.
    << "is_running() {\n"
    << "    [ -f \"$pid_file\" ] || return 1\n"
    << "    pid=$(get_pid)\n"
    << "    [ -n \"$pid\" ] && [ -r \"/proc/$pid/stat\" ] || return 1\n"
    << "    state=$(sed -e 's/^.*) //' -e 's/ .*//' \"/proc/$pid/stat\" 2>/dev/null)\n"
    << "    [ -n \"$state\" ] && [ \"$state\" != Z ]\n"
    << "}\n"
    << "\n"
    << "case \"$1\" in\n"
    << "    start)\n"
    << "        if is_running; then\n"
    << "            echo \"Already started\"\n"
    << "        else\n"
    << "            echo \"Starting $name\"\n";
  // Changes directory in the script's own shell, so the program started next inherits it; the pid
  // and log paths are absolute and unaffected.
  if (!d.WorkingDirectory.empty()) o << "            cd " << cmd(d.WorkingDirectory) << "\n";
  // The lambda builds the arguments in place, between the executable and the redirections. The
  // trailing "&" puts the program in the background, and "$!" on the next line is its pid, so no
  // other background command may come between them. Stop sends the default TERM and checks up to
  // 10 times, a second apart, before reporting failure with status 1. Restart runs stop as a
  // separate process and then tests is_running itself, so a program that is still alive prevents a
  // second start.
  o << "            " << cmd(executable) << [&] {
    std::string args;
    for (const auto& a : d.Arguments) args += " " + cmd(a);
    return args;
  }() << " >> \"$stdout_log\" 2>> \"$stderr_log\" &\n"
    << "            echo $! > \"$pid_file\"\n"
    << "            if ! is_running; then\n"
    << "                echo \"Unable to start, see $stdout_log and $stderr_log\"\n"
    << "                exit 1\n"
    << "            fi\n"
    << "        fi\n"
    << "    ;;\n"
    << "    stop)\n"
    << "        if is_running; then\n"
    << "            echo -n \"Stopping $name..\"\n"
    << "            kill \"$(get_pid)\"\n"
    << "            for i in 1 2 3 4 5 6 7 8 9 10\n"
    << "            do\n"
    << "                if ! is_running; then\n"
    << "                    break\n"
    << "                fi\n"
    << "                echo -n \".\"\n"
    << "                sleep 1\n"
    << "            done\n"
    << "            echo\n"
    << "            if is_running; then\n"
    << "                echo \"Not stopped; may still be shutting down or shutdown may have failed\"\n"
    << "                exit 1\n"
    << "            else\n"
    << "                echo \"Stopped\"\n"
    << "                if [ -f \"$pid_file\" ]; then\n"
    << "                    rm \"$pid_file\"\n"
    << "                fi\n"
    << "            fi\n"
    << "        else\n"
    << "            echo \"Not running\"\n"
    << "        fi\n"
    << "    ;;\n"
    << "    restart)\n"
    << "        $0 stop\n"
    << "        if is_running; then\n"
    << "            echo \"Unable to stop, will not attempt to start\"\n"
    << "            exit 1\n"
    << "        fi\n"
    << "        $0 start\n"
    << "    ;;\n"
    << "    status)\n"
    << "        if is_running; then\n"
    << "            echo \"Running\"\n"
    << "        else\n"
    << "            echo \"Stopped\"\n"
    << "            exit 1\n"
    << "        fi\n"
    << "    ;;\n"
    << "    *)\n"
    << "        echo \"Usage: $0 {start|stop|restart|status}\"\n"
    << "        exit 1\n"
    << "    ;;\n"
    << "esac\n"
    << "exit 0\n";
  return o.str();
}

}  // namespace veyra::initsys
