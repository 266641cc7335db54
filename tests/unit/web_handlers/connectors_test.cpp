// The connector, node and server proxy network routes against a real
// database, with the replicated operations run as the executors of a
// one-server cluster: the checks and their texts, networks rewritten to
// their network address, what a refused request leaves, and the key files.
#include "web/handlers/connectors.hpp"

#include <gtest/gtest.h>

#include "codec/records.hpp"
#include "codec/seal.hpp"
#include "util/ids.hpp"
#include "tunnel/temp_database.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using test_support::bg;
using testing::kAdminIp;

class ConnectorRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    // The admin must be in the table before reflush reads it, and the address must be the one the
    // test requests come from; otherwise the admin routes would turn them away.
    ASSERT_TRUE(tmp_.db().execute(bg,
                                  "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\", "
                                  "\"is_admin\") VALUES ('admin', 'superman', 'd', ?, 1)",
                                  {std::string(kAdminIp) + "/32"}));
    ASSERT_TRUE(admins_.reflush(tmp_.db()));
    options_.addresses.tunnelAddress = "100.100.100.1";
    options_.admins = &admins_;
    routes_ = std::make_unique<ServerRoutes>(options_);
    ConnectorsDeps d;
    d.db = &tmp_.db();
    d.ops.add = [this](const ops::ConnectorUpdateInput& in) { return ops::ConnectorAddExec(ops_, bg, in); };
    // Keeps the input as the handler built it, before the executor works on it, so a test can see
    // which fields were left empty.
    d.ops.edit = [this](const ops::ConnectorUpdateInput& in) {
      sentEdit_ = in;
      return ops::ConnectorEditExec(ops_, bg, in);
    };
    d.ops.delById = [this](const std::string& id) {
      calls_.push_back("delById " + id);
      return ops::ConnectorDelByIDExec(ops_, bg, id);
    };
    d.ops.delByTunAddr = [this](const std::string& address) {
      calls_.push_back("delByTunAddr " + address);
      return ops::ConnectorDelByTunAddrExec(ops_, bg, address);
    };
    d.ops.nodeAdd = [this](const ops::NodeUpdateInput& in) { return ops::NodeAddExec(ops_, bg, in); };
    d.ops.nodeDel = [this](const std::string& address) { return ops::NodeDelExec(ops_, bg, address); };
    // Keeps the network as received, which shows whether the handler had already rewritten it. The
    // delete below only records its call, so serverNets_ does not shrink.
    d.ops.serverProxyNetAdd = [this](const util::Context&, const std::string& net) {
      calls_.push_back("serverAdd " + net);
      serverNets_.push_back(net);
      return util::ok();
    };
    d.ops.serverProxyNetDel = [this](const util::Context&, const std::string& net) {
      calls_.push_back("serverDel " + net);
      return util::ok();
    };
    d.newId = [] { return util::newId(); };
    d.freeTunnelIp = [this](const util::Context&) -> util::Result<std::string> {
      return "100.100.4." + std::to_string(++addresses_) + "/32";
    };
    // Readable text in place of real keys, which makes it possible to search the tables for
    // "priv-1" and to name peers in offlined_.
    d.generateKey = [this]() -> util::Result<tunnel::Keys> {
      ++keys_;
      return tunnel::Keys{"priv-" + std::to_string(keys_), "pub-" + std::to_string(keys_)};
    };
    d.serverProxyNets = [this]() -> util::Result<std::vector<std::string>> { return serverNets_; };
    d.reservedNetworks = [] {
      return ReservedNetworks{{"10.77.0.1", "10.77.0.3"}, *util::IpNet::parseCidr("100.100.0.0/16")};
    };
    d.keyFiles.db = &tmp_.db();
    // Returns the member's value at the time of the request, so a test can set the online servers
    // after the routes are registered.
    d.keyFiles.onlineServers = [this] { return online_; };
    d.applyPending = [this] { return pending_; };
    d.pages = templateTree();
    registerConnectorRoutes(routes_->Admin, std::move(d));
  }

  // Goes in by the user router, from which the admin handlers are reached for an admin's address.
  Reply serveRaw(const Request& r) { return serve(routes_->user, {}, r); }
  Json post(const std::string& path, const Json& body) {
    return Json::parse(serveRaw(testing::jsonPost(path, body.dump(), kAdminIp)).body);
  }
  Request getRequest(const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remoteIp = kAdminIp;
    return r;
  }
  Json list() { return Json::parse(serveRaw(getRequest("/connector/list")).body); }
  // Dumps both tables as text in insertion order. Equal dumps before and after a request mean that
  // no row or column changed, and two empty tables give an empty string.
  std::string tables() {
    std::string out;
    for (const char* t : {"connector", "node"}) {
      auto r = tmp_.db().query(bg, std::string("SELECT * FROM \"") + t + "\" ORDER BY rowid");
      for (const auto& row : *r) {
        out += t;
        for (const auto& v : row) out += "|" + store::sqlText(v);
        out += "\n";
      }
    }
    return out;
  }

  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  std::vector<std::string> offlined_;
  // Built from tmp_ and offlined_, so it has to stay declared after them. The callback stands for
  // taking a peer off the tunnel and only notes its key.
  ops::ConnectorOpsDeps ops_{tmp_.db(), [this](const std::string& key) {
                               offlined_.push_back(key);
                               return util::ok();
                             }};
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  // Starts as a successful but empty list, which is a different case from a failed lookup.
  util::Result<std::vector<cluster::ServerStatus>> online_ = std::vector<cluster::ServerStatus>{};
  std::vector<std::string> serverNets_{"172.16.0.0/12"};
  std::vector<std::string> calls_;
  ops::ConnectorUpdateInput sentEdit_;
  int addresses_ = 0, keys_ = 0;
  bool pending_ = false;
};

