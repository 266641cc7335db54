#include "tunnel/lifecycle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_device.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "store/sysconf.hpp"
#include "tunnel/keys.hpp"
#include "util/context.hpp"

// The kernel path of InstallTunnel against the fake device and a scripted
// ip: which commands run in which order, and where a failing step stops.
// The user-space path (TUN device, child process, pid file) runs for real
// in tests/e2e/lifecycle_test.sh. These cases never reach the pid file:
// the device is never found at the start and the kernel link succeeds.
namespace veyra::tunnel {
namespace {

using testing::FakeSeams;

util::ProcessResult exitWith(int status, std::string output = "") { return {status, std::move(output)}; }

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "veyra-lifecycle-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    auto path = (dir_ / "test.db").string();
    std::ofstream(path).flush();
    auto db = store::Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->execScript(util::Context::background(), store::schemaScript()));
    db_ = std::move(*db);
    seams.device->getError = util::Error("no such device", ENOENT);
    // ip is found on the search path of any machine that runs these tests;
    // the runner is the fake, so nothing is executed.
    if (!std::filesystem::exists("/usr/sbin/ip") && !std::filesystem::exists("/sbin/ip") &&
        !std::filesystem::exists("/usr/bin/ip") && !std::filesystem::exists("/bin/ip"))
      GTEST_SKIP() << "the ip program decides the path; not installed here";
  }
  void TearDown() override {
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> events() {
    std::lock_guard lock(seams.device->mu);
    return seams.device->events;
  }

  static WGConf conf() {
    WGConf c;
    c.Interface.Addresses = {"100.100.100.1/16"};
    wg::Key key;
    key.fill(0x01);
    c.Interface.PrivateKey = keyToBase64(key);
    c.Interface.ListenPort = 51820;
    c.Interface.PostUp = "echo up";
    PeerConf p;
    key.fill(0xaa);
    p.PublicKey = keyToBase64(key);
    p.AllowedIPs = {"100.100.3.4/32", "192.168.10.0/24"};
    c.Peers = {p};
    return c;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  FakeSeams seams;
};

TEST_F(LifecycleTest, KernelPathRunsTheStepsInOrderAndStoresTheAddress) {
  seams.runner.recorder.script(exitWith(1, "Device \"vy\" does not exist."));  // probe: absent
  auto st = InstallTunnel(*db_, seams.tunnel, conf());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ip link show dev vy",
                          "ip link add vy type wireguard",
                          "set",
                          "ip -4 address add 100.100.100.1/16 dev vy",
                          "ip link show dev vy",
                          "ip link set up dev vy",
                          "ip -4 route add 100.100.3.4/32 dev vy",
                          "ip -4 route add 192.168.10.0/24 dev vy",
                          "bash -c echo up",
                      }));
  ASSERT_EQ(seams.device->sets.size(), 1u);
  EXPECT_TRUE(seams.device->sets[0].replacePeers);
  EXPECT_EQ(seams.device->sets[0].listenPort, 51820);

  auto stored = seams.config.snapshot();
  EXPECT_EQ(stored.TunnelIP.toText(), "100.100.100.1") << "the host address, not the network";
  EXPECT_EQ(stored.InterfaceConf, conf().Interface);
  cWGConfig reloaded;
  ASSERT_TRUE(store::Get(*db_, kWGConfigKey, reloaded));
  EXPECT_EQ(reloaded.InterfaceConf, conf().Interface) << "saved, not only changed in memory";
}

// Each case: the scripted answers of ip/bash in call order (the probe that
// finds no link comes first) up to the failing one, whether the device
// refuses the change, and the error InstallTunnel must return. Nothing may
// run after the failing step.
struct FailureCase {
  const char* name;
  std::vector<util::ProcessResult> script;
  bool deviceFails;
  const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LifecycleFailureTest : public LifecycleTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LifecycleFailureTest, StopsWithTheStepsText) {
  const auto& c = GetParam();
  for (const auto& r : c.script) seams.runner.recorder.script(r);
  if (c.deviceFails) seams.device->setError = util::Error("device says no");
  auto st = InstallTunnel(*db_, seams.tunnel, conf());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  EXPECT_EQ(seams.runner.recorder.calls().size(), c.script.size()) << "commands ran after the failing step";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LifecycleFailureTest,
    ::testing::Values(
        FailureCase{"DeviceRefuses", {exitWith(1), exitWith(0)}, true, "config interface err: device says no"},
        FailureCase{"AddressRefused",
                    {exitWith(1), exitWith(0), exitWith(2, "RTNETLINK answers: File exists\n")},
                    false,
                    "config interface address err: RTNETLINK answers: File exists"},
        FailureCase{"LinkVanished",
                    {exitWith(1), exitWith(0), exitWith(0), exitWith(1)},
                    false,
                    "up dev err: tunnel did not exist"},
        FailureCase{"LinkWontComeUp",
                    {exitWith(1), exitWith(0), exitWith(0), exitWith(0), exitWith(2, "no carrier")},
                    false,
                    "up dev err: no carrier"},
        FailureCase{"RouteRefused",
                    {exitWith(1), exitWith(0), exitWith(0), exitWith(0), exitWith(0), exitWith(2)},
                    false,
                    "add allowed ip route err: 添加路由100.100.3.4/32 100.100.100.1/32 vy 时错误：exit status 2"},
        FailureCase{"PostUpFails",
                    {exitWith(1), exitWith(0), exitWith(0), exitWith(0), exitWith(0), exitWith(0), exitWith(0),
                     exitWith(1, "hook said no\n")},
                    false,
                    "execute postup script err: hook said no"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::tunnel
