#include "cluster/config_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster_fixture.hpp"
#include "ops/settings.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

const SyncMethod<std::string> kFlaky{"Flaky"};

class ConfigLogTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    makeServers(3, [this]() -> util::Result<std::vector<ServerStatus>> {
      std::lock_guard lock(mu_);
      return fanOut_;
    });
    for (std::size_t k = 0; k < servers_.size(); ++k) {
      auto& s = *servers_[k];
      stores_.push_back(std::make_unique<ops::SettingsStore>(ops::SettingsStore{*s.db, s.record}));
      ops::registerSettingsOps(s.services, *stores_.back());
      std::int64_t self = static_cast<std::int64_t>(k + 1);
      logs_.push_back(std::make_unique<ConfigLogService>(ConfigLogService::Deps{
          *s.replicator, s.services, *s.db, s.record, [this, self]() -> util::Result<std::vector<ServerStatus>> {
            std::vector<ServerStatus> out;
            for (std::int64_t id = 1; id <= 3; ++id) {
              if (id == self) continue;
              ServerStatus st = testing::statusOf(id);
              st.ConfigLogNum = servers_[id - 1]->configLogNum();
              out.push_back(st);
            }
            return out;
          }}));
      logs_.back()->registerMethods(s.services);
      s.services.RegisterSyncExecFn(kFlaky, Handler<std::string, NilStruct>(
                                                [this, self](const util::Context&, const std::string&, NilStruct&) {
                                                  if (self == 3 && flakyFails_) return util::Status(util::fail("flaky"));
                                                  if (self == 3 && flakySlow_) std::this_thread::sleep_for(1500ms);
                                                  return util::ok();
                                                }));
    }
    startServers();
  }

  void setFanOut(std::vector<ServerStatus> list) {
    std::lock_guard lock(mu_);
    fanOut_ = std::move(list);
  }

  // Three replicated changes made while server 3 was away.
  void changeWithoutServer3() {
    setFanOut({testing::statusOf(1), testing::statusOf(2)});
    ops::SettingsLogic logic(*servers_[0]->replicator);
    ASSERT_TRUE(logic.ConfKnockSecurityCodeUpdate(util::Context::background(), "k9x2z"));
    ASSERT_TRUE(servers_[0]->replicator->SyncExec(kFlaky, std::string("x")));
    ASSERT_TRUE(logic.DelRegisterServer(util::Context::background(), 2));
  }

  std::mutex mu_;
  std::vector<ServerStatus> fanOut_;
  std::atomic<bool> flakyFails_{false};
  std::atomic<bool> flakySlow_{false};
  std::vector<std::unique_ptr<ops::SettingsStore>> stores_;
  std::vector<std::unique_ptr<ConfigLogService>> logs_;
};

TEST_F(ConfigLogTest, CatchUpReplaysMissedEntriesInOrder) {
  changeWithoutServer3();
  auto& s3 = *servers_[2];
  ASSERT_EQ(s3.configLogNum(), 0);
  ASSERT_TRUE(logs_[2]->SyncConfig());
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_EQ(s3.logRows(), servers_[0]->logRows());
  EXPECT_EQ(s3.logRows()[0].second, "ConfKnockSecurityCodeUpdate");
  EXPECT_TRUE(s3.record.snapshot().Active);
  EXPECT_EQ(s3.record.snapshot().KnockSecurityCode, "k9x2z");
  std::vector<store::RegistryServerInfo> want = {{1, "127.0.0.1"}, {3, "127.0.0.3"}};
  EXPECT_EQ(s3.record.snapshot().RegistryServers, want);

  // Nothing missing: the next pass changes nothing and stays active.
  ASSERT_TRUE(logs_[2]->SyncConfig());
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_TRUE(s3.record.snapshot().Active);
}

