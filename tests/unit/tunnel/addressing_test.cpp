/*
 * Checks how a free tunnel address is picked from the pool, together with the address arithmetic
 * and the server interface configuration. An allocation reads the addresses in use from four
 * tables, draws random offsets into the pool and turns down those that are taken or lie in the
 * servers' own range, giving up after five draws. Most tests replace both inputs, the database by
 * fixed rows and the random source by a list of offsets, so each draw is known beforehand. The
 * last test runs the queries on a real database.
 */
#include "tunnel/addressing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "temp_database.hpp"

namespace veyra::tunnel {
namespace {

// These four texts are lookup keys and must match the allocator's queries character for character.
constexpr const char* kUserSql = R"(SELECT tunnel_address FROM "user")";
constexpr const char* kNodeSql = R"(SELECT tunnel_address FROM "node")";
constexpr const char* kAssetSql = R"(SELECT tunnel_address FROM "asset")";
constexpr const char* kConnectorSql = R"(SELECT tunnel_address FROM "connector")";

// Answers the two tunnel_address queries with scripted rows.
class ScriptedDatabase : public store::Database {
 public:
  // The transparent comparison lets a string_view be looked up without building a string first.
  std::map<std::string, std::vector<store::SqlRow>, std::less<>> rows;
  std::optional<util::Error> failure;

