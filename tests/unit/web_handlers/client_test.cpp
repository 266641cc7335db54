// Client login and own-data update against a real database and a fake
// tunnel device that keeps its peers like the real one.
#include "web/handlers/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "store/dao.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/temp_database.hpp"
#include "web_handlers/json_post.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// Repeats one byte through the whole key, so keyOf(0x11) and keyOf(0x22) are easy to tell apart.
// No private half exists for such a key; it serves only as a public key to compare with.
wg::Key keyOf(std::uint8_t b) {
  wg::Key k{};
  k.fill(b);
  return k;
}

// Fixture with one valid user and one online server. The fakes capture this and read the members
// when they are called, so a test can still change deviceUp_, servers_ or serverNets_ after SetUp
// and the next login sees the change.
class ClientLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs without
    // a database.
    ASSERT_TRUE(tmp_.ready());
    addUser("alice", codec::sm3Hex("secret-1"), "Alice", "100.100.7.7/32");
    deviceUp_ = true;
    // Same byte as s1.PublicKey below: the device and the one listed server stand for the same
    // machine.
    device_.publicKey = keyOf(0x11);
    deps_.db = &tmp_.db();
    deps_.device = [this](const std::string&) -> util::Result<wg::DeviceSnapshot> {
      if (!deviceUp_) return util::fail("no such device");
      return device_;
    };
    // Stands in for adding a peer to the device. The key is parsed first, so a malformed key
    // returns an error with nothing added or recorded. The peer goes into device_, which means the
    // next login's snapshot shows it, as the second-login test needs.
    deps_.online = [this](const tunnel::PeerConf& p) -> util::Status {
      wg::PeerSnapshot s;
      auto key = tunnel::parseKey(p.PublicKey);
      if (!key) return util::fail(key.error());
      s.publicKey = *key;
      for (const auto& a : p.AllowedIPs) s.allowedIps.push_back(*util::IpNet::parseCidr(a));
      device_.peers.push_back(s);
      onlineCalls_.push_back(p);
      // Taken at this moment because the final content of waiting_ could not show whether the key
      // was announced before or after the peer was added.
      waitingWhenAdded_.push_back(std::find(waiting_.begin(), waiting_.end(), p.PublicKey) != waiting_.end());
      return util::ok();
    };
    // Records the call, then removes the peers whose key has this base64 text. It reports success
    // even when none matches, so tests check offlineCalls_ as well as the remaining peers.
    deps_.offline = [this](const std::string& key) -> util::Status {
      offlineCalls_.push_back(key);
      std::erase_if(device_.peers, [&](const wg::PeerSnapshot& s) { return tunnel::keyToBase64(s.publicKey) == key; });
      return util::ok();
    };
    // The count lets a test prove that a refused login stopped before this step. The keys
    // themselves are real, because one test derives the public key again from the private key it
    // was handed.
    deps_.generateKey = [this] {
      ++keysMade_;
      return tunnel::GenerateKey();
    };
    deps_.addWaiting = [this](const std::string& key) { waiting_.push_back(key); };
    deps_.onlineServers = [this]() -> util::Result<std::vector<cluster::ServerStatus>> { return servers_; };
    deps_.serverProxyNets = [this]() -> util::Result<std::vector<std::string>> { return serverNets_; };
    deps_.tunnelPool = [] { return tunnel::cWGConfig{}.TunnelNet; };
    cluster::ServerStatus s1;
    s1.ClusterId = 1;
    s1.ClusterIP = "10.0.0.1";
    s1.AdvertiseAddress = "203.0.113.1:51920";
    s1.PublicKey = tunnel::keyToBase64(keyOf(0x11));
    s1.TunnelIP = "100.100.100.1";
    s1.Weight = 3;
    servers_ = {s1};
  }

  // Stores the digest exactly as given, so callers hash the password themselves. The address is
  // not checked either, which lets a test plant a row that a login has to refuse.
  void addUser(const std::string& name, const std::string& digest, const std::string& nick, const std::string& addr) {
    exec([&](store::Connection& conn) -> util::Status {
      store::Changes<store::User> c;
      c.set(&store::User::Id, "id-" + name)
          .set(&store::User::Username, name)
          .set(&store::User::Password, digest)
          .set(&store::User::NickName, nick)
          .set(&store::User::TunnelAddress, addr);
      auto done = store::insert(conn, store::tables::user, c);
      return done ? util::ok() : util::Status(util::fail(done.error()));
    });
  }
  // nets is the raw column text, not a list, so damaged JSON can be stored too. The key columns
  // are built from the address to keep them distinct per row.
  void addNode(const std::string& addr, const std::string& type, const std::string& nets) {
    exec([&](store::Connection& conn) -> util::Status {
      store::Changes<store::Node> c;
      c.set(&store::Node::TunnelAddress, addr)
          .set(&store::Node::TypeName, type)
          .set(&store::Node::PublicKey, "key-" + addr)
          .set(&store::Node::PrivateKey, "sealed-" + addr)
          .set(&store::Node::Endpoint, "")
          .set(&store::Node::ProxyNet, nets);
      auto done = store::insert(conn, store::tables::node, c);
      return done ? util::ok() : util::Status(util::fail(done.error()));
    });
  }
  // Runs body on a connection and fails the test on an error. The ASSERT returns from exec alone:
  // a test body that called addUser or addNode carries on after the failure, though it is still
  // reported.
  template <class F>
  void exec(F body) {
    auto st = tmp_.db().withConnection(util::Context::background(), body);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Calls the handler function directly, without routing or JSON. The second argument is what a
  // client sends, the SM3 hex digest and not the password.
  util::Result<NodeUserLoginOutput> login(const std::string& user, const std::string& digest) {
    return LoginWithPasswd(deps_, util::Context::background(), user, digest);
  }

  tunnel::test_support::TempDatabase tmp_;
  ClientDeps deps_;
  bool deviceUp_ = false;
  wg::DeviceSnapshot device_;
  std::vector<tunnel::PeerConf> onlineCalls_;
  std::vector<std::string> offlineCalls_, waiting_;
  // One entry for each successful online call, in step with onlineCalls_.
  std::vector<bool> waitingWhenAdded_;
  int keysMade_ = 0;
  std::vector<cluster::ServerStatus> servers_;
  std::vector<std::string> serverNets_;
};

