// Enrolment from a key file: what a good file turns into, every kind of
// bad file refused before anything is written, and the forwarding rules
// added once.
#include "enrolment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/seal.hpp"

namespace veyra::client {
namespace {

// Provisioning copies keys into the configuration unchanged, so the expected text is built from
// these same constants; kServer1 also serves to make a duplicate server.
constexpr char kNodePrivate[] = "aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tMDA=";
constexpr char kServer1[] = "c2VydmVyLXNlcnZlci1zZXJ2ZXItc2VydmVyLXNlcnY=";
constexpr char kServer2[] = "b3RoZXItb3RoZXItb3RoZXItb3RoZXItb3RoZXItb3Q=";

// Builds a new value on each call, so a case can spoil its own copy. The heavier server (weight 5)
// stands second, so code that merely kept the file's order would fail the check of the peer order.
codec::NodeInstallInput goodFile() {
  codec::NodeInstallInput f;
  f.TunnelAddr = "100.100.4.7/32";
  f.PrivateKey = kNodePrivate;
  f.Servers.Infos = {{kServer1, "10.213.0.1:51920", "10.213.0.1", "100.100.100.1", 1},
                     {kServer2, "10.213.0.2:51920", "10.213.0.2", "100.100.100.2", 5}};
  return f;
}

class KeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process get
    // the same name, so TearDown has to empty it for the next.
    dir_ = std::filesystem::temp_directory_path() / ("enrol-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode keeps sealed bytes as they are. The temporary stream is destroyed at the end of
  // its statement, which flushes and closes the file before the path is handed to a reader.
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFiles, AGoodFileGivesEveryServerAsAPeerAndTheHeaviestCarriesTheSecureNetwork) {
  auto sealed = codec::EncodeData(goodFile());
  ASSERT_TRUE(sealed);
  auto file = readKeyFile(write("security.vkey", *sealed));
  ASSERT_TRUE(file) << file.error().message();
  auto p = provisionFromKeyFile(*file);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->session.Address, "100.100.4.7/32");
  EXPECT_EQ(p->session.ServerTunnelIP, "100.100.100.2");
  EXPECT_EQ(p->session.Routes, std::vector<std::string>{"100.100.0.0/16"});
  EXPECT_EQ(p->wgConf, std::string("[Interface]\nPrivateKey = ") + kNodePrivate +
                           "\n\n[Peer]\nPublicKey = " + kServer2 +
                           "\nEndpoint = 10.213.0.2:51920\nAllowedIPs = 100.100.0.0/16\nPersistentKeepalive = 25\n"
                           "\n[Peer]\nPublicKey = " + kServer1 +
                           "\nEndpoint = 10.213.0.1:51920\nAllowedIPs = 100.100.100.1/32\nPersistentKeepalive = 25\n");
}

TEST_F(KeyFiles, DamagedOrForeignFilesAreRefusedWithTheirPath) {
  auto sealed = *codec::EncodeData(goodFile());
  // Holds the same data as the good file, so the key is the only reason left for it not to open.
  auto foreign = *codec::EncodeDataWith("0123456789abcdef", goodFile());
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // a part of it
  };
  // A cut of 16 bytes, a cut of 5, a different key and plain garbage must all end in the same
  // message. The empty and the oversized file have messages of their own; the latter is 16 bytes
  // over the limit and must be reported by its size, not as a file that does not open.
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"truncated", sealed.substr(0, sealed.size() - 16), "does not open"},
      {"cut mid-block", sealed.substr(0, sealed.size() - 5), "does not open"},
      {"another network's key", foreign, "does not open"},
      {"garbage", std::string(64, 'x'), "does not open"},
      {"too large", std::string(kMaxKeyFileBytes + 16, '\0'), "larger than a key file"},
  };
  for (const auto& c : cases) {
    // Every case reuses one name; opening the stream truncates, so nothing of a longer earlier
    // case is left behind.
    auto path = write("bad.vkey", c.bytes);
    auto file = readKeyFile(path);
    ASSERT_FALSE(file) << c.name;
    // rfind from position 0 can match only at the very start, so this checks that the message
    // begins with the path.
    EXPECT_EQ(file.error().message().rfind("key file " + path + ": ", 0), 0u) << c.name << ": " << file.error().message();
    EXPECT_NE(file.error().message().find(c.message), std::string::npos) << c.name << ": " << file.error().message();
  }
  EXPECT_FALSE(readKeyFile((dir_ / "missing.vkey").string()));
}

