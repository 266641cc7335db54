/*
 * Checks how configuration records are sealed into the sysconf table and read back, first through
 * Save and Get, then through ConfigRecord and the registry that saves and loads several at once.
 * Loading writes into an object that already has values, so the tests fill the target first to see
 * what a load replaces and what it leaves alone.
 */
#include "store/sysconf.hpp"

#include <gtest/gtest.h>

#include "codec/msgpack.hpp"
#include "store/server_config.hpp"
#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using testing::TempDatabase;

class SysconfTest : public TempDatabase {};

TEST_F(SysconfTest, SavesTheSealedBytesAsABlobAndUpserts) {
  cNode node{"first"};
  ASSERT_TRUE(Save(*db_, "nodeConfig", node));
  node.SecurityCode = "second";
  ASSERT_TRUE(Save(*db_, "nodeConfig", node));
  auto rows = db_->query(ctx(), R"(SELECT typeof("value"), "value" FROM "sysconf" WHERE "key" = 'nodeConfig')");
  ASSERT_TRUE(rows);
  // Two saves under one key leave a single row, so the second replaced the first.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(sqlText(rows->at(0).at(0)), "blob");
  // Sealing the same record again gives the same bytes, which makes a direct comparison possible.
  EXPECT_EQ(sqlText(rows->at(0).at(1)), *codec::EncodeData(node));
  cNode back;
  ASSERT_TRUE(Get(*db_, "nodeConfig", back));
  EXPECT_EQ(back.SecurityCode, "second");
}

TEST_F(SysconfTest, MissingRowOrEmptyValueLoadsAsNoChange) {
  cNode node{"kept"};
  ASSERT_TRUE(Get(*db_, "nodeConfig", node));
  EXPECT_EQ(node.SecurityCode, "kept");
  // This stores empty text, whereas saveSealed below stores an empty BLOB; both must count as
  // nothing stored.
  ASSERT_TRUE(db_->execute(ctx(), R"(INSERT INTO "sysconf" ("key", "value") VALUES ('nodeConfig', ''))"));
  ASSERT_TRUE(Get(*db_, "nodeConfig", node));
  EXPECT_EQ(node.SecurityCode, "kept");
  ASSERT_TRUE(saveSealed(*db_, "nodeConfig", ""));  // an empty BLOB too
  ASSERT_TRUE(Get(*db_, "nodeConfig", node));
  EXPECT_EQ(node.SecurityCode, "kept");
}

TEST_F(SysconfTest, DamagedValueFailsToLoad) {
  // Sixteen bytes fill one whole SM4 block, so the length is valid and it is the content that
  // fails to decode.
  ASSERT_TRUE(saveSealed(*db_, "nodeConfig", std::string(16, 'x')));
  cNode node;
  auto st = Get(*db_, "nodeConfig", node);
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(st.error().message().rfind("marshal error, ", 0), 0u) << st.error().message();
}

TEST_F(SysconfTest, ZeroValuesComeBackAsTheStaticInitialValues) {
  ConfigRecord<cServer> stored("serverConfig", cServer::initial());
  stored.modify([](cServer& s) {
    s.Active = false;
    s.Weight = 0;
    s.ServerSecurityCode.clear();
    s.ClusterId = 7;
    // Listed with 7 before 1 to show that the order survives and is not sorted by id.
    s.RegistryServers = {{7, "10.0.0.7"}, {1, "10.0.0.1"}};
  });
  ASSERT_TRUE(stored.save(*db_));

  ConfigRecord<cServer> fresh("serverConfig", cServer::initial());
  ASSERT_TRUE(fresh.load(*db_));
  cServer s = fresh.snapshot();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Weight, 1);
  EXPECT_EQ(s.ServerSecurityCode, cServer::initial().ServerSecurityCode);
  EXPECT_EQ(s.ClusterId, 7);
  EXPECT_EQ(s.RegistryServers, (std::vector<RegistryServerInfo>{{7, "10.0.0.7"}, {1, "10.0.0.1"}}));
}

TEST(ServerConfig, StaticInitialValues) {
  cServer s;
  EXPECT_EQ(s.Version, "0.6.1");
  EXPECT_EQ(s.ServerSecurityCode.size(), 26u);
  EXPECT_EQ(s.KnockSecurityCode.size(), 5u);
  EXPECT_EQ(s.ClusterId, 1);
  EXPECT_EQ(s.Weight, 1);
  EXPECT_TRUE(s.Active);
  EXPECT_TRUE(s.Uuid.empty());
  EXPECT_EQ(s.ConfigLogNum, 0);
  EXPECT_TRUE(s.RegistryServers.empty());
  EXPECT_EQ(ServerConfigRecord().key(), "serverConfig");
  EXPECT_EQ(NodeConfigRecord().key(), "nodeConfig");
}

TEST(ServerConfig, MessagePackKeysAndShortestIntegers) {
  cServer s;
  s.Version.clear();
  s.ServerSecurityCode.clear();
  s.KnockSecurityCode.clear();
  s.Active = false;
  s.ClusterId = 3;
  s.Weight = 300;
  // {"ClusterId": 3, "Weight": 300}: fixmap of 2, fixint 3, uint16 300.
  std::string expected = std::string("\x82\xa9" "ClusterId\x03\xa6" "Weight\xcd\x01\x2c");
  // The expected literal is split after \xa9 because the C of ClusterId is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(codec::toMsgpack(s), expected);
  EXPECT_EQ(codec::toMsgpack(cNode{}), std::string("\x80"));
}

class RegistryTest : public TempDatabase {};

TEST_F(RegistryTest, SavesAndLoadsEveryRecordAndReplacesByKey) {
  RecordRegistry reg;
  ConfigRecord<cNode> a("a", cNode{"one"});
  ConfigRecord<cNode> b("b", cNode{"two"});
  // Shares its key with b and is added later, so it takes b's place: two records remain, and
  // "three" is what gets stored.
  ConfigRecord<cNode> b2("b", cNode{"three"});
  reg.add(a);
  reg.add(b);
  reg.add(b2);
  ASSERT_EQ(reg.records().size(), 2u);
  ASSERT_TRUE(reg.saveAll(*db_));
  auto rows = db_->query(ctx(), R"(SELECT "key" FROM "sysconf" ORDER BY "key")");
  ASSERT_EQ(rows->size(), 2u);

  // modify leaves the stored rows alone, so loadAll has to bring back "one" and "three".
  a.modify([](cNode& n) { n.SecurityCode = "changed"; });
  b2.modify([](cNode& n) { n.SecurityCode = "changed"; });
  ASSERT_TRUE(reg.loadAll(*db_));
  EXPECT_EQ(a.snapshot().SecurityCode, "one");
  EXPECT_EQ(b2.snapshot().SecurityCode, "three");
  reg.remove("a");
  EXPECT_EQ(reg.records().size(), 1u);
}

TEST_F(RegistryTest, UpdateChangesAndStoresUnderTheLock) {
  ConfigRecord<cNode> rec("nodeConfig", cNode{});
  // No separate save follows; the value read back through Get shows that update stored it.
  ASSERT_TRUE(rec.update(*db_, [](cNode& n) { n.SecurityCode = "s"; }));
  cNode back;
  ASSERT_TRUE(Get(*db_, "nodeConfig", back));
  EXPECT_EQ(back.SecurityCode, "s");
}

}  // namespace
}  // namespace veyra::store