TEST_F(ConnectorRoutes, ThePageCarriesTheApplyPendingFlag) {
  for (bool pending : {false, true}) {
    // Changed after registration, so the page must ask for the flag on each request and not keep
    // the first answer.
    pending_ = pending;
    auto reply = serveRaw(getRequest("/connector"));
    EXPECT_EQ(reply.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find(std::string(R"("name": "连接器", "alert": )") + (pending ? "true" : "false")),
              std::string::npos)
        << reply.body.substr(0, 600);
  }
}

TEST_F(ConnectorRoutes, AddStoresNetworksAsTheirNetworkAndTheListingCarriesNoPrivateKey) {
  auto added = post("/connector/add", {{"name", "c1"}, {"proxyNet", {"10.1.2.3/16", "192.168.7.9/24"}}, {"weight", 3}});
  ASSERT_EQ(added["status"], 0) << added;
  EXPECT_EQ(added["data"], (Json{{"tunnelAddress", "100.100.4.1/32"}}));

  auto l = list();
  ASSERT_EQ(l["status"], 0) << l;
  EXPECT_EQ(l["data"]["serverProxyNet"], Json::array({"172.16.0.0/12"}));
  ASSERT_EQ(l["data"]["connectors"].size(), 1u);
  const auto& c = l["data"]["connectors"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  // ordered_json keeps the keys as they came, so this pins their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tunnelAddress", "weight", "publicKey", "privateKey",
                                            "endpoint", "proxyNet", "createAt"}));
  EXPECT_EQ(c["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(c["name"], "c1");
  EXPECT_EQ(c["weight"], 3);
  EXPECT_EQ(c["publicKey"], "pub-1");
  // The field stays in the reply but is blank: the key itself is given out only in a key file.
  EXPECT_EQ(c["privateKey"], "");
  EXPECT_EQ(c["endpoint"], "");
  EXPECT_EQ(c["proxyNet"], Json::array({"10.1.0.0/16", "192.168.7.0/24"}));
  EXPECT_EQ(tables().find("priv-1"), std::string::npos);  // sealed in the node row

  serverNets_.clear();
  // Removes the connector row behind the handlers' back and leaves its node row. The listing goes
  // by connector rows, so it is now empty, and both lists must come out as empty arrays and not as
  // null.
  tmp_.db().execute(bg, "DELETE FROM \"connector\"");
  EXPECT_EQ(list()["data"], (Json{{"serverProxyNet", Json::array()}, {"connectors", Json::array()}}));
}

TEST_F(ConnectorRoutes, RefusedRequestsNameTheirFaultAndChangeNothing) {
  // Gives the edit cases an existing connector to aim at, and a first state to compare with. It
  // also uses up the one address counted at the end.
  ASSERT_EQ(post("/connector/add", {{"name", "c1"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 1}})["status"], 0);
  const auto id = list()["data"]["connectors"][0]["id"].get<std::string>();
  const auto before = tables();
  struct Case {
    const char* path;
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.9.0.0/16"}}, {"weight", 0}}, "权重必须大于0"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.9.0.0/16"}}, {"weight", -4}}, "权重必须大于0"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.9.0.0/16", "10.9.0.1"}}, {"weight", 1}},
       "代理网络错误：10.9.0.1"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"garbage"}}, {"weight", 1}}, "代理网络错误：garbage"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.0.0.0/33"}}, {"weight", 1}}, "代理网络错误：10.0.0.0/33"},
      {"/connector/edit", {{"id", id}, {"name", "x"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 0}}, "权重必须大于0"},
      {"/connector/edit", {{"id", id}, {"name", "x"}, {"proxyNet", {"10.8.0.0"}}, {"weight", 2}},
       "代理网络错误：10.8.0.0"},
      {"/connector/del", Json::object(), "参数错误"},
      {"/connector/del", {{"id", ""}, {"tunAddr", ""}}, "参数错误"},
      {"/connector/serverProxyNet/add", {{"proxyNet", "10.5.0.0"}}, "参数错误"},
      {"/connector/serverProxyNet/add", {{"proxyNet", ""}}, "参数错误"},
      {"/node/add", {{"proxyNet", {"10.20.0.0/16", "nope/8"}}}, "代理网络错误：nope/8"},
      // Another server's cluster address, or the secure network, routed to
      // a connector would cut servers and members off on every server.
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.77.0.3/32"}}, {"weight", 1}},
       "代理网络错误：10.77.0.3/32 包含集群服务器地址 10.77.0.3"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"10.9.0.0/16", "0.0.0.0/0"}}, {"weight", 1}},
       "代理网络错误：0.0.0.0/0 包含集群服务器地址 10.77.0.1"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"100.100.7.0/24"}}, {"weight", 1}},
       "代理网络错误：100.100.7.0/24 与安全网络重叠"},
      {"/connector/add", {{"name", "c2"}, {"proxyNet", {"100.0.0.0/8"}}, {"weight", 1}},
       "代理网络错误：100.0.0.0/8 与安全网络重叠"},
      {"/connector/edit", {{"id", id}, {"name", "x"}, {"proxyNet", {"10.77.0.2/31"}}, {"weight", 2}},
       "代理网络错误：10.77.0.2/31 包含集群服务器地址 10.77.0.3"},
      {"/node/add", {{"proxyNet", {"10.0.0.0/8"}}}, "代理网络错误：10.0.0.0/8 包含集群服务器地址 10.77.0.1"},
      {"/connector/serverProxyNet/add", {{"proxyNet", "10.77.0.0/16"}},
       "代理网络错误：10.77.0.0/16 包含集群服务器地址 10.77.0.1"},
      {"/connector/serverProxyNet/add", {{"proxyNet", "100.100.100.0/24"}},
       "代理网络错误：100.100.100.0/24 与安全网络重叠"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_NE(r["status"], 0) << c.path << " " << c.body;
    // The exact text is compared, since it is what tells the admin which entry to correct.
    EXPECT_EQ(r["message"], c.message) << c.path << " " << c.body;
  }
  // Refusal has to come before the first write, so neither a node without its connector nor a
  // half-made edit may remain.
  EXPECT_EQ(tables(), before);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(offlined_.empty());
  EXPECT_EQ(addresses_, 1);  // no address or key drawn for a refused add
}

