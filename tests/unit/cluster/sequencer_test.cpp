/*
 * Checks the pure decisions behind sequencing: which server is chosen, whether enough registry
 * servers are online, and how entries are chained into a digest. The functions take plain values,
 * so no server is started. The first two tests run tables of server lists, and the third compares
 * digests with one another rather than with fixed expected text.
 */
#include "cluster/sequencer.hpp"

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"

namespace veyra::cluster {
namespace {

using testing::statusOf;

TEST(SequencerTest, ChoosesTheActiveServerWithTheLowestId) {
  struct Case {
    const char* name;
    std::vector<ServerStatus> online;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"lowest of three, any order", {statusOf(3), statusOf(1), statusOf(2)}, 1},
      {"inactive lowest is passed over", {statusOf(1, false), statusOf(3), statusOf(2)}, 2},
      {"none active", {statusOf(1, false), statusOf(2, false)}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = chooseSequencer(c.online);
    // Both sides become optional ids, so finding no server compares equal to an empty expectation.
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->ClusterId) : std::nullopt, c.want) << c.name;
  }
}

// From three registry servers on, more than half must be online: of four, two fail and three pass.
// With one or two the answer is true even when the online list is empty.
TEST(SequencerTest, MajorityRuleOnlyFromThreeRegistryServers) {
  // Ids run from 1 to n, which makes server 9 a stranger to a registry of three.
  auto registry = [](int n) {
    std::vector<RegistryServerInfo> r;
    for (int k = 1; k <= n; ++k) r.push_back({k, "127.0.0." + std::to_string(k)});
    return r;
  };
  struct Case {
    const char* name;
    int registrySize;
    std::vector<ServerStatus> online;
    bool want;
  };
  const Case cases[] = {
      {"one server alone", 1, {statusOf(1)}, true},
      {"two, partner away", 2, {statusOf(1)}, true},
      {"two, nobody online", 2, {}, true},
      {"three, two online", 3, {statusOf(1), statusOf(3)}, true},
      {"three, one online", 3, {statusOf(1)}, false},
      {"four, two online is no majority", 4, {statusOf(1), statusOf(2)}, false},
      {"four, three online", 4, {statusOf(1), statusOf(2), statusOf(4)}, true},
      // A server outside the registry does not count.
      {"three, one plus a stranger", 3, {statusOf(1), statusOf(9)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(majorityOnline(registry(c.registrySize), c.online), c.want) << c.name;
}

TEST(SequencerTest, DigestChainsOverEveryPart) {
  const std::string first = chainDigest("", 1, "UserAdd", "sealed-a");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first, chainDigest("", 1, "UserAdd", "sealed-a"));
  // Each part changes the digest, and the parts cannot slide into each
  // other.
  for (const auto& other : {chainDigest("x", 1, "UserAdd", "sealed-a"), chainDigest("", 2, "UserAdd", "sealed-a"),
                            chainDigest("", 1, "UserDel", "sealed-a"), chainDigest("", 1, "UserAdd", "sealed-b"),
                            chainDigest("", 1, "UserAd", "dsealed-a")}) {
    // The last variant moves one letter from the method to the payload. Joined without a boundary,
    // both would read UserAddsealed-a, so this fails if the parts are simply concatenated.
    EXPECT_NE(first, other);
  }
  // The same entries in another order end in another digest.
  auto ab = chainDigest(chainDigest("", 1, "A", "x"), 2, "B", "y");
  // Numbers 1 and 2 follow the position, so both chains are numbered correctly and differ in which
  // entry comes first.
  auto ba = chainDigest(chainDigest("", 1, "B", "y"), 2, "A", "x");
  EXPECT_NE(ab, ba);
}

}  // namespace
}  // namespace veyra::cluster
