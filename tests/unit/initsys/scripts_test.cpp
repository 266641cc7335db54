/*
 * Checks the text that systemdUnit, upstartJob, openrcScript and sysvScript build from a
 * ServiceDefinition, along with the quoting and version-parsing helpers. Each generator test fills
 * a definition, passes the executable path as a separate argument and compares whole lines of the
 * returned string, so nothing is installed or run. linesOf splits that string for the two lookups:
 * hasLine reports presence, and sectionOf reports the bracketed header a line falls under. The
 * systemd and Upstart generators also take an optional tool version, and several tests pin which
 * lines depend on it.
 */
#include "initsys/scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace veyra::initsys {
namespace {

// A trailing newline adds no empty last element, and empty text gives an empty vector. Blank lines
// in the middle are kept as empty strings.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so indentation counts and "respawn" is not satisfied by "respawn limit 10
// 5".
bool hasLine(const std::string& text, const std::string& line) {
  auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The section a line of a unit file stands in.
std::string sectionOf(const std::string& text, const std::string& line) {
  std::string section;
  for (const auto& l : linesOf(text)) {
    // The header is recorded before the comparison, so a header line is reported as standing in
    // its own section. A match ahead of the first header returns an empty string.
    if (!l.empty() && l.front() == '[') section = l;
    if (l == line) return section;
  }
  // This value equals no section header, so a missing line fails the same expectation as a
  // misplaced one.
  return "(absent)";
}

TEST(Helpers, QuotingAndEscaping) {
  // cmd wraps its argument in double quotes and puts a backslash before inner ones. An empty
  // argument must still yield a pair of quotes, or it would vanish from the command line.
  EXPECT_EQ(cmd(R"(say "hi")"), R"("say \"hi\"")");
  EXPECT_EQ(cmd(""), R"("")");
  // cmdEscape adds no quotes; the space becomes its hexadecimal code, \x20.
  EXPECT_EQ(cmdEscape("/opt/my app/veyra"), R"(/opt/my\x20app/veyra)");
}

TEST(Helpers, Versions) {
  // The number after the name counts, not the package version in parentheses.
  EXPECT_EQ(parseSystemdVersion("systemd 252 (252.22-1~deb12u1)\n+PAM +AUDIT"), 252);
  EXPECT_EQ(parseSystemdVersion("something else"), std::nullopt);
  EXPECT_EQ(parseUpstartVersion("initctl (upstart 1.12.1)\nCopyright"), (UpstartVersion{1, 12, 1}));
  // An Upstart version needs three parts; "0.6" is rejected rather than padded to 0.6.0.
  EXPECT_EQ(parseUpstartVersion("initctl (upstart 0.6)"), std::nullopt);
}

TEST(SystemdUnit, DefaultDefinition) {
  ServiceDefinition d;
  d.Executable = "/opt/my app/veyra";
  d.Arguments = {"--flag", "a \"b\""};
  std::string unit = systemdUnit(d, d.Executable, 252);
  struct Expect {
    std::string line, section;
  };
  // The section is checked with each line because systemd ignores a directive placed under the
  // wrong header. The "-" before the EnvironmentFile path tells systemd to tolerate a missing
  // file.
  const std::vector<Expect> expected = {
      {"Description=" + d.Description, "[Unit]"},
      {R"(ConditionFileIsExecutable=/opt/my\x20app/veyra)", "[Unit]"},
      {"After=network-online.target", "[Unit]"},
      {"Wants=network-online.target", "[Unit]"},
      {"StartLimitInterval=5", "[Service]"},
      {"StartLimitBurst=10", "[Service]"},
      {R"(ExecStart=/opt/my\x20app/veyra "--flag" "a \"b\"")", "[Service]"},
      {"Restart=always", "[Service]"},
      {"RestartSec=120", "[Service]"},
      {"EnvironmentFile=-/etc/sysconfig/veyra", "[Service]"},
      {"WantedBy=multi-user.target", "[Install]"},
  };
  for (const auto& e : expected) EXPECT_EQ(sectionOf(unit, e.line), e.section) << e.line << "\n" << unit;
  // Unset settings leave no empty directives behind.
  for (const char* absent : {"RootDirectory=", "WorkingDirectory=", "User=", "ExecReload=", "PIDFile=",
                             "StandardOutput=", "StandardError=", "LimitNOFILE=", "SuccessExitStatus="}) {
    // Searches the whole text for the directive name, so a directive with an empty value is caught
    // as well as one with a real value.
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
  }
}

TEST(SystemdUnit, OptionalSettings) {
  ServiceDefinition d;
  d.ChRoot = "/srv/root";
  d.WorkingDirectory = "/srv/work";
  d.UserName = "svc";
  // Option values carry their type: text as std::string, a number as std::int64_t, a flag as bool.
  // "Restart" here replaces the default "always" checked above.
  d.Option = {{"ReloadSignal", std::string("HUP")}, {"PIDFile", std::string("/run/v.pid")},
              {"LimitNOFILE", std::int64_t{65536}}, {"Restart", std::string("on-failure")},
              {"SuccessExitStatus", std::string("1 2")}, {"LogOutput", true}};
  std::string unit = systemdUnit(d, "/usr/bin/veyra", 252);
  // ReloadSignal turns into a kill command, HUP giving "/bin/kill -HUP", and $MAINPID stays
  // literal for systemd to expand. The single LogOutput flag yields both file directives.
  for (const std::string& line : std::vector<std::string>{R"(RootDirectory="/srv/root")", "WorkingDirectory=/srv/work", "User=svc",
        R"(ExecReload=/bin/kill -HUP "$MAINPID")", "PIDFile=/run/v.pid", "LimitNOFILE=65536", "Restart=on-failure",
        "SuccessExitStatus=1 2", "StandardOutput=file:/var/log/veyra.out", "StandardError=file:/var/log/veyra.err"}) {
    EXPECT_EQ(sectionOf(unit, line), "[Service]") << line << "\n" << unit;
  }
}

TEST(SystemdUnit, LogFilesNeedANewerSystemd) {
  ServiceDefinition d;
  d.Option = {{"LogOutput", true}};
  struct Case {
    std::optional<int> version;
    bool logFiles;
  };
  // The boundary lies between 235 and 236, since older systemd does not know the file: form. An
  // unknown version is treated as new enough; -1 only labels that case in failure output.
  for (auto c : {Case{235, false}, Case{236, true}, Case{std::nullopt, true}}) {
    std::string unit = systemdUnit(d, "/usr/bin/veyra", c.version);
    EXPECT_EQ(hasLine(unit, "StandardOutput=file:/var/log/veyra.out"), c.logFiles) << c.version.value_or(-1);
  }
}

TEST(UpstartJob, Settings) {
  ServiceDefinition d;
  std::string job = upstartJob(d, "/usr/bin/veyra", UpstartVersion{1, 12, 1});
  // The pre-start line stops the job with status 0 when the binary is not executable, so a removed
  // program does not count as a failed start. The indentation is part of each expected line.
  for (const std::string& line : std::vector<std::string>{"# " + d.Description, "description     \"veyra manager service\"", std::string("kill signal INT"),
        std::string("start on filesystem or runlevel [2345]"), std::string("stop on runlevel [!2345]"),
        std::string("respawn"), std::string("respawn limit 10 5"), std::string("umask 022"),
        std::string("console none"), std::string("pre-start script"),
        std::string("    test -x \"/usr/bin/veyra\" || { stop; exit 0; }"),
        std::string("    if [ -f \"/etc/sysconfig/veyra\" ]; then"), std::string("        . \"/etc/sysconfig/veyra\""),
        std::string("    exec \"/usr/bin/veyra\"")}) {
    EXPECT_TRUE(hasLine(job, line)) << line << "\n" << job;
  }
  // These are substring searches over the whole job, so the words may not appear even in a comment
  // while the settings are unset.
  EXPECT_EQ(job.find("chroot"), std::string::npos);
  EXPECT_EQ(job.find("setuid"), std::string::npos);
}

TEST(UpstartJob, UserAndStanzasByVersion) {
  ServiceDefinition d;
  d.UserName = "svc";
  d.ChRoot = "/srv/root";
  d.WorkingDirectory = "/srv/work";
  d.Option = {{"LogOutput", true}};
  struct Case {
    const char* name;
    std::optional<UpstartVersion> version;
    bool killSignal, setuid;
  };
  // Version 0.6.5 gets neither stanza, 1.4.0 gets only the kill signal, and 1.5.0 gets both. An
  // unknown version is handled like a recent one.
  const Case cases[] = {
      {"old", UpstartVersion{0, 6, 5}, false, false},
      {"no setuid yet", UpstartVersion{1, 4, 0}, true, false},
      {"recent", UpstartVersion{1, 5, 0}, true, true},
      {"unknown", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    std::string job = upstartJob(d, "/usr/bin/veyra", c.version);
    EXPECT_EQ(hasLine(job, "kill signal INT"), c.killSignal) << c.name;
    EXPECT_EQ(hasLine(job, "setuid svc"), c.setuid) << c.name;
    // Without setuid the user switch moves into the exec line. The -E flag asks sudo to keep the
    // environment, which matters because the job sources its settings file before this command.
    std::string exec = c.setuid ? "    exec \"/usr/bin/veyra\"" : "    exec sudo -E -u svc \"/usr/bin/veyra\"";
    exec += " >> /var/log/veyra.out 2>> /var/log/veyra.err";
    EXPECT_TRUE(hasLine(job, exec)) << c.name << "\n" << job;
    EXPECT_TRUE(hasLine(job, "chroot /srv/root")) << c.name;
    EXPECT_TRUE(hasLine(job, "chdir /srv/work")) << c.name;
  }
}

TEST(OpenRCScript, Settings) {
  ServiceDefinition d;
  d.Executable = "/opt/my app/veyra";
  std::string script = openrcScript(d, d.Executable);
  // The interpreter line only works as the very first line, so its position is checked and not
  // just its presence.
  EXPECT_EQ(linesOf(script).front(), "#!/sbin/openrc-run");
  // The command path is escaped while the name and description are quoted. The log arguments are
  // expected although LogOutput is not set.
  for (const std::string& line : std::vector<std::string>{std::string("supervisor=supervise-daemon"), std::string("name=\"veyra manager service\""),
        "description=" + cmd(d.Description), std::string(R"(command=/opt/my\x20app/veyra)"),
        std::string("supervise_daemon_args=\"--stdout /var/log/veyra.log --stderr /var/log/veyra.err\""),
        std::string("depend() {"), std::string("\tAfter=network-online.target"),
        std::string("\tWants=network-online.target")}) {
    EXPECT_TRUE(hasLine(script, line)) << line << "\n" << script;
  }
}

TEST(SysvScript, Headers) {
  ServiceDefinition d;
  std::string script = sysvScript(d, "/usr/bin/veyra");
  EXPECT_EQ(linesOf(script).front(), "#!/bin/sh");
  // $name stays unexpanded because the shell resolves it when the script runs. The runlevels in
  // the header agree with the links the SysV installer creates: start in 2 to 5, stop in 0, 1 and
  // 6.
  for (const std::string& line : std::vector<std::string>{std::string("# chkconfig: - 99 01"), "# description: " + d.Description,
        std::string("### BEGIN INIT INFO"), std::string("# Default-Start:     2 3 4 5"),
        std::string("# Default-Stop:      0 1 6"), std::string("# Short-Description: veyra manager service"),
        "# Description:       " + d.Description, std::string("### END INIT INFO"),
        std::string("pid_file=\"/var/run/$name.pid\""), std::string("stdout_log=\"/var/log/$name.log\""),
        std::string("stderr_log=\"/var/log/$name.err\""),
        std::string("[ -e \"/etc/sysconfig/$name\" ] && . \"/etc/sysconfig/$name\"")}) {
    EXPECT_TRUE(hasLine(script, line)) << line;
  }
}

}  // namespace
}  // namespace veyra::initsys