TEST_F(ConnectorRoutes, EditSendsIdNameNetworksAndWeightAndOnlyANetworkChangeTakesThePeerOffline) {
  ASSERT_EQ(post("/connector/add", {{"name", "c1"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 1}})["status"], 0);
  const auto id = list()["data"]["connectors"][0]["id"].get<std::string>();

  ASSERT_EQ(post("/connector/edit", {{"id", id}, {"name", "renamed"}, {"proxyNet", {"10.8.1.1/16"}}, {"weight", 9}})
                ["status"],
            0);
  EXPECT_EQ(sentEdit_.Id, id);
  EXPECT_EQ(sentEdit_.ProxyNet, std::vector<std::string>{"10.8.0.0/16"});
  // The edit form does not carry the address or the private key. They go out empty, and the
  // connector keeps its stored ones.
  EXPECT_TRUE(sentEdit_.TunnelAddress.empty());
  EXPECT_TRUE(sentEdit_.PrivateKey.empty());
  EXPECT_TRUE(offlined_.empty());  // only renamed: the peer stays online
  auto c = list()["data"]["connectors"][0];
  EXPECT_EQ(c["name"], "renamed");
  EXPECT_EQ(c["weight"], 9);

  // Now a second network is really added, so the peer with the old set is taken offline by its
  // public key.
  ASSERT_EQ(post("/connector/edit", {{"id", id}, {"name", "renamed"}, {"proxyNet", {"10.8.0.0/16", "10.9.0.0/16"}},
                                     {"weight", 9}})["status"],
            0);
  EXPECT_EQ(offlined_, std::vector<std::string>{"pub-1"});
  EXPECT_EQ(list()["data"]["connectors"][0]["proxyNet"], Json::array({"10.8.0.0/16", "10.9.0.0/16"}));

  // Without an id there is no connector to edit, and the request must fail instead of creating
  // one.
  auto missing = post("/connector/edit", {{"name", "x"}, {"weight", 1}});
  EXPECT_NE(missing["status"], 0);
}

