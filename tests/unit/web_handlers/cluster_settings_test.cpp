/*
 * Exercises the cluster settings handlers at two levels. The status merge, its JSON form and the
 * address completion are called as plain functions with hand-made server lists, while the mode
 * change and server update go through real routes as an admin. In the route tests the dependencies
 * write each call to a list, so a test can tell a request that was passed on from one that was
 * answered without any change. No database or cluster is involved.
 */
#include "web/handlers/cluster_settings.hpp"

#include <gtest/gtest.h>

#include "codec/json.hpp"
#include "web/servers.hpp"
#include "web_handlers/json_post.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;

// Builds a server as the membership would report it; id 3 gets TunnelIP 100.100.100.3. The
// security code is filled in so that a test can see it being removed.
cluster::ServerStatus online(std::int64_t id, const std::string& ip) {
  cluster::ServerStatus s;
  s.Online = true;
  s.Active = true;
  s.ClusterId = id;
  s.ClusterIP = ip;
  s.ServerSecurityCode = "never-shown";
  s.TunnelIP = "100.100.100." + std::to_string(id);
  return s;
}

TEST(GetAllServerStatus, FollowsTheRegistryAndFillsInOfflineServers) {
  ClusterSettingsDeps deps;
  deps.onlineServers = []() -> util::Result<std::vector<cluster::ServerStatus>> {
    // Deliberately out of order and without server 2. The result must take its order and its
    // members from the registry: 1 and 3 with their live data, 2 with only id and address, and 9
    // dropped.
    return std::vector{online(3, "10.0.0.3"), online(1, "10.0.0.1"), online(9, "10.0.0.9")};
  };
  deps.registryServers = [] {
    return std::vector<cluster::RegistryServerInfo>{{1, "10.0.0.1"}, {2, "10.0.0.2"}, {3, "10.0.0.3"}};
  };
  auto all = GetAllServerStatus(deps);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);  // server 9 is online but not registered
  EXPECT_EQ((*all)[0].ClusterId, 1);
  EXPECT_TRUE((*all)[0].Online);
  EXPECT_EQ((*all)[0].TunnelIP, "100.100.100.1");
  EXPECT_EQ((*all)[1].ClusterId, 2);
  EXPECT_EQ((*all)[1].ClusterIP, "10.0.0.2");
  EXPECT_FALSE((*all)[1].Online);
  EXPECT_TRUE((*all)[1].TunnelIP.empty());
  EXPECT_EQ((*all)[2].ClusterId, 3);
  // Covers the online servers above all, since online() gave them a code that must be blanked
  // before the list goes out.
  for (const auto& s : *all) EXPECT_TRUE(s.ServerSecurityCode.empty());
}

// The registry alone could still produce a list, but it would show running servers as offline. The
// error is passed on with its text unchanged instead.
TEST(GetAllServerStatus, AMembershipFailureFailsTheRequest) {
  ClusterSettingsDeps deps;
  deps.onlineServers = []() -> util::Result<std::vector<cluster::ServerStatus>> { return util::fail("cache gone"); };
  deps.registryServers = [] { return std::vector<cluster::RegistryServerInfo>{{1, "10.0.0.1"}}; };
  auto all = GetAllServerStatus(deps);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "cache gone");
}

TEST(ClusterStatusJson, MarksOnlyTheServersWhoseLogDisagrees) {
  // The second list names server 2 with the value 7, which must come out as configLogDivergedAt.
  // For server 1 that key is absent altogether, not null or 0, while configLogDiverged is present
  // in both.
  auto j = clusterStatusJson({online(1, "10.0.0.1"), online(2, "10.0.0.2")}, {{2, "10.0.0.2", 7}});
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["clusterId"], 1);
  EXPECT_EQ(j[0]["configLogDiverged"], false);
  EXPECT_FALSE(j[0].contains("configLogDivergedAt"));
  EXPECT_EQ(j[1]["configLogDiverged"], true);
  EXPECT_EQ(j[1]["configLogDivergedAt"], 7);
}

TEST(CompleteAdvertiseAddress, AddsTheWireGuardPortWhenNoneIsGiven) {
  // A port that is given stays, even if it is not the default. An empty address is accepted and
  // becomes a port alone.
  const std::pair<std::string, std::string> ok[] = {
      {"192.0.2.7", "192.0.2.7:51920"},
      {"192.0.2.7:6000", "192.0.2.7:6000"},
      {"", ":51920"},
      {"localhost", "localhost:51920"},
  };
  for (const auto& [in, want] : ok) {
    auto got = completeAdvertiseAddress(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // One failure of each kind: a name under .invalid, which is reserved and does not resolve, a
  // port above 65535, and too many colons to split into host and port.
  for (const std::string bad : {"no-such-host.invalid", "192.0.2.7:99999", "a:b:c"}) {
    auto got = completeAdvertiseAddress(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message().starts_with("advertiseAddress err: ")) << got.error().message();
  }
}

class SettingsRoutes : public ::testing::Test {
 protected:
  // The order matters: options_ must point to admins_ before the routes are built from it. The one
  // admin address is the one post() sends from.
  SettingsRoutes() {
    options_.addresses.tunnelAddress = "100.100.100.1";
    options_.admins = &admins_;
    admins_.replace({{"100.100.100.99/32", true}});
    routes_ = std::make_unique<ServerRoutes>(options_);
    deps_.currentMode = [this] { return mode_; };
    // Updates mode_ as well, so currentMode reports the new mode on the next request.
    deps_.changeMode = [this](const util::Context&, const std::string& m) -> util::Status {
      calls_.push_back("mode " + m);
      mode_ = m;
      return util::ok();
    };
    deps_.updateServerInfo = [this](const std::string& ip, std::int64_t w, const std::string& a) -> util::Status {
      calls_.push_back("update " + ip + " " + std::to_string(w) + " " + a);
      return util::ok();
    };
    registerClusterSettingsRoutes(routes_->Admin, deps_);
  }
  Json post(const std::string& path, const std::string& body) {
    // Sent through the user router although the handlers were registered on Admin, so the request
    // passes the admin check on its way.
    return Json::parse(serve(routes_->user, {}, testing::jsonPost(path, body, "100.100.100.99")).body);
  }

  WebOptions options_;
  AdminTable admins_;
  std::unique_ptr<ServerRoutes> routes_;
  ClusterSettingsDeps deps_;
  std::string mode_ = "open";
  std::vector<std::string> calls_;
};

TEST_F(SettingsRoutes, ModeChangeReplicatesOnlyAnActualChange) {
  // The mode is already "open", so the request succeeds without a call. Only the switch to
  // "router" reaches changeMode.
  EXPECT_EQ(post("/rule/changeMode", R"({"mode":"open"})")["status"], 0);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(post("/rule/changeMode", R"({"mode":"router"})")["status"], 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"mode router"});
}

TEST_F(SettingsRoutes, ServerUpdateCompletesTheAddressOrRefusesIt) {
  EXPECT_EQ(post("/conf/server/update", R"({"clusterIP":"10.0.0.2","weight":5,"advertiseAddress":"192.0.2.9"})")["status"],
            0);
  auto bad = post("/conf/server/update", R"({"clusterIP":"10.0.0.2","advertiseAddress":"no-such-host.invalid"})");
  EXPECT_NE(bad["status"], 0);
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("advertiseAddress err: "));
  // A single entry: the address got its port before being passed on, and the refused request never
  // reached updateServerInfo.
  EXPECT_EQ(calls_, std::vector<std::string>{"update 10.0.0.2 5 192.0.2.9:51920"});
}

}  // namespace
}  // namespace veyra::web::handlers