  util::Result<std::vector<store::SqlRow>> query(const util::Context&, std::string_view sql,
                                                 const std::vector<store::SqlValue>&) override {
    // Once set, the failure takes precedence over any rows.
    if (failure) return util::fail(*failure);
    auto it = rows.find(sql);
    // An unknown query is an error and not an empty result, so a changed or added query shows up
    // instead of passing as a table without addresses.
    if (it == rows.end()) return util::fail("unexpected query: " + std::string(sql));
    return it->second;
  }
  // This and the remaining overrides fail, so an allocation that used anything but plain queries
  // would fail with them.
  util::Status transaction(const util::Context&,
                           const std::function<util::Status(store::Connection&)>&) override {
    return util::fail("not scripted");
  }
  util::Status withConnection(const util::Context&,
                              const std::function<util::Status(store::Connection&)>&) override {
    return util::fail("not scripted");
  }
  util::Result<std::int64_t> execute(const util::Context&, std::string_view,
                                     const std::vector<store::SqlValue>&) override {
    return util::fail("not scripted");
  }
  util::Result<std::uint64_t> changeCounter(const util::Context&) override { return util::fail("not scripted"); }
  util::Status execScript(const util::Context&, std::string_view) override {
    return util::fail("not scripted");
  }
};

// Hands out scripted offsets and records the bounds it was asked for.
struct ScriptedDraw {
  std::deque<std::uint64_t> offsets;
  std::vector<std::uint64_t> bounds;
  RandomBelow fn() {
    // The function refers to this object, which must outlive it. A test has to supply at least as
    // many offsets as will be drawn, because taking the front of an empty deque is undefined.
    return [this](std::uint64_t bound) {
      bounds.push_back(bound);
      auto r = offsets.front();
      offsets.pop_front();
      return r;
    };
  }
};

// Offset of 100.100.c.d from the pool's first address.
std::uint64_t at(int c, int d) { return static_cast<std::uint64_t>(c) * 256 + d; }

class FreeTunnelIpTest : public ::testing::Test {
 protected:
  // All four tables start out known but empty, since a query without an entry would be an error.
  FreeTunnelIpTest() {
    db.rows[kUserSql] = {};
    db.rows[kNodeSql] = {};
    db.rows[kAssetSql] = {};
    db.rows[kConnectorSql] = {};
  }
  // Replaces the offsets, while the recorded bounds keep adding up over several calls in one test.
  util::Result<std::string> allocate(std::deque<std::uint64_t> offsets) {
    draw.offsets = std::move(offsets);
    return GetFreeTunnelIp(util::Context::background(), db, conf, draw.fn());
  }
  ScriptedDatabase db;
  cWGConfig conf;  // TunnelIP 100.100.100.1, pool 100.100.0.0/16
  ScriptedDraw draw;
};

TEST_F(FreeTunnelIpTest, SkipsTheServersRange) {
  auto got = allocate({at(100, 0), at(100, 255), at(7, 23)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "100.100.7.23/32");
  EXPECT_EQ(draw.bounds, (std::vector<std::uint64_t>{65535, 65535, 65535}));
}

// The servers' range is a text prefix without the last dot, so with
// TunnelIP 100.100.10.1 the 100.100.10x.* blocks are avoided as well.
TEST_F(FreeTunnelIpTest, SkipRuleIsATextPrefix) {
  conf.TunnelIP = util::IpAddr::v4(100, 100, 10, 1);
  auto got = allocate({at(10, 5), at(104, 9), at(1, 9)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "100.100.1.9/32");
}

TEST_F(FreeTunnelIpTest, UsedAddressesAreMatchedAsExactText) {
  db.rows[kUserSql] = {{std::string("100.100.7.23/32")}, {std::string("100.100.7.25")}};
  // A null address, as in the second row, must neither fail the allocation nor block anything.
  db.rows[kNodeSql] = {{std::string("100.100.7.24/32")}, {std::monostate{}}};
  auto got = allocate({at(7, 23), at(7, 24), at(7, 25)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "100.100.7.25/32");  // "100.100.7.25" without /32 does not hold it
}

// An asset or connector whose node row went still holds its address.
TEST_F(FreeTunnelIpTest, AssetAndConnectorAddressesAreTakenToo) {
  db.rows[kAssetSql] = {{std::string("100.100.7.23/32")}};
  db.rows[kConnectorSql] = {{std::string("100.100.7.24/32")}};
  auto got = allocate({at(7, 23), at(7, 24), at(7, 25)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "100.100.7.25/32");
}

TEST_F(FreeTunnelIpTest, FailsAfterFiveUnluckyDraws) {
  db.rows[kUserSql] = {{std::string("100.100.7.23/32")}};
  // Taken addresses and the servers' range use up the same five tries. The sixth offset would be
  // free but is not drawn.
  auto got = allocate({at(7, 23), at(100, 1), at(7, 23), at(100, 2), at(7, 23), at(8, 8)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "try 5 times fail ,can't assigned ip");
  EXPECT_EQ(draw.bounds.size(), 5u);
}

TEST_F(FreeTunnelIpTest, NetworkAddressCanBeDrawnBroadcastCannot) {
  auto low = allocate({0});
  ASSERT_TRUE(low);
  EXPECT_EQ(*low, "100.100.0.0/32");
  // The largest value a draw may return (bound - 1) is the last address
  // below the broadcast.
  auto high = allocate({65534});
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, "100.100.255.254/32");
  EXPECT_EQ(draw.bounds.back(), 65535u);
}

TEST_F(FreeTunnelIpTest, DatabaseErrorIsReturnedUnchanged) {
  // Message and code must both come through, with no text added in front.
  db.failure = util::Error("database is locked", 5);
  auto got = allocate({at(7, 23)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "database is locked");
  EXPECT_EQ(got.error().code(), 5);
}

TEST_F(FreeTunnelIpTest, SingleAddressPoolIsARangeError) {
  // In a /32 the network and the broadcast address are the same, so there is no range left to draw
  // from.
  conf.TunnelNet = *util::IpNet::parseCidr("100.100.0.0/32");
  auto got = allocate({0});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "gen ip range error");
}

TEST_F(FreeTunnelIpTest, RandomDrawsStayInThePoolOutsideTheServersRange) {
  auto pool = *util::IpNet::parseCidr("100.100.0.0/16");
  for (int i = 0; i < 200; ++i) {
    // Without a draw argument the default random source is used. About one draw in 256 hits the
    // servers' block, so five such draws in a row, which would fail the test, are practically
    // ruled out.
    auto got = GetFreeTunnelIp(util::Context::background(), db, cWGConfig{});
    ASSERT_TRUE(got) << got.error().message();
    auto net = util::IpNet::parseCidr(*got);
    ASSERT_TRUE(net) << *got;
    EXPECT_EQ(net->prefixLength(), 32);
    EXPECT_TRUE(pool.contains(net->IP)) << *got;
    EXPECT_FALSE(got->starts_with("100.100.100.")) << *got;
    EXPECT_NE(*got, "100.100.255.255/32");
  }
}

TEST(IsTunnelNetContainNet, PrefixAndAddressMustBothFit) {
  struct Case {
    const char* net;
    bool want;
  } cases[] = {
      {"100.100.5.0/24", true},  {"100.100.0.0/16", true}, {"100.100.7.23/32", true},
      {"100.0.0.0/8", false},    {"10.0.0.0/24", false},   {"100.101.0.0/24", false},
  };
  const util::IpNet pool = cWGConfig{}.TunnelNet;
  for (const auto& c : cases) {
    EXPECT_EQ(IsTunnelNetContainNet(pool, *util::IpNet::parseCidr(c.net)), c.want) << c.net;
  }
  // The address lies in the pool, so the refusal comes from the mask, whose one bits are not
  // contiguous and give no prefix length.
  util::IpNet oddMask{util::IpAddr::v4(100, 100, 5, 0), {255, 255, 0, 255}};
  EXPECT_FALSE(IsTunnelNetContainNet(pool, oddMask));
}

TEST(InetAtoN, AcceptsOnlyIpv4) {
  // The first byte ends up highest: 100, 100, 7, 23 are 0x64, 0x64, 0x07, 0x17. An IPv4 address
  // mapped into IPv6 counts as its last four bytes.
  EXPECT_EQ(inetAtoN(util::IpAddr::v4(100, 100, 7, 23)), 0x64640717u);
  EXPECT_EQ(inetAtoN(*util::IpAddr::parse("::ffff:10.1.2.3")), 0x0A010203u);

  // A true IPv6 address and an empty one are told apart from addresses of a wrong length, here 3
  // and 5 bytes.
  struct Case {
    util::IpAddr address;
    const char* want;
  } cases[] = {
      {*util::IpAddr::parse("2001:db8::1"), "need ipv4"},
      {util::IpAddr{}, "need ipv4"},
      {util::IpAddr{{10, 1, 2}}, "invalid ipv4 format"},
      {util::IpAddr{{10, 1, 2, 3, 4}}, "invalid ipv4 format"},
  };
  for (const auto& c : cases) {
    auto got = inetAtoN(c.address);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(IpRange, NetworkAndBroadcastNumbers) {
  // The network keeps the bits under the mask, and the broadcast sets all the others, so the host
  // part 7.23 becomes 0.0 and 255.255.
  auto got = ipRange(util::IpAddr::v4(100, 100, 7, 23), {255, 255, 0, 0});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0x64640000u);
  EXPECT_EQ(got->second, 0x6464FFFFu);

  auto badMask = ipRange(util::IpAddr::v4(100, 100, 7, 23), {255, 255, 0});
  ASSERT_FALSE(badMask);
  EXPECT_EQ(badMask.error().message(), "invalid ipv4 format");
}

TEST(GenNewServerInterfaceConfig, AddressIsTunnelIpWithPoolPrefix) {
  cWGConfig conf;
  conf.TunnelIP = util::IpAddr::v4(100, 100, 100, 3);
  auto got = GenNewServerInterfaceConfig(conf);
  ASSERT_TRUE(got) << got.error().message();
  // The host address is kept as it is and not reduced to the network; just the length 16 comes
  // from the pool.
  EXPECT_EQ(got->Addresses, std::vector<std::string>{"100.100.100.3/16"});
  EXPECT_EQ(got->ListenPort, 51920);
  // 32 key bytes in base64 make 44 characters, padding included.
  EXPECT_EQ(got->PrivateKey.size(), 44u);
  EXPECT_TRUE(got->PreUp.empty() && got->PreDown.empty() && got->PostUp.empty() &&
              got->PostDown.empty());
}

// The queries against the real schema: both tables count, as stored text.
TEST(GetFreeTunnelIp, ReadsUsedAddressesFromUsersAndNodes) {
  test_support::TempDatabase temp;
  ASSERT_TRUE(temp.ready());
  auto ctx = util::Context::background();
  ASSERT_TRUE(temp.db().execute(
      ctx, R"(INSERT INTO "user" (id, username, password, tunnel_address) VALUES (?, ?, ?, ?))",
      {std::string("u1"), std::string("alice"), std::string("x"), std::string("100.100.7.23/32")}));
  ASSERT_TRUE(temp.db().execute(
      ctx,
      R"(INSERT INTO "node" (tunnel_address, type_name, public_key, private_key) VALUES (?, ?, ?, ?))",
      {std::string("100.100.7.24/32"), std::string("node"), std::string("pub"),
       std::string("priv")}));
  ScriptedDraw draw;
  // The user row blocks the first offset and the node row the second. If either table were not
  // read, its address would be returned instead of the third.
  draw.offsets = {at(7, 23), at(7, 24), at(7, 25)};
  auto got = GetFreeTunnelIp(ctx, temp.db(), cWGConfig{}, draw.fn());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "100.100.7.25/32");
}

}  // namespace
}  // namespace veyra::tunnel