TEST_F(ConnectorRoutes, DeleteUsesTheIdBeforeTheTunnelAddress) {
  ASSERT_EQ(post("/connector/add", {{"name", "c1"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 1}})["status"], 0);
  ASSERT_EQ(post("/connector/add", {{"name", "c2"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 2}})["status"], 0);
  const auto id1 = list()["data"]["connectors"][0]["id"].get<std::string>();

  // The two fields point to different connectors on purpose: the id is c1's, the address c2's. Had
  // the address won, or both been used, the second delete would not find c2 and the lists below
  // would differ.
  ASSERT_EQ(post("/connector/del", {{"id", id1}, {"tunAddr", "100.100.4.2/32"}})["status"], 0);
  ASSERT_EQ(post("/connector/del", {{"tunAddr", "100.100.4.2/32"}})["status"], 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"delById " + id1, "delByTunAddr 100.100.4.2/32"}));
  EXPECT_EQ(offlined_, (std::vector<std::string>{"pub-1", "pub-2"}));
  // Deleting a connector by either route removes its node row too, otherwise the dump would not be
  // empty.
  EXPECT_EQ(tables(), "");
}

TEST_F(ConnectorRoutes, ANodeIsAConnectorOnlyWithNetworksAndServerNetworksGoOutAsTheirNetwork) {
  // A body without proxyNet is valid and still gets an address. The node is then stored as an
  // asset; the second one, with a network, is stored as a connector.
  auto bare = post("/node/add", Json::object());
  ASSERT_EQ(bare["status"], 0) << bare;
  EXPECT_EQ(bare["data"]["tunnelAddress"], "100.100.4.1/32");
  ASSERT_EQ(post("/node/add", {{"proxyNet", {"10.30.1.1/16"}}})["status"], 0);
  auto nodes = tmp_.db().query(bg, "SELECT \"type_name\", \"proxy_net\" FROM \"node\" ORDER BY rowid");
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(store::sqlText(nodes->at(0).at(0)), "asset");
  EXPECT_EQ(store::sqlText(nodes->at(1).at(0)), "connector");
  EXPECT_EQ(store::sqlText(nodes->at(1).at(1)), R"(["10.30.0.0/16"])");

  ASSERT_EQ(post("/node/del", {{"tunnelAddress", "100.100.4.1/32"}})["status"], 0);
  // An empty body names no node, so it is refused and the remaining row stays.
  EXPECT_NE(post("/node/del", Json::object())["status"], 0);
  EXPECT_EQ(tmp_.db().query(bg, "SELECT 1 FROM \"node\"")->size(), 1u);

  ASSERT_EQ(post("/connector/serverProxyNet/add", {{"proxyNet", "10.5.6.7/16"}})["status"], 0);
  ASSERT_EQ(post("/connector/serverProxyNet/del", {{"proxyNet", "10.5.6.7/16"}})["status"], 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"serverAdd 10.5.0.0/16", "serverDel 10.5.6.7/16"}));
}