// The cases change the decoded values, not the file, so provisionFromKeyFile has to refuse them
// itself. The configuration is read line by line: an endpoint of "a:1\n[Peer]" would open another
// peer section if it were written out.
TEST_F(KeyFiles, ValuesThatWouldLandInTheConfigurationAreChecked) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer.
    void (*spoil)(codec::NodeInstallInput&);
  };
  const Case cases[] = {
      {"no tunnel address", [](codec::NodeInstallInput& f) { f.TunnelAddr.clear(); }},
      {"a network, not one address", [](codec::NodeInstallInput& f) { f.TunnelAddr = "100.100.4.0/24"; }},
      {"a line in the address", [](codec::NodeInstallInput& f) { f.TunnelAddr = "100.100.4.7/32\nPostUp = x"; }},
      {"private key not a key", [](codec::NodeInstallInput& f) { f.PrivateKey = "short"; }},
      {"no servers", [](codec::NodeInstallInput& f) { f.Servers.Infos.clear(); }},
      {"server key not a key", [](codec::NodeInstallInput& f) { f.Servers.Infos[1].PublicKey = "k"; }},
      {"endpoint without port", [](codec::NodeInstallInput& f) { f.Servers.Infos[0].AdvertiseAddress = "10.0.0.1"; }},
      {"endpoint with a line", [](codec::NodeInstallInput& f) { f.Servers.Infos[0].AdvertiseAddress = "a:1\n[Peer]"; }},
      {"server tunnel address", [](codec::NodeInstallInput& f) { f.Servers.Infos[0].TunnelIP = "x"; }},
      {"a server twice", [](codec::NodeInstallInput& f) { f.Servers.Infos[1].PublicKey = kServer1; }},
  };
  for (const auto& c : cases) {
    // Starting from a good file each time leaves the case's own change as the only cause of a
    // refusal.
    auto f = goodFile();
    c.spoil(f);
    EXPECT_FALSE(provisionFromKeyFile(f)) << c.name;
  }
}

// Runs no command: it records each call and keeps a model of the rules added so far. The action
// flag is replaced by "?" in both stored and looked-up rules, so a check with "-C" matches the
// rule that "-A" or "-I" added.
class RecordingRunner : public util::ProcessRunner {
 public:
  util::Result<util::ProcessResult> run(const std::vector<std::string>& argv, const util::ProcessOptions&) override {
    calls.push_back(argv);
    util::ProcessResult r;
    // "-C" finds a rule only once it was added.
    if (argv.size() > 1 && std::find(argv.begin(), argv.end(), "-C") != argv.end()) {
      auto added = argv;
      for (auto& a : added) {
        if (a == "-C") a = "?";
      }
      // Mirrors iptables, which exits with 0 when the rule exists and non-zero when not. Returning
      // here keeps checks out of the list of rules.
      r.exitStatus = std::find(rules.begin(), rules.end(), added) != rules.end() ? 0 : 1;
      return r;
    }
    auto key = argv;
    for (auto& a : key) {
      // Append and insert become the same mark, so the test does not tell them apart.
      if (a == "-A" || a == "-I") a = "?";
    }
    // Any command that is not a check lands here, sysctl included, which is why the test filters
    // by the program name.
    rules.push_back(key);
    return r;
  }
  std::vector<std::vector<std::string>> calls, rules;
};

// Both passes share one runner, so the second finds the rules of the first: three additions in
// total, where adding blindly would give six.
TEST(ConnectorForwarding, TurnsForwardingOnAndAddsEachRuleOnce) {
  RecordingRunner runner;
  ASSERT_TRUE(enableConnectorForwarding(runner, "vyc0"));
  ASSERT_TRUE(enableConnectorForwarding(runner, "vyc0"));
  std::vector<std::vector<std::string>> added;
  for (const auto& r : runner.rules) {
    if (r.front() == "iptables") added.push_back(r);
  }
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], (std::vector<std::string>{"iptables", "-t", "nat", "?", "POSTROUTING", "-s", "100.100.0.0/16",
                                                "!", "-o", "vyc0", "-j", "MASQUERADE"}));
  // Forwarding is switched on before the first iptables call.
  EXPECT_EQ(runner.calls.front(), (std::vector<std::string>{"sysctl", "-w", "net.ipv4.ip_forward=1"}));
}

}  // namespace
}  // namespace veyra::client