// A log carried over from a build without digests: its entries get the
// digests a server replaying them computes, so the two compare.
TEST_F(ConfigLogTest, EntriesWithoutDigestsGetTheChainAReplayWouldGive) {
  changeWithoutServer3();
  auto& s1 = *servers_[0];
  const auto chain = s1.logChain();
  const std::string last = s1.record.snapshot().ConfigLogDigest;
  ASSERT_EQ(chain.size(), 3u);
  // Entry 2 lost its digest; entry 3 was chained after it from a guess.
  ASSERT_TRUE(s1.db->execute(util::Context::background(),
                             "UPDATE config_log SET digest = CASE id WHEN 2 THEN NULL WHEN 3 THEN 'guess' ELSE digest END"));
  s1.record.modify([](store::cServer& c) { c.ConfigLogDigest.clear(); });
  ASSERT_TRUE(logs_[0]->backfillDigests());
  EXPECT_EQ(s1.logChain(), chain);
  EXPECT_EQ(s1.record.snapshot().ConfigLogDigest, last);
  ASSERT_TRUE(logs_[0]->backfillDigests());
  EXPECT_EQ(s1.logChain(), chain);

  ASSERT_TRUE(logs_[2]->SyncConfig());
  EXPECT_EQ(servers_[2]->logChain(), chain);
}

TEST_F(ConfigLogTest, FailingRowStopsThePassAndKeepsTheServerInactive) {
  changeWithoutServer3();
  auto& s3 = *servers_[2];
  flakyFails_ = true;
  auto st = logs_[2]->SyncConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "重做配置:2 方法:Flaky  错误:flaky");
  EXPECT_EQ(s3.configLogNum(), 1);
  EXPECT_FALSE(s3.record.snapshot().Active);
  EXPECT_EQ(s3.record.snapshot().RegistryServers.size(), 3u);  // row 3 not replayed

  flakyFails_ = false;
  ASSERT_TRUE(logs_[2]->SyncConfig());
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_TRUE(s3.record.snapshot().Active);
}

// Verifies that a pass ends by its deadline when a replayed row hangs: the
// server stays inactive, and a later pass finishes the work.
TEST_F(ConfigLogTest, PassEndsByItsDeadlineAndTheNextOneGoesOn) {
  changeWithoutServer3();
  auto& s3 = *servers_[2];
  flakySlow_ = true;
  logs_[2]->setPassTimeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = logs_[2]->SyncConfig();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // the slow row takes 1.5 s
  EXPECT_EQ(st.error().message(), "重做配置:2 方法:Flaky  错误:context deadline exceeded");
  EXPECT_FALSE(s3.record.snapshot().Active);

  flakySlow_ = false;
  logs_[2]->setPassTimeout(kCatchUpPassTimeout);
  std::this_thread::sleep_for(1500ms);  // the slow row's handler finishes meanwhile
  ASSERT_TRUE(logs_[2]->SyncConfig());
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_EQ(s3.logRows(), servers_[0]->logRows());
  EXPECT_TRUE(s3.record.snapshot().Active);
}

TEST_F(ConfigLogTest, DownloadReturnsRowsAfterTheGivenNumber) {
  changeWithoutServer3();
  auto after1 = logs_[0]->ConfigLogHandle(util::Context::background(), 1);
  ASSERT_TRUE(after1);
  ASSERT_EQ(after1->size(), 2u);
  EXPECT_EQ((*after1)[0].ID, 2);
  EXPECT_EQ((*after1)[1].Method, "DelRegisterServer");
  auto none = logs_[0]->ConfigLogHandle(util::Context::background(), 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ConfigLogTest, DownloadFailureKeepsServerInactive) {
  changeWithoutServer3();
  servers_[0]->server->stop();
  servers_[1]->server->stop();
  auto st = logs_[2]->SyncConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("get config log :", 0), 0u) << st.error().message();
  EXPECT_FALSE(servers_[2]->record.snapshot().Active);
}

