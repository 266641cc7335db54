/*
 * Runs Install and Remove against a temporary directory that plays the root of the file system.
 * SetUp builds the little tree they need, points both the store's paths and the environment at it,
 * and supplies a fake service whose calls land in a log. A test arranges key files, records or
 * scripted failures, runs the operation, and then checks the returned text, the files left behind
 * and the order of the service calls. The last test swaps the fake for the real SysV service with
 * a fake process runner.
 */
#include "cli/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/records.hpp"
#include "daemon/process_records.hpp"
#include "codec/seal.hpp"
#include "store/database.hpp"
#include "store/init.hpp"
#include "store/paths.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::cli {
namespace {

namespace fs = std::filesystem;

// A service that records what was asked of it, in order.
class FakeService : public initsys::Service {
 public:
  // What the fake answers; a Status left at its default counts as success.
  struct Script {
    bool stopNeedsDefinition = true;
    util::Status install, uninstall, start;
  };
  FakeService(std::vector<std::string>& log, Script script) : log_(log), script_(std::move(script)) {}
  util::Status Install() override { return record("install", script_.install); }
  util::Status Uninstall() override { return record("uninstall", script_.uninstall); }
  util::Status Start() override { return record("start", script_.start); }
  // Fails whatever the script says, yet the Remove tests expect a report of success, so a failed
  // stop must not spoil a removal.
  util::Status Stop() override { return record("stop", util::fail("not running")); }
  util::Status Run() override { return util::ok(); }
  bool StopNeedsDefinition() const override { return script_.stopNeedsDefinition; }
  std::string_view Platform() const override { return "fake"; }

 private:
  // Logs before answering, so a call that is scripted to fail still shows up in the log.
  util::Status record(const char* what, util::Status result) {
    log_.push_back(what);
    return result;
  }
  // A reference to the fixture's log: Install and Remove get their services from the factory, and
  // the entries must outlive those objects.
  std::vector<std::string>& log_;
  Script script_;
};

// Each test gets its own root directory, log and records. The path root and the admin password
// variable belong to the whole process, so TearDown has to undo both.
class InstallTest : public ::testing::Test {
 public:  // the case tables arrange through a reference
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veyra-install-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store::setPathRootForTesting(root_);
    ::setenv(store::kAdminPasswordEnv, "Adm1n!pass.word", 1);
    fs::create_directories(root_ + "/opt/app");
    // Must exist beforehand: Install does not create it, which the "executable cannot be written"
    // case relies on.
    fs::create_directories(root_ + "/usr/bin");
    // The content only has to be recognisable in the copy. The temporary stream closes at the end
    // of the statement, so the bytes are on disk before Install reads them.
    std::ofstream(self()) << "#!/bin/true\nexecutable bytes\n";
    env_.root = root_;
    env_.selfExecutable = self();
    // Copies script_ when the service is made, not when SetUp runs, so a test may still change the
    // script until it calls Install or Remove.
    env_.newService = [this]() -> util::Result<std::unique_ptr<initsys::Service>> {
      return std::make_unique<FakeService>(log_, script_);
    };
  }
  void TearDown() override {
    store::setPathRootForTesting("");
    ::unsetenv(store::kAdminPasswordEnv);
    std::error_code ec;
    // The error_code overload reports instead of throwing, so a failed clean-up does not fail the
    // test.
    fs::remove_all(root_, ec);
  }

  std::string self() const { return root_ + "/opt/app/veyra"; }
  std::string installed() const { return root_ + "/usr/bin/veyra"; }
  std::string database() const { return root_ + "/var/lib/Veyra/db/veyra.db"; }
  std::string storedKey() const { return root_ + "/etc/veyra/security.vkey"; }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Builds a key file that Install can open, by sealing a small record with the codec. Uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string sealedKeyFile() const {
    codec::NodeInstallInput input;
    input.TunnelAddr = "100.100.7.7/32";
    input.PrivateKey = "key";
    auto sealed = codec::EncodeData(input);
    EXPECT_TRUE(sealed);
    return sealed.value_or("");
  }
  void putKeyFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ + "/opt/app/" + name, std::ios::binary) << bytes;
  }

  // Install with its "Database path" line kept out of the test output.
  util::Status install() {
    ::testing::internal::CaptureStdout();
    auto st = Install(records_.stored, env_);
    ::testing::internal::GetCapturedStdout();
    return st;
  }

  // The records the program's entry makes, as it makes them.
  daemon::ProcessRecords records_;
  std::string root_;
  InstallEnvironment env_;
  std::vector<std::string> log_;
  FakeService::Script script_;
};

