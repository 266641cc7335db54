#include "cluster/repair.hpp"

#include <gtest/gtest.h>

#include "cluster/divergence.hpp"
#include "cluster_fixture.hpp"

namespace veyra::cluster {
namespace {

const SyncMethod<std::string> kAddRule{"TestAddRule"};

// Two servers whose executor adds a web rule by name; each one's fan-out
// list is set apart, so that a test can split them as a partition does.
class RepairTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    makeServers(2, [this]() -> util::Result<std::vector<ServerStatus>> {
      std::lock_guard lock(onlineMu_);
      return online_;
    });
    for (auto& s : servers_) {
      auto* db = s->db.get();
      s->services.RegisterSyncExecFn(kAddRule, Handler<std::string, NilStruct>([db](const util::Context& ctx,
                                                                                  const std::string& name, NilStruct&) {
        auto r = db->execute(ctx, R"(INSERT INTO "web_rule" ("name", "rules") VALUES (?, '[]'))", {name});
        return r ? util::ok() : util::Status(util::fail(r.error()));
      }));
      registerRepairMethods(s->services, *s->replicator, *s->db, s->record);
    }
    startServers();
  }

  void setOnline(std::vector<int> ids) {
    std::lock_guard lock(onlineMu_);
    online_.clear();
    for (int id : ids) {
      auto st = testing::statusOf(id);
      st.ConfigLogNum = servers_[id - 1]->record.snapshot().ConfigLogNum;
      online_.push_back(st);
    }
  }
  void add(int via, std::vector<int> online, const std::string& name) {
    setOnline(online);
    ASSERT_TRUE(servers_[via - 1]->replicator->SyncExec(kAddRule, name));
  }
  std::vector<std::string> strings(int n, std::string_view sql) {
    auto rows = servers_[n - 1]->db->query(util::Context::background(), sql);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(store::sqlText(r[0]));
    return out;
  }
  std::vector<std::string> rules(int n) { return strings(n, R"(SELECT "name" FROM "web_rule" ORDER BY "id")"); }
  // What server `n` announces, as another server's cache holds it.
  ServerStatus announced(int n) {
    auto st = testing::statusOf(n);
    auto rec = servers_[n - 1]->record.snapshot();
    st.ConfigLogNum = rec.ConfigLogNum;
    st.ConfigLogDigest = rec.ConfigLogDigest;
    return st;
  }
  std::vector<Divergence> watchFrom(int n, int other) {
    DivergenceWatch watch;
    auto rec = servers_[n - 1]->record.snapshot();
    watch.observe(n, rec.ConfigLogNum, rec.ConfigLogDigest, {announced(other)},
                  [](std::int64_t) -> util::Result<std::string> { return std::string(); });
    return watch.list();
  }
  util::Status repair(int n, int from) {
    auto& s = *servers_[n - 1];
    return repairFrom(s.clients, ipOf(from), *s.db, s.record);
  }

  std::mutex onlineMu_;
  std::vector<ServerStatus> online_;
};

// The divergence a two-server registry meets in a partition: both sides
// go on writing and number different operations alike. The repair gives
// server 2 server 1's state and log; from there one operation lands on
// both under one number and one digest.
TEST_F(RepairTest, DivergedServerTakesTheHealthyStateAndTheLogsGoOnAsOne) {
  add(1, {1, 2}, "shared");
  add(1, {1}, "left");
  add(2, {2}, "right");
  ASSERT_EQ(servers_[0]->configLogNum(), servers_[1]->configLogNum());
  ASSERT_EQ(watchFrom(2, 1), (std::vector<Divergence>{{1, ipOf(1), 2}}));
  // This server's own rows stay; the source's firewall record comes along.
  ASSERT_TRUE(servers_[1]->db->execute(util::Context::background(),
                                       R"(INSERT INTO "check_log" ("id", "log_id", "connect", "security") VALUES (1, 'own', '', ''))"));
  ASSERT_TRUE(store::saveSealed(*servers_[0]->db, kFirewallRecordKey, "sealed firewall"));
  servers_[0]->record.modify([](store::cServer& c) { c.KnockSecurityCode = "kn0ck"; });

  ASSERT_TRUE(repair(2, 1));
  EXPECT_EQ(rules(2), (std::vector<std::string>{"shared", "left"}));
  EXPECT_EQ(servers_[1]->logChain(), servers_[0]->logChain());
  auto healed = servers_[1]->record.snapshot();
  EXPECT_EQ(healed.ConfigLogNum, 2);
  EXPECT_EQ(healed.ConfigLogDigest, servers_[0]->record.snapshot().ConfigLogDigest);
  EXPECT_EQ(healed.KnockSecurityCode, "kn0ck");
  EXPECT_EQ(healed.ClusterId, 2);
  EXPECT_EQ(healed.ClusterIP, ipOf(2));
  EXPECT_EQ(strings(2, R"(SELECT "log_id" FROM "check_log")"), std::vector<std::string>{"own"});
  EXPECT_EQ(store::loadSealed(*servers_[1]->db, kFirewallRecordKey).value_or(""), "sealed firewall");
  // What was stored is what a restart loads.
  store::cServer stored;
  ASSERT_TRUE(store::Get(*servers_[1]->db, store::kServerConfigKey, stored));
  EXPECT_EQ(stored.ConfigLogNum, 2);
  EXPECT_EQ(stored.ClusterId, 2);
  EXPECT_TRUE(watchFrom(2, 1).empty());

  add(2, {1, 2}, "after");
  EXPECT_EQ(servers_[1]->logChain(), servers_[0]->logChain());
  EXPECT_EQ(rules(1), rules(2));
}

TEST_F(RepairTest, NothingChangesWhenTheStateCannotBeHadOrOpened) {
  add(1, {1}, "left");
  add(2, {2}, "right");
  const auto before = servers_[1]->logChain();
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(rules(2), std::vector<std::string>{"right"}) << what;
    EXPECT_EQ(servers_[1]->logChain(), before) << what;
    EXPECT_EQ(servers_[1]->configLogNum(), 1) << what;
  };

  auto st = repair(2, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "repair: 127.0.0.2 is this server");
  unchanged("itself");

  servers_[0]->record.modify([](store::cServer& c) { c.ServerSecurityCode = std::string(26, 'z'); });
  st = repair(2, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "repair: the state does not open (another network?)");
  unchanged("another network");

  // A source of another schema, met after the tables before it were
  // replaced already: the whole write is undone.
  auto state = readReplicatedState(*servers_[0]->db, servers_[0]->record.snapshot());
  ASSERT_TRUE(state);
  auto& webRule = state->Tables[11];
  ASSERT_EQ(webRule.Name, "web_rule");
  webRule.Rows.push_back(webRule.Rows.front());
  webRule.Rows.back().Cells.pop_back();
  st = writeReplicatedState(*servers_[1]->db, servers_[1]->record, *state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "repair: table web_rule does not match");
  webRule.Rows.pop_back();
  webRule.Columns.push_back("extra");
  EXPECT_FALSE(writeReplicatedState(*servers_[1]->db, servers_[1]->record, *state));
  webRule.Columns.pop_back();
  state->Tables.pop_back();
  EXPECT_FALSE(writeReplicatedState(*servers_[1]->db, servers_[1]->record, *state));
  unchanged("schema");

  servers_[0]->server->stop();
  EXPECT_FALSE(repair(2, 1));
  unchanged("source down");
}

}  // namespace
}  // namespace veyra::cluster
