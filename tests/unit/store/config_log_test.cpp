/*
 * Checks the config log's reads, digest changes and creation stamps against a temporary database.
 * Each test starts from three entries appended under a fixed clock, so the order, the empty digest
 * of entry 2 and the stored time can be compared with exact values.
 */
#include "store/config_log.hpp"

#include <gtest/gtest.h>

#include "store/dao.hpp"
#include "store_fixture.hpp"

namespace veyra::store {
namespace {

using testing::TempDatabase;

class ConfigLogAccess : public TempDatabase {
 protected:
  PoolOptions options() const override {
    PoolOptions o;
    o.clock = [] { return *util::Timestamp::fromText("2026-03-01 08:00:00"); };
    return o;
  }
  void SetUp() override {
    TempDatabase::SetUp();
    // Ids go in out of order, so an ascending result cannot simply be the order of insertion.
    for (std::int64_t id : {2, 1, 3}) {
      auto st = appendConfigLog(*db_, ctx(), {id, "M" + std::to_string(id), "sealed-" + std::to_string(id),
                                               id == 2 ? "" : "d" + std::to_string(id)});
      ASSERT_TRUE(st) << st.error().message();
    }
  }
};

TEST_F(ConfigLogAccess, EntriesAfterANumberComeInOrderWithoutDigests) {
  auto after = configLogAfter(*db_, ctx(), 1);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].Id, 2);
  EXPECT_EQ((*after)[0].Method, "M2");
  EXPECT_EQ((*after)[0].Arg, "sealed-2");
  EXPECT_EQ((*after)[1].Id, 3);
  // Entry 3 was stored with digest "d3", so the empty value shows that this read leaves digests
  // out.
  EXPECT_EQ((*after)[1].Digest, "");
  auto none = configLogAfter(*db_, ctx(), 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto stamped = db_->query(ctx(), R"(SELECT "create_at" FROM "config_log" WHERE "id" = 1)");
  ASSERT_TRUE(stamped);
  EXPECT_EQ(sqlText(stamped->at(0).at(0)), "2026-03-01 08:00:00");
}

TEST_F(ConfigLogAccess, DigestsAreReadAndReplacedInTheCallersTransaction) {
  EXPECT_EQ(*configLogDigestAt(*db_, ctx(), 3), "d3");
  EXPECT_EQ(*configLogDigestAt(*db_, ctx(), 2), "") << "an entry without a digest";
  EXPECT_EQ(*configLogDigestAt(*db_, ctx(), 9), "") << "no such entry";

  // A failing transaction takes its digest change back with it.
  auto st = db_->transaction(ctx(), [](Connection& conn) -> util::Status {
    // This set succeeds; the failure returned after it is what must undo the change.
    if (auto set = setConfigLogDigest(conn, 2, "d2"); !set) return set;
    return util::fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(*configLogDigestAt(*db_, ctx(), 2), "");

  st = db_->transaction(ctx(), [](Connection& conn) -> util::Status {
    // Unlike configLogAfter, this read carries the digests: entry 1 comes back with "d1".
    auto all = allConfigLogEntries(conn);
    if (!all) return util::fail(all.error());
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(all->at(0).Digest, "d1");
    return setConfigLogDigest(conn, 2, "d2");
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*configLogDigestAt(*db_, ctx(), 2), "d2");
}

}  // namespace
}  // namespace veyra::store