TEST_F(InstallTest, PlacesFilesAndStartsTheService) {
  records_.server.modify([](store::cServer& s) { s.ServerSecurityCode = "abcdefghijklmnopqrstuvwxyz"; });
  std::string key = sealedKeyFile();
  putKeyFile("node-3.vkey", key);

  auto st = install();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(log_, (std::vector<std::string>{"install", "start"}));
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_EQ(read(installed()), read(self()));
  struct stat info {};
  ASSERT_EQ(::stat(installed().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(read(storedKey()), key);
  // The key file is moved rather than copied: its bytes are now at storedKey() and the source is
  // gone.
  EXPECT_FALSE(fs::exists(root_ + "/opt/app/node-3.vkey"));
  EXPECT_EQ(installReport(records_.server.snapshot()), "安装成功\n服务器安全码： abcdefghijklmnopqrstuvwxyz\n敲门安全码： " +
                                 store::defaultKnockSecurityCode() + "\n");
}

TEST_F(InstallTest, SecondInstallKeepsTheStoredCodes) {
  records_.server.modify([](store::cServer& s) { s.ServerSecurityCode = "first-code-0000000000000000"; });
  ASSERT_TRUE(install());
  // Changes the codes in memory only. The second install finds the first one's database and puts
  // the stored codes back over these, so the report shows the first code and the default knock
  // code.
  records_.server.modify([](store::cServer& s) {
    s.ServerSecurityCode = "second-code-000000000000000";
    s.KnockSecurityCode = "other";
  });
  ASSERT_TRUE(install());
  EXPECT_EQ(installReport(records_.server.snapshot()), "安装成功\n服务器安全码： first-code-0000000000000000\n敲门安全码： " +
                                 store::defaultKnockSecurityCode() + "\n");
}

TEST_F(InstallTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(InstallTest&)> arrange;
    std::string error;  // the whole text, or its start when it ends in "…"
    bool databaseMade;
    std::vector<std::string> serviceCalls;
  };
  // The last two columns show how far Install got. An unreadable directory stops it before the
  // database is made; trouble with key files or the executable stops it after that but before the
  // service is touched. The executable row can delete /usr/bin because it is still empty then. A
  // failed service install gets a prefix, a failed start is passed on as it is.
  const std::vector<Case> cases = {
      {"two key files",
       [](InstallTest& t) {
         t.putKeyFile("a.vkey", t.sealedKeyFile());
         t.putKeyFile("b.vkey", t.sealedKeyFile());
       },
       "当前目录存在多个vkey文件，请选择保留一个", true, {}},
      {"key file that does not open",
       [](InstallTest& t) { t.putKeyFile("bad.vkey", std::string(32, 'x')); }, "解密vkey文件失败：…", true, {}},
      {"executable's directory unreadable", [](InstallTest& t) { t.env_.selfExecutable = t.root_ + "/gone/veyra"; },
       "读取当前目录错误", false, {}},
      {"executable cannot be written", [](InstallTest& t) { fs::remove(t.root_ + "/usr/bin"); },
       "释放可执行文件错误:open …", true, {}},
      {"service install fails",
       [](InstallTest& t) { t.script_.install = util::fail("Init already exists: /etc/init.d/veyra"); },
       "安装服务错误: Init already exists: /etc/init.d/veyra", true, {"install"}},
      {"service start fails", [](InstallTest& t) { t.script_.start = util::fail("exit status 1"); }, "exit status 1",
       true, {"install", "start"}},
  };
  for (const auto& c : cases) {
    // The test framework has already run SetUp once, so each row first clears that state and then
    // starts on a new root. The script is reset before arrange, which may set it.
    TearDown();
    log_.clear();
    script_ = {};
    SetUp();
    c.arrange(*this);
    auto st = install();
    ASSERT_FALSE(st) << c.name;
    const std::string& text = st.error().message();
    if (c.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken as
      // 1.
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    EXPECT_EQ(fs::exists(database()), c.databaseMade) << c.name;
    EXPECT_EQ(log_, c.serviceCalls) << c.name;
  }
  // The key file that did not open stays where it was.
  TearDown();
  SetUp();
  putKeyFile("bad.vkey", "garbage");
  ASSERT_FALSE(install());
  EXPECT_TRUE(fs::exists(root_ + "/opt/app/bad.vkey"));
  EXPECT_FALSE(fs::exists(storedKey()));
}

TEST_F(InstallTest, RemoveStopsWhileTheDefinitionIsStillThere) {
  struct Case {
    bool stopNeedsDefinition;
    std::vector<std::string> calls;
  };
  // Both rows use the same root; this works because Remove leaves the source executable, from
  // which the second row installs again.
  for (auto c : {Case{true, {"stop", "uninstall"}}, Case{false, {"uninstall", "stop"}}}) {
    log_.clear();
    script_ = {};
    script_.stopNeedsDefinition = c.stopNeedsDefinition;
    ASSERT_TRUE(install());
    // Drops the "install" and "start" entries, so that the log holds Remove's calls alone.
    log_.clear();
    EXPECT_EQ(Remove(env_), "[成功]卸载服务\n[成功]删除可执行文件\n[成功]删除数据库\n");
    EXPECT_EQ(log_, c.calls);
    EXPECT_FALSE(fs::exists(installed()));
    EXPECT_FALSE(fs::exists(database()));
  }
}

TEST_F(InstallTest, RemoveReportsFailures) {
  script_.uninstall = util::fail("remove /etc/init.d/veyra: no such file or directory");
  // A failed uninstall ends the removal: the report has no lines for the executable or the
  // database.
  EXPECT_EQ(Remove(env_),
            "[失败]卸载服务： 服务卸载失败: remove /etc/init.d/veyra: no such file or directory \n\n");

  // Puts an executable in place without a database, so Remove succeeds with the first and reports
  // the second as missing.
  std::ofstream(installed()) << "x";
  script_ = {};
  EXPECT_EQ(Remove(env_), "[成功]卸载服务\n[成功]删除可执行文件\n[失败]删除数据库： remove " + database() +
                              ": no such file or directory\n");
  EXPECT_TRUE(fs::exists(self()));
}

// The real SysV installer: `service veyra stop` runs while the script it
// needs is still installed.
class StopWitness : public util::ProcessRunner {
 public:
  explicit StopWitness(std::string script) : script_(std::move(script)) {}
  util::Result<util::ProcessResult> run(const std::vector<std::string>& argv,
                                        const util::ProcessOptions&) override {
    if (argv == std::vector<std::string>{"service", "veyra", "stop"}) scriptPresentAtStop = fs::exists(script_);
    return util::ProcessResult{};
  }
  // Stays empty until the stop command is seen, which tells "never stopped" apart from "stopped
  // too late".
  std::optional<bool> scriptPresentAtStop;

 private:
  std::string script_;
};

TEST_F(InstallTest, SysvRemoveStopsBeforeTheScriptGoes) {
  fs::create_directories(root_ + "/etc/init.d");
  StopWitness runner(root_ + "/etc/init.d/veyra");
  // Captures the local runner by reference, so this factory may only be used within this test.
  env_.newService = [&] {
    // The root puts the init script under the temporary directory, and the runner answers commands
    // without starting any process.
    return initsys::New(nullptr, initsys::ServiceDefinition{}, initsys::System::SysV,
                        initsys::Host{root_, &runner, {}});
  };
  ASSERT_TRUE(install());
  EXPECT_EQ(Remove(env_), "[成功]卸载服务\n[成功]删除可执行文件\n[成功]删除数据库\n");
  // An empty optional is not equal to true, so this also fails when stop was never run.
  EXPECT_EQ(runner.scriptPresentAtStop, true);
  EXPECT_FALSE(fs::exists(root_ + "/etc/init.d/veyra"));
}

}  // namespace
}  // namespace veyra::cli