// Verifies that a server announcing a log number it cannot deliver (a
// forged number, or rows it does not have) stops holding the others
// inactive once a download has shown it, is left alone for a while, and is
// asked again afterwards without the asking server going inactive first.
TEST_F(ConfigLogTest, UndeliverableLogNumberDoesNotHoldServersInactive) {
  changeWithoutServer3();
  std::atomic<std::int64_t> nowMs{1'000'000};
  UndeliveredClaims claims([&] { return SteadyClock::time_point(std::chrono::milliseconds(nowMs.load())); });
  std::atomic<bool> server1Reachable{true};
  auto& s3 = *servers_[2];
  ConfigLogService log3(ConfigLogService::Deps{
      *s3.replicator, s3.services, *s3.db, s3.record,
      [&]() -> util::Result<std::vector<ServerStatus>> {
        ServerStatus forged = testing::statusOf(1);
        forged.ConfigLogNum = 999999;
        ServerStatus honest = testing::statusOf(2);
        honest.ConfigLogNum = servers_[1]->configLogNum();
        return std::vector<ServerStatus>{forged, honest};
      },
      &claims});

  // The rows server 1 has are taken; the number it claims beyond them is not.
  ASSERT_TRUE(log3.SyncConfig());
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_FALSE(claims.doubted(1));
  auto lacking = log3.SyncConfig();
  ASSERT_FALSE(lacking);
  EXPECT_NE(lacking.error().message().find("does not deliver row 4"), std::string::npos) << lacking.error().message();
  EXPECT_EQ(s3.configLogNum(), 3);
  EXPECT_TRUE(s3.record.snapshot().Active);
  EXPECT_TRUE(claims.doubted(1));
  // Held back: the next pass looks only at the others and ends active.
  ASSERT_TRUE(log3.SyncConfig());
  EXPECT_TRUE(s3.record.snapshot().Active);

  // Asked again after the hold; a download that fails now leaves the
  // server active as well.
  servers_[0]->server->stop();
  nowMs += std::chrono::milliseconds(kUndeliveredRetryAfter).count();
  EXPECT_FALSE(claims.heldBack(1));
  auto st = log3.SyncConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("get config log :", 0), 0u) << st.error().message();
  EXPECT_TRUE(s3.record.snapshot().Active);
  EXPECT_TRUE(claims.heldBack(1));
}

TEST_F(ConfigLogTest, ServerSettingsGoToTheNamedServerOnly) {
  ASSERT_TRUE(logs_[0]->UpdateServerInfo(ipOf(2), 9, "127.0.0.2:51920"));
  EXPECT_EQ(servers_[1]->record.snapshot().Weight, 9);
  EXPECT_EQ(servers_[1]->record.snapshot().AdvertiseAddress, "127.0.0.2:51920");
  EXPECT_EQ(servers_[0]->record.snapshot().Weight, 1);
  EXPECT_TRUE(servers_[1]->logRows().empty());

  auto st = logs_[0]->UpdateServerInfo(ipOf(2), 5, "127.0.0.2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "修改Server信息错误：advertise address error");
  EXPECT_EQ(servers_[1]->record.snapshot().Weight, 9);
}

TEST_F(ConfigLogTest, DelRegisterServerKeepsOrderAndToleratesUnknownIds) {
  auto& s = *servers_[0];
  s.record.modify([](store::cServer& c) { c.RegistryServers = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}; });
  ASSERT_TRUE(ops::DelRegisterServerExec(*stores_[0], util::Context::background(), 3));
  std::vector<store::RegistryServerInfo> want = {{1, "a"}, {2, "b"}, {4, "d"}};
  EXPECT_EQ(s.record.snapshot().RegistryServers, want);
  ASSERT_TRUE(ops::DelRegisterServerExec(*stores_[0], util::Context::background(), 9));
  EXPECT_EQ(s.record.snapshot().RegistryServers, want);
  store::cServer stored;
  ASSERT_TRUE(store::Get(*s.db, store::kServerConfigKey, stored));
  EXPECT_EQ(stored.RegistryServers, want);
}

}  // namespace
}  // namespace veyra::cluster