TEST_F(ClientLogin, ProvisionsAPeerAndRepliesWithEverythingTheClientNeeds) {
  auto out = login("alice", codec::sm3Hex("secret-1"));
  ASSERT_TRUE(out) << out.error().message();
  // Fatal on purpose, since the next line takes element 0.
  ASSERT_EQ(onlineCalls_.size(), 1u);
  const auto& peer = onlineCalls_[0];
  EXPECT_EQ(peer.AllowedIPs, std::vector<std::string>{"100.100.7.7/32"});
  // A client connects from wherever it is, so the server has no endpoint to store for it and does
  // not keep the connection alive from its side.
  EXPECT_TRUE(peer.Endpoint.empty());
  EXPECT_FALSE(peer.Keepalive);
  EXPECT_EQ(waiting_, std::vector<std::string>{peer.PublicKey});
  // Waiting already when the peer appears: a reconciliation pass reading
  // the device in between must not drop it.
  EXPECT_EQ(waitingWhenAdded_, std::vector<bool>{true});
  // The handed-out private key belongs to the registered public key.
  EXPECT_EQ(*tunnel::publicKeyOf(out->Interface.PrivateKey), peer.PublicKey);

  // Checked as JSON because the key names are part of what a client reads, and they do not follow
  // one style: listen_port sits beside advertiseAddress and ServerPublicKey.
  auto json = codec::toJson(*out);
  EXPECT_EQ(json["ServerPublicKey"], tunnel::keyToBase64(keyOf(0x11)));
  EXPECT_EQ(json["UserNickName"], "Alice");
  EXPECT_EQ(json["Interface"]["addresses"], Json::array({"100.100.7.7/32"}));
  EXPECT_EQ(json["Interface"]["listen_port"], 51920);
  EXPECT_EQ(json["Interface"]["post_up"], "");  // no hook scripts for clients
  EXPECT_EQ(json["Servers"]["infos"][0]["advertiseAddress"], "203.0.113.1:51920");
  EXPECT_EQ(json["Servers"]["infos"][0]["weight"], 3);
}

