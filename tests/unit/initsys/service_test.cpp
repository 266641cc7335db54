/*
 * Exercises init-system detection, installation and control for each system, and the run loop,
 * without touching the machine's real service manager. TempRoot provides a private directory tree
 * that Host uses as its root, and RecordingProcessRunner answers commands with scripted results
 * while keeping their argument lists for comparison. Tests build a service with New and then drive
 * it through Install, Start, Stop, Uninstall or Run. The run-loop tests send real signals to the
 * test process itself, which Run has to catch in order to return.
 */
#include "initsys/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/recording_process_runner.hpp"

namespace veyra::initsys {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Owns a unique temporary directory for as long as the object lives. Keep it as one local object
// and do not copy it, because the destructor of a copy would delete the tree under the original.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "initsys-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain concatenation is deliberate: joining with fs::path's "/" operator would discard the root
  // when p starts with "/". Callers therefore pass paths with a leading slash.
  std::string at(const std::string& p) const { return path_ + p; }
  void mkdir(const std::string& p) const { fs::create_directories(at(p)); }
  void write(const std::string& p, const std::string& text, fs::perms mode = fs::perms::owner_read) const {
    fs::create_directories(fs::path(at(p)).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. With the default owner_read mode, an ordinary user cannot write the same path
    // a second time.
    std::ofstream(at(p)) << text;
    fs::permissions(at(p), mode);
  }
  // A missing file reads as an empty string, so callers that care check existence separately.
  std::string read(const std::string& p) const {
    std::ifstream in(at(p));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  std::string path_;
};

TEST(Detect, InOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string initctlOutput;
    System expected;
  };
  // The cases pin precedence as well as recognition: the systemd directory beats the Upstart
  // bridge, which beats openrc-init. They also show that white space around the pid 1 name is
  // ignored, that initctl counts only if its output names upstart, and that SysV is the fallback.
  const std::vector<Case> cases = {
      {"systemd directory wins over upstart",
       {{"/run/systemd/system/.keep", ""}, {"/sbin/upstart-udev-bridge", ""}}, "", System::Systemd},
      {"pid 1 named systemd", {{"/proc/1/comm", "  systemd\n"}}, "", System::Systemd},
      {"pid 1 named otherwise", {{"/proc/1/comm", "init\n"}}, "", System::SysV},
      {"upstart bridge", {{"/sbin/upstart-udev-bridge", ""}, {"/sbin/openrc-init", ""}}, "", System::Upstart},
      {"initctl of upstart", {{"/sbin/initctl", ""}}, "initctl (upstart 1.12.1)\n", System::Upstart},
      {"initctl of something else", {{"/sbin/initctl", ""}}, "initctl (busybox)\n", System::SysV},
      {"openrc-init on the path", {{"/sbin/openrc-init", ""}}, "", System::OpenRC},
      {"inittab naming openrc", {{"/etc/inittab", "id:3:initdefault:\n::sysinit:/sbin/openrc sysinit\n"}}, "",
       System::OpenRC},
      {"plain inittab", {{"/etc/inittab", "si::sysinit:/etc/init.d/rcS\n"}}, "", System::SysV},
      {"nothing", {}, "", System::SysV},
  };
  for (const auto& c : cases) {
    TempRoot root;
    // Full owner permissions make the planted initctl and openrc-init executable, like the real
    // programs.
    for (const auto& [path, content] : c.files) root.write(path, content, fs::perms::owner_all);
    util::RecordingProcessRunner runner;
    // The answer is queued for every case, including those in which no command needs to run.
    runner.script({0, c.initctlOutput});
    Host host{root.path(), &runner, "/usr/bin:/sbin"};
    EXPECT_EQ(systemName(Detect(host)), systemName(c.expected)) << c.name;
  }
}

TEST(New, RequiresAName) {
  ServiceDefinition d;
  // The default definition has a name, so it must be cleared explicitly. New itself refuses the
  // empty one, so no service object exists to install.
  d.Name = "";
  auto s = New(nullptr, d, System::SysV, Host{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Config.Name field is required.");
}

// Each init system: where the definition goes, its mode, and the commands
// install, uninstall, start and stop run, in order.
struct SystemCase {
  const char* name;
  System system;
  std::string file;
  unsigned mode;
  std::vector<Argv> installCalls;  // besides version probes
  std::vector<Argv> uninstallCalls;
  Argv start, stop;
  // False only for systemd in the table below.
  bool stopNeedsDefinition;
};

// Unit and job files are only read, hence 0644, while init.d scripts are executed, hence 0755.
// Empty call lists are expectations too: Upstart and SysV must run no command on install or
// uninstall.
std::vector<SystemCase> systemCases() {
  return {
      {"systemd", System::Systemd, "/etc/systemd/system/veyra.service", 0644,
       {{"systemctl", "enable", "veyra.service"}, {"systemctl", "daemon-reload"}},
       {{"systemctl", "disable", "veyra.service"}},
       {"systemctl", "start", "veyra.service"}, {"systemctl", "stop", "veyra.service"}, false},
      {"upstart", System::Upstart, "/etc/init/veyra.conf", 0644, {}, {}, {"initctl", "start", "veyra"},
       {"initctl", "stop", "veyra"}, true},
      {"openrc", System::OpenRC, "/etc/init.d/veyra", 0755, {{"rc-update", "add", "veyra"}},
       {{"rc-update", "delete", "veyra"}}, {"rc-service", "veyra", "start"}, {"rc-service", "veyra", "stop"}, true},
      {"sysv", System::SysV, "/etc/init.d/veyra", 0755, {}, {}, {"service", "veyra", "start"},
       {"service", "veyra", "stop"}, true},
  };
}

// Drops calls of exactly two words whose second is "--version", so the install lists need not say
// whether or how often a version is queried.
std::vector<Argv> withoutProbes(const std::vector<Argv>& calls) {
  std::vector<Argv> out;
  for (const auto& c : calls)
    if (!(c.size() == 2 && c[1] == "--version")) out.push_back(c);
  return out;
}

TEST(Installers, InstallStartStopUninstall) {
  for (const auto& c : systemCases()) {
    TempRoot root;
    // The same tree serves every system; the numbered rc directories are where SysV places its
    // runlevel links.
    for (const char* dir : {"/etc/systemd/system", "/etc/init", "/etc/init.d", "/etc/rc0.d", "/etc/rc1.d",
                            "/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d", "/etc/rc6.d"})
      root.mkdir(dir);
    util::RecordingProcessRunner runner;
    auto service = New(nullptr, ServiceDefinition{}, System(c.system), Host{root.path(), &runner, {}});
    ASSERT_TRUE(service) << c.name;
    auto& s = **service;
    EXPECT_EQ(s.StopNeedsDefinition(), c.stopNeedsDefinition) << c.name;

    // Fixes the umask so the expected modes do not depend on the environment. It is restored
    // before the assertion, which could leave the test early and carry the changed mask into later
    // tests.
    mode_t old = ::umask(022);
    auto st = s.Install();
    ::umask(old);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(root.at(c.file).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.name;
    EXPECT_NE(root.read(c.file).find("/usr/bin/veyra"), std::string::npos) << c.name;
    EXPECT_EQ(withoutProbes(runner.calls()), c.installCalls) << c.name;

    // A second install leaves the first definition alone.
    std::string first = root.read(c.file);
    auto again = s.Install();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message(), "Init already exists: " + root.at(c.file)) << c.name;
    EXPECT_EQ(root.read(c.file), first) << c.name;

    // Remembers how many calls came before, so Start must add its command at this index and Stop
    // at the next. at() throws if either ran nothing.
    std::size_t before = runner.calls().size();
    ASSERT_TRUE(s.Start()) << c.name;
    ASSERT_TRUE(s.Stop()) << c.name;
    auto calls = runner.calls();
    EXPECT_EQ(Argv(calls.at(before)), c.start) << c.name;
    EXPECT_EQ(Argv(calls.at(before + 1)), c.stop) << c.name;

    before = runner.calls().size();
    ASSERT_TRUE(s.Uninstall()) << c.name;
    EXPECT_FALSE(fs::exists(root.at(c.file))) << c.name;
    calls = runner.calls();
    // Compares everything recorded since the mark without filtering, so even a version query
    // during uninstall would fail here.
    EXPECT_EQ(std::vector<Argv>(calls.begin() + static_cast<long>(before), calls.end()), c.uninstallCalls)
        << c.name;
  }
}

TEST(Installers, SysvLinksOutliveTheScript) {
  TempRoot root;
  for (int level = 0; level <= 6; ++level) root.mkdir("/etc/rc" + std::to_string(level) + ".d");
  root.mkdir("/etc/init.d");
  util::RecordingProcessRunner runner;
  auto s = New(nullptr, ServiceDefinition{}, System::SysV, Host{root.path(), &runner, {}});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Install());
  ASSERT_TRUE((*s)->Uninstall());
  for (int level = 0; level <= 6; ++level) {
    // Levels 2 to 5 carry a start link, S50veyra; levels 0, 1 and 6 carry a stop link, K02veyra.
    bool start = level >= 2 && level <= 5;
    std::string link = "/etc/rc" + std::to_string(level) + ".d/" + (start ? "S50veyra" : "K02veyra");
    // The link holds the absolute path without the temporary root. read_symlink returns that text
    // without following it, so the check works although the script is already gone.
    EXPECT_EQ(fs::read_symlink(root.at(link)), "/etc/init.d/veyra") << link;
  }
}

TEST(Installers, CommandFailures) {
  TempRoot root;
  root.mkdir("/etc/systemd/system");
  util::RecordingProcessRunner runner;
  auto s = New(nullptr, ServiceDefinition{}, System::Systemd, Host{root.path(), &runner, {}});
  ASSERT_TRUE(s);
  runner.script({1, "Failed to enable unit"});  // enable
  // The unit file is written before enable runs and stays in place when enable fails; the last
  // check of this test relies on it.
  auto st = (*s)->Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 1");
  // The command's exit status is also carried as the error code, so callers need not parse the
  // message.
  EXPECT_EQ(st.error().code(), 1);

  // Simulates a command that could not be run at all, as opposed to one that exits with a failure.
  // The message then names the program.
  runner.scriptFailure(util::Error("no such file or directory"));
  st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "\"systemctl\" failed: no such file or directory");

  // Uninstall stops at a failing disable and keeps the unit.
  runner.script({5, ""});
  ASSERT_FALSE((*s)->Uninstall());
  EXPECT_TRUE(fs::exists(root.at("/etc/systemd/system/veyra.service")));
}

TEST(Installers, UserServiceOnlyOnSystemd) {
  ServiceDefinition d;
  d.Option["UserService"] = true;
  for (System sys : {System::Upstart, System::OpenRC, System::SysV}) {
    TempRoot root;
    root.mkdir("/etc/init");
    root.mkdir("/etc/init.d");
    util::RecordingProcessRunner runner;
    auto s = New(nullptr, d, sys, Host{root.path(), &runner, {}});
    ASSERT_TRUE(s);
    auto st = (*s)->Install();
    ASSERT_FALSE(st) << systemName(sys);
    EXPECT_EQ(st.error().message(), "User services are not supported on " + std::string(systemName(sys)) + ".");
    // The refusal must come before any script is written. is_empty throws on a missing directory,
    // which is why the directory is created first.
    EXPECT_TRUE(fs::is_empty(root.at("/etc/init.d"))) << systemName(sys);
  }
}

TEST(Installers, UninstallWithoutDefinitionFails) {
  TempRoot root;
  util::RecordingProcessRunner runner;
  auto s = New(nullptr, ServiceDefinition{}, System::SysV, Host{root.path(), &runner, {}});
  ASSERT_TRUE(s);
  // SysV runs no command on uninstall, so the error comes from removing the file and carries its
  // full path.
  auto st = (*s)->Uninstall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + root.at("/etc/init.d/veyra") + ": no such file or directory");
}

