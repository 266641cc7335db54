/*
 * Tests how the data of a login reply becomes a WireGuard configuration and a session, and how
 * both are stored. Each test starts from one good JSON reply, changes what it needs, decodes it
 * and passes it on with the address the user logged in to, which selects the server to peer with.
 * The file tests then write the result to a temporary directory and read it back, checking the key
 * file's mode and the session's round trip.
 */
#include "provisioning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/json.hpp"

namespace veyra::client {
namespace {

// Two valid keys (32 bytes each in Base64).
constexpr char kClientPrivate[] = "aGMzaN9tcUIifJ4xvGFoyT7baNLskG9ewJGetW5tJKD=";
// The JSON below repeats both keys literally, so a change here has to be made there too.
constexpr char kServerPublic[] = "c2VydmVyLXNlcnZlci1zZXJ2ZXItc2VydmVyLXNlcnY=";

// A login reply as the server sends its data: server 1 and 2 online,
// proxy networks from a connector and from the server settings.
codec::Json loginData() {
  return codec::Json::parse(R"({
    "ServerPublicKey": "c2VydmVyLXNlcnZlci1zZXJ2ZXItc2VydmVyLXNlcnY=",
    "UserNickName": "Superman",
    "Interface": {"addresses": ["100.100.23.7/32"],
                  "private_key": "aGMzaN9tcUIifJ4xvGFoyT7baNLskG9ewJGetW5tJKD=", "listen_port": 51920},
    "Servers": {"proxyNet": ["10.214.1.0/24", "192.168.5.0/24", "10.214.1.0/24"],
                "infos": [{"publicKey": "k1", "advertiseAddress": "10.213.0.1:51920", "clusterIP": "10.213.0.1",
                           "tunnelIP": "100.100.100.1", "weight": 1},
                          {"publicKey": "k2", "advertiseAddress": "198.51.100.2:51920", "clusterIP": "10.213.0.2",
                           "tunnelIP": "100.100.100.2", "weight": 1}]}})");
}

// A value-returning function cannot use gtest's ASSERT macros, so a failed decode is recorded and
// the test goes on with whatever was filled in.
LoginReply decode(const codec::Json& data) {
  LoginReply reply;
  auto st = codec::fromJson(data, reply);
  EXPECT_TRUE(st) << st.error().message();
  return reply;
}

TEST(Provision, PeersWithTheServerLoggedIntoAndRoutesEveryProxyNetworkOnce) {
  auto p = provisionFromLogin(decode(loginData()), "10.213.0.2");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->wgConf, std::string("[Interface]\n"
                                   "PrivateKey = ") + kClientPrivate + "\n"
                                   "ListenPort = 51920\n"
                                   "\n"
                                   "[Peer]\n"
                                   "PublicKey = " + kServerPublic + "\n"
                                   "Endpoint = 198.51.100.2:51920\n"
                                   "AllowedIPs = 100.100.0.0/16, 10.214.1.0/24, 192.168.5.0/24\n"
                                   "PersistentKeepalive = 25\n");
  EXPECT_EQ(p->session, (Session{"100.100.23.7/32", "100.100.100.2",
                                 {"100.100.0.0/16", "10.214.1.0/24", "192.168.5.0/24"}}));
}

TEST(Provision, UnknownServerAddressFallsBackToTheFirstAndNullProxyNetIsNone) {
  auto data = loginData();
  data["Servers"]["proxyNet"] = nullptr;
  data["Interface"].erase("listen_port");
  auto p = provisionFromLogin(decode(data), "vpn.example.net");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_NE(p->wgConf.find("Endpoint = 10.213.0.1:51920\nAllowedIPs = 100.100.0.0/16\n"), std::string::npos)
      << p->wgConf;
  EXPECT_EQ(p->wgConf.find("ListenPort"), std::string::npos);
  EXPECT_EQ(p->session.ServerTunnelIP, "100.100.100.1");
}

TEST(Provision, RefusesRepliesThatWouldBreakOrExtendTheConfiguration) {
  struct Case {
    const char* name;
    const char* pointer;  // JSON pointer of the value replaced
    codec::Json value;
    const char* error;
  };
  // Several values hide a line break: written as they are, they would add a peer, a second
  // endpoint or wider AllowedIPs. Each must be refused with a message naming the value, so the
  // test also proves that the right check caught it.
  const std::vector<Case> cases{
      {"line in the private key", "/Interface/private_key",
       std::string(kClientPrivate) + "\n[Peer]\nPublicKey = x", "private key is not a Base64 WireGuard key"},
      {"short server key", "/ServerPublicKey", "AAAA", "server public key is not a Base64 WireGuard key"},
      {"no address", "/Interface/addresses", codec::Json::array(), "no tunnel address"},
      {"address not a network", "/Interface/addresses/0", "100.100.23.7/32\nx", "tunnel address is not a network"},
      {"line in a proxy network", "/Servers/proxyNet/1", "10.0.0.0/8\nEndpoint = 1.2.3.4:5",
       "proxy network is not a network"},
      {"line in the endpoint", "/Servers/infos/0/advertiseAddress", "10.213.0.1:51920\nAllowedIPs = 0.0.0.0/0",
       "advertise address is not host:port"},
      {"endpoint without port", "/Servers/infos/0/advertiseAddress", "10.213.0.1",
       "advertise address is not host:port"},
      {"no servers", "/Servers/infos", codec::Json::array(), "login reply lists no server"},
      {"bad server tunnel address", "/Servers/infos/0/tunnelIP", "", "server tunnel address is not an address"},
  };
  for (const auto& c : cases) {
    auto data = loginData();
    // Only the value at the pointer changes. A pointer to a missing key would create it instead of
    // failing, so the paths must match the reply's spelling exactly.
    data[codec::Json::json_pointer(c.pointer)] = c.value;
    // This address selects the first server, the one the "/Servers/infos/0" cases spoil.
    auto p = provisionFromLogin(decode(data), "10.213.0.1");
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << c.name << ": " << p.error().message();
  }
}

class ProvisionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the name has to be a writable array.
    char tmpl[] = "/tmp/veyra-client-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ProvisionFiles, KeyFileIsPrivateEvenWhenAnOlderOneWasNotAndTheSessionReadsBack) {
  const std::string dir = root_ + "/client";
  auto p = provisionFromLogin(decode(loginData()), "10.213.0.1");
  ASSERT_TRUE(p);
  std::filesystem::create_directory(dir);
  // The mode passed when opening applies only to a new file; writing into this readable one
  // without more care would leave the private key at 0644. The explicit chmod makes that starting
  // point independent of the umask.
  std::ofstream(wgConfPath(dir)) << "old";
  ::chmod(wgConfPath(dir).c_str(), 0644);

  ASSERT_TRUE(writeProvision(dir, *p));
  struct stat st{};
  ASSERT_EQ(::stat(wgConfPath(dir).c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream written;
  written << std::ifstream(wgConfPath(dir)).rdbuf();
  EXPECT_EQ(written.str(), p->wgConf);

  auto session = readSession(dir);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, p->session);
}

TEST_F(ProvisionFiles, MissingSessionAsksForALogin) {
  // The directory was never created, so this covers a client that has not logged in yet.
  auto session = readSession(root_ + "/nothing");
  ASSERT_FALSE(session);
  EXPECT_NE(session.error().message().find("log in first"), std::string::npos);
}

}  // namespace
}  // namespace veyra::client