// An unknown user, a wrong digest and a name in the wrong case must be indistinguishable from the
// reply. The counters at the end show that none of them got as far as making a key or adding a
// peer.
TEST_F(ClientLogin, BadCredentialsAllGetTheSameAnswerAndTouchNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice", codec::sm3Hex("wrong")},
      {"nobody", codec::sm3Hex("secret-1")},
      {"alice", "secret-1"},  // the password itself instead of its digest
      {"ALICE", codec::sm3Hex("secret-1")},
  };
  // The right digest with its hex letters in upper case. It denotes the same bytes but is a
  // different string, and the login must refuse it.
  std::string upper = codec::sm3Hex("secret-1");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The ASSERT leaves only this lambda, before error() is read from a result that holds a value.
  // The remaining cases still run.
  auto check = [&](const std::string& user, const std::string& digest) {
    auto out = login(user, digest);
    ASSERT_FALSE(out) << user;
    EXPECT_EQ(out.error().message(), "username or Password not correct");
  };
  for (const auto& [user, digest] : cases) check(user, digest);
  check("alice", upper);
  EXPECT_EQ(keysMade_, 0);
  EXPECT_TRUE(onlineCalls_.empty());
}

// A range stored as a user's address (by a server that did not check it)
// would become the peer's allowed network: the login refuses instead.
TEST_F(ClientLogin, AStoredAddressThatIsNoSingleMemberAddressInstallsNothing) {
  for (const char* address : {"100.100.0.0/16", "0.0.0.0/0", "100.100.9.8/31", "garbage", "10.1.2.3/32"}) {
    // The address is part of the name, so each round creates a user of its own. The password is
    // right each time, which leaves the address as the reason for the refusal.
    const std::string name = std::string("r-") + address;
    addUser(name, codec::sm3Hex("pw"), "R", address);
    auto out = login(name, codec::sm3Hex("pw"));
    ASSERT_FALSE(out) << address;
    EXPECT_EQ(out.error().message(), "用户安全网络地址错误") << address;
  }
  EXPECT_EQ(keysMade_, 0);
  EXPECT_TRUE(onlineCalls_.empty());
  EXPECT_TRUE(offlineCalls_.empty());
  // The control case: with the bad rows still in the table, a user with a proper address logs in
  // as before.
  EXPECT_TRUE(login("alice", codec::sm3Hex("secret-1")));
}