TEST_F(ConnectorRoutes, KeyFilesListTheOnlineServersAndNeedAnIdOrAddress) {
  ASSERT_EQ(post("/connector/add", {{"name", "c1"}, {"proxyNet", {"10.8.0.0/16"}}, {"weight", 1}})["status"], 0);
  const auto id = list()["data"]["connectors"][0]["id"].get<std::string>();
  cluster::ServerStatus self;
  self.PublicKey = "server-pub";
  self.AdvertiseAddress = "10.213.0.1:51820";
  self.TunnelIP = "100.100.100.1";
  self.Weight = 1;
  // The other servers are down: this one alone is listed.
  online_ = std::vector<cluster::ServerStatus>{self};

  // Three ways to ask for the same node, so one set of expectations fits them all: by connector
  // id, by tunnel address, and through the node route.
  const std::vector<std::string> targets{"/connector/keyFile?id=" + id, "/connector/keyFile?tunAddr=100.100.4.1/32",
                                         "/node/keyFile?tunAddr=100.100.4.1/32"};
  for (const auto& target : targets) {
    auto reply = serveRaw(getRequest(target));
    ASSERT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.headers["Content-Disposition"], "attachment;filename=security.vkey") << target;
    codec::NodeInstallInput file;
    // The body is an encoded file and not JSON, so it is decoded with the same codec before its
    // fields are compared.
    ASSERT_TRUE(codec::DecodeData(reply.body, file)) << target;
    EXPECT_EQ(file.TunnelAddr, "100.100.4.1/32") << target;
    // The key is sealed in the database and blank in the listing; here it must come back in the
    // clear, since the node needs it to connect.
    EXPECT_EQ(file.PrivateKey, "priv-1") << target;
    ASSERT_EQ(file.Servers.Infos.size(), 1u) << target;
    EXPECT_EQ(file.Servers.Infos[0].PublicKey, "server-pub") << target;
  }

  struct Case {
    std::string target;
    std::string message;
  };
  // With no id or address the parameters are refused, while an unknown one is named in the
  // message. The wording differs with the field used for the lookup.
  const Case cases[] = {
      {"/connector/keyFile", "参数错误"},
      {"/node/keyFile", "参数错误"},
      {"/connector/keyFile?id=nope", "can not find id :nope"},
      {"/node/keyFile?tunAddr=100.100.4.9/32", "can not find taddr :100.100.4.9/32"},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(serveRaw(getRequest(c.target)).body);
    EXPECT_EQ(r["message"], c.message) << c.target;
  }
  // The id is still valid, so the failure comes from the empty server list: a key file without any
  // server to connect to is not handed out.
  online_ = std::vector<cluster::ServerStatus>{};
  EXPECT_EQ(Json::parse(serveRaw(getRequest("/connector/keyFile?id=" + id)).body)["message"], "no server online");
}

}  // namespace
}  // namespace veyra::web::handlers
