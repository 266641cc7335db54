/*
 * Runs two clusters inside one process, each with its own database, config record and address but
 * the same port, and lets them talk over real listeners. SetUp wires both and starts an RPC and a
 * heartbeat thread for each; the test then sends heartbeats until both online lists are full, and
 * only after that replicates a change. TearDown stops the listeners, joins the threads and frees
 * the servers, in that order.
 */
#include "cluster/cluster.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cluster_fixture.hpp"
#include "ops/settings.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

// Two fully wired servers: heartbeats find each other, a replicated change
// runs on both, and the status method lists both.
class WiredClusterTest : public testing::ClusterTest {
 protected:
  // Members are destroyed in reverse order, so the cluster goes before the settings store, record
  // and database it was built on. The threads must be joined by then, since destroying a joinable
  // std::thread ends the process.
  struct Wired {
    std::unique_ptr<store::Database> db;
    std::unique_ptr<store::ConfigRecord<store::cServer>> record;
    std::unique_ptr<ops::SettingsStore> settings;
    std::unique_ptr<Cluster> cluster;
    std::thread rpc;
    std::thread heartbeat;
    std::vector<std::string> whiteListed;
    std::mutex mu;
  };

  void SetUp() override {
    ClusterTest::SetUp();
    std::vector<store::RegistryServerInfo> registry = {{1, ipOf(1)}, {2, ipOf(2)}};
    for (int id = 1; id <= 2; ++id) {
      auto w = std::make_unique<Wired>();
      auto dir = root_ / ("w" + std::to_string(id));
      std::filesystem::create_directories(dir);
      std::ofstream((dir / "veyra.db").string()).close();
      w->db = std::move(*store::Database::open((dir / "veyra.db").string()));
      ASSERT_TRUE(w->db->execScript(util::Context::background(), store::schemaScript()));
      w->record = std::make_unique<store::ConfigRecord<store::cServer>>(store::kServerConfigKey, store::cServer{});
      w->record->modify([&](store::cServer& c) {
        c.ClusterId = id;
        c.ClusterIP = ipOf(id);
        c.Uuid = "uuid-" + std::to_string(id);
        c.RegistryServers = registry;
      });
      ClusterOptions o;
      o.db = w->db.get();
      o.server = w->record.get();
      o.listenAddress = ipOf(id);
      o.port = port_;
      // The callbacks and threads keep this raw pointer. It stays valid when w is moved into
      // wired_, because only the unique_ptr moves and the Wired object keeps its heap address.
      Wired* raw = w.get();
      o.addWhiteIP = [raw](const std::string& ip) {
        std::lock_guard lock(raw->mu);
        raw->whiteListed.push_back(ip);
        return util::ok();
      };
      o.firewallProxyNets = [] { return std::vector<std::string>{"10.9.0.0/16"}; };
      w->cluster = std::make_unique<Cluster>(std::move(o));
      w->settings = std::make_unique<ops::SettingsStore>(ops::SettingsStore{*w->db, *w->record});
      // Registered before the threads start, so no replicated call can arrive ahead of its
      // handler.
      ops::registerSettingsOps(w->cluster->services(), *w->settings);
      w->rpc = std::thread([raw] { raw->cluster->RunRpcServer(); });
      w->heartbeat = std::thread([raw] { raw->cluster->RunHeartbeatServer(); });
      wired_.push_back(std::move(w));
    }
  }

  void TearDown() override {
    // Stop comes before join, because each thread lives until its Run call returns.
    for (auto& w : wired_) {
      w->cluster->rpcServer().stop();
      w->cluster->heartbeat().stop();
      w->rpc.join();
      w->heartbeat.join();
    }
    wired_.clear();
    ClusterTest::TearDown();
  }

  std::vector<std::unique_ptr<Wired>> wired_;
};

TEST_F(WiredClusterTest, HeartbeatsThenReplicatedChangeRunsEverywhere) {
  // Listeners start on their own threads; send until both see both.
  for (int round = 0; round < 50; ++round) {
    for (auto& w : wired_) w->cluster->Call();
    std::this_thread::sleep_for(20ms);
    if (wired_[0]->cluster->GetOnlineServers()->size() == 2 && wired_[1]->cluster->GetOnlineServers()->size() == 2) {
      break;
    }
  }
  ASSERT_EQ(wired_[0]->cluster->GetOnlineServers()->size(), 2u);
  ASSERT_EQ(wired_[1]->cluster->GetOnlineServers()->size(), 2u);
  {
    // The white-list callback may still append while heartbeats arrive, so the read takes the same
    // mutex. The exact comparison also shows that repeated rounds add no address twice, and that a
    // server lists its own.
    std::lock_guard lock(wired_[0]->mu);
    EXPECT_EQ(wired_[0]->whiteListed, (std::vector<std::string>{ipOf(1), ipOf(2)}));
  }

  // The change starts at server 2, so finding it in server 1's record proves that it travelled. A
  // log number of 1 on both means that each logged it once.
  ops::SettingsLogic logic(wired_[1]->cluster->replicator());
  ASSERT_TRUE(logic.ConfKnockSecurityCodeUpdate(util::Context::background(), "zz9zz"));
  for (auto& w : wired_) {
    EXPECT_EQ(w->record->snapshot().KnockSecurityCode, "zz9zz");
    EXPECT_EQ(w->record->snapshot().ConfigLogNum, 1);
  }

  // Server 1 asks server 2 over RPC, so the proxy net in the answer comes from server 2's
  // firewallProxyNets callback.
  auto all = wired_[0]->cluster->replicator().CallOneServer(kServerStatusHandle, ipOf(2), NilStruct{});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->Infos.size(), 2u);
  EXPECT_EQ(all->Infos[1].ClusterIP, ipOf(2));
  EXPECT_EQ(all->ProxyNet, std::vector<std::string>{"10.9.0.0/16"});

  EXPECT_FALSE(wired_[0]->cluster->IsWaittingUserOnline("key"));
  wired_[0]->cluster->AddWaitingUser("key");
  EXPECT_TRUE(wired_[0]->cluster->IsWaittingUserOnline("key"));
}

}  // namespace
}  // namespace veyra::cluster