// Sends `sig` to this process from another thread once started; records
// the order of calls.
class SignallingRunner : public Runner {
 public:
  explicit SignallingRunner(int sig, util::Status startResult = util::ok()) : sig_(sig), start_(startResult) {}
  ~SignallingRunner() override {
    // Destroying a joinable std::thread terminates the process. After a failed start there is no
    // thread, hence the test.
    if (sender_.joinable()) sender_.join();
  }
  util::Status Start() override {
    log += "start;";
    // Returns before the thread exists, so a failed start sends no signal. With Run already
    // finished, the default action would kill the test process.
    if (!start_) return start_;
    sender_ = std::thread([this] {
      // The pause gives Run time to get from Start to its wait before the signal arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(::getpid(), sig_);
    });
    return util::ok();
  }
  util::Status Stop() override {
    // Stop fails on purpose with a recognisable message, so the test can tell that Run passes on
    // Stop's result.
    log += "stop;";
    return util::fail("stop result");
  }
  std::string log;

 private:
  int sig_;
  util::Status start_;
  std::thread sender_;
};

TEST(RunLoop, StopsOnSigtermOrSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SignallingRunner runner(sig);
    auto s = New(&runner, ServiceDefinition{}, System::SysV, Host{});
    ASSERT_TRUE(s);
    auto st = (*s)->Run();
    ASSERT_FALSE(st) << sig;
    EXPECT_EQ(st.error().message(), "stop result") << sig;
    EXPECT_EQ(runner.log, "start;stop;") << sig;
  }
  // The default actions are back afterwards.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // Passing a null new action above only queries the current one. If Run left its own handling in
  // place, a later SIGTERM would no longer end the process.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(RunLoop, StartErrorEndsWithoutStop) {
  SignallingRunner runner(SIGTERM, util::fail("port in use"));
  auto s = New(&runner, ServiceDefinition{}, System::Systemd, Host{});
  ASSERT_TRUE(s);
  auto st = (*s)->Run();
  ASSERT_FALSE(st);
  // Run hands back the start error unchanged, and the log shows that Stop is not called for a
  // runner that never started.
  EXPECT_EQ(st.error().message(), "port in use");
  EXPECT_EQ(runner.log, "start;");
}

}  // namespace
}  // namespace veyra::initsys