TEST_F(ClientLogin, ASecondLoginLeavesOnlyTheSecondKey) {
  auto first = login("alice", codec::sm3Hex("secret-1"));
  ASSERT_TRUE(first);
  // Another participant's peer must stay.
  wg::PeerSnapshot other;
  other.publicKey = keyOf(0x22);
  other.allowedIps = {*util::IpNet::parseCidr("100.100.8.8/32"), *util::IpNet::parseCidr("10.9.0.0/16")};
  device_.peers.push_back(other);

  auto second = login("alice", codec::sm3Hex("secret-1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(offlineCalls_, std::vector<std::string>{onlineCalls_[0].PublicKey});
  ASSERT_EQ(device_.peers.size(), 2u);
  // The list was alice's first peer, then this one. Erasing the first and appending the new one
  // gives this peer at 0 and the second login's at 1, whichever of the two steps runs first.
  EXPECT_EQ(tunnel::keyToBase64(device_.peers[0].publicKey), tunnel::keyToBase64(keyOf(0x22)));
  EXPECT_EQ(tunnel::keyToBase64(device_.peers[1].publicKey), onlineCalls_[1].PublicKey);
}

// The device's own error, "no such device", does not reach the caller; the login answers with its
// own text. No key is made, so the device is read before key generation.
TEST_F(ClientLogin, ATunnelThatIsDownFailsBeforeAnyKeyIsMade) {
  deviceUp_ = false;
  auto out = login("alice", codec::sm3Hex("secret-1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "服务器安全网络未运行");
  EXPECT_EQ(keysMade_, 0);
}

// The peer is installed before the server list is needed for the reply, and the failure does not
// undo it. A later login would replace it by the same route as any earlier peer.
TEST_F(ClientLogin, NoServerOnlineFailsButThePeerStays) {
  servers_.clear();
  auto out = login("alice", codec::sm3Hex("secret-1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no server online");
  EXPECT_EQ(device_.peers.size(), 1u);
}

TEST_F(ClientLogin, ProxyNetworksAreConnectorsThenTheServersOwnInOrder) {
  addNode("100.100.2.1/32", "connector", R"(["10.1.0.0/16","10.2.0.0/16"])");
  addNode("100.100.2.2/32", "asset", R"(["10.3.0.0/16"])");
  addNode("100.100.2.3/32", "connector", R"(["10.1.0.0/16"])");
  serverNets_ = {"192.168.50.0/24"};
  auto info = getOnlineServersInfo(deps_, util::Context::background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ProxyNet,
            (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "10.1.0.0/16", "192.168.50.0/24"}));
}

// A damaged connector row costs only its bad entries: clients still log in
// and get every network that parses.
TEST_F(ClientLogin, AConnectorNetworkThatDoesNotParseIsLeftOutOfTheLogin) {
  addNode("100.100.2.1/32", "connector", R"(["10.1.0.0/16","10.9.0.0/33",7])");
  addNode("100.100.2.2/32", "connector", "not json");
  addNode("100.100.2.3/32", "connector", R"(["10.2.0.0/16"])");
  serverNets_ = {"192.168.50.0/24"};
  auto info = getOnlineServersInfo(deps_, util::Context::background());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->ProxyNet, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "192.168.50.0/24"}));
}

class ClientRoutes : public ClientLogin {
 protected:
  // The request comes from alice's own tunnel address, which is how the update route knows whose
  // data to change.
  Reply post(const Router& router, const std::string& path, const std::string& body) {
    return serve(router, {}, testing::jsonPost(path, body, "100.100.7.7"));
  }
};

TEST_F(ClientRoutes, LoginAndUpdateAnswerInTheEnvelope) {
  std::vector<std::string> updates;
  // Joins the three arguments so that one comparison covers them all. It is set before the routes
  // are registered, and updates is declared before routes, so it outlives the handler that refers
  // to it.
  deps_.userUpdateInfo = [&](const util::Context&, const std::string& addr, const std::string& pw,
                             const std::string& nick) -> util::Status {
    updates.push_back(addr + "|" + pw + "|" + nick);
    return util::ok();
  };
  WebOptions options;
  options.addresses.tunnelAddress = "100.100.100.1";
  ServerRoutes routes(options);
  registerClientRoutes(routes, deps_);

  auto ok = Json::parse(post(routes.login, "/c/login",
                             R"({"username":"alice","password":")" + codec::sm3Hex("secret-1") + R"("})")
                            .body);
  EXPECT_EQ(ok["status"], 0);
  EXPECT_EQ(ok["data"]["UserNickName"], "Alice");

  // Only the message is fixed here; for the status it is enough that it is not 0.
  auto bad = Json::parse(post(routes.login, "/c/login", R"({"username":"alice","password":"x"})").body);
  EXPECT_NE(bad["status"], 0);
  EXPECT_EQ(bad["message"], "username or Password not correct");

  auto updated = Json::parse(post(routes.user, "/c/update", R"({"nickName":"Al"})").body);
  EXPECT_EQ(updated["status"], 0);
  // The address is the sender's IP with /32 added, not something from the body. The password was
  // absent from the body and arrives as an empty string, hence the two bars in a row.
  EXPECT_EQ(updates, std::vector<std::string>{"100.100.7.7/32||Al"});
}

}  // namespace
}  // namespace veyra::web::handlers
