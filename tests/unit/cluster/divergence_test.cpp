/*
 * Checks how DivergenceWatch decides that another server's config log differs from this one's.
 * Each observe call passes this server's number and digest, the statuses of the others and a
 * callback that reads a stored digest by entry number; list then gives the verdicts held. The
 * first test compares single statuses, the second follows verdicts across successive calls on one
 * watch.
 */
#include "cluster/divergence.hpp"

#include <gtest/gtest.h>

#include <map>

namespace veyra::cluster {
namespace {

ServerStatus peer(std::int64_t id, std::int64_t num, std::string digest) {
  ServerStatus s;
  s.ClusterId = id;
  s.ClusterIP = "10.0.0." + std::to_string(id);
  s.ConfigLogNum = num;
  s.ConfigLogDigest = std::move(digest);
  return s;
}

// This server (id 1) is at entry 5 with digest "d5"; entry 3 has "d3",
// entry 4 was written before entries carried digests.
class DivergenceTest : public ::testing::Test {
 protected:
  void observe(const std::vector<ServerStatus>& others) { observe(watch_, others); }
  void observe(DivergenceWatch& watch, const std::vector<ServerStatus>& others) {
    // A failed read returns an error, while a missing or undigested entry returns an empty string.
    // The watch has to tell nothing from either.
    watch.observe(1, 5, "d5", others, [this](std::int64_t n) -> util::Result<std::string> {
      if (failReads_) return util::fail("database is locked");
      auto it = stored_.find(n);
      return it == stored_.end() ? std::string() : it->second;
    });
  }
  std::vector<Divergence> list() { return watch_.list(); }

  DivergenceWatch watch_;
  std::map<std::int64_t, std::string> stored_{{3, "d3"}, {4, ""}, {5, "d5"}};
  bool failReads_ = false;
};

TEST_F(DivergenceTest, ComparesAtTheNumberEachServerAnnounces) {
  struct Case {
    const char* name;
    ServerStatus status;
    std::optional<std::int64_t> divergedAt;
  };
  const Case cases[] = {
      {"same number, same digest", peer(2, 5, "d5"), std::nullopt},
      {"same number, other digest", peer(2, 5, "x5"), 5},
      {"behind, agreeing", peer(2, 3, "d3"), std::nullopt},
      {"behind, other digest", peer(2, 3, "x3"), 3},
      {"behind, our entry has no digest", peer(2, 4, "x4"), std::nullopt},
      {"ahead: cannot tell", peer(2, 7, "x7"), std::nullopt},
      {"an older build: no digest", peer(2, 5, ""), std::nullopt},
      {"an empty log", peer(2, 0, "x"), std::nullopt},
      {"this server in the list", peer(1, 5, "x5"), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case, because verdicts outlive a call: the divergence of the second
    // case would otherwise still be listed in those that tell nothing.
    DivergenceWatch watch;
    observe(watch, {c.status});
    auto got = watch.list();
    if (c.divergedAt) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], (Divergence{2, "10.0.0.2", *c.divergedAt})) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
}

TEST_F(DivergenceTest, LastsUntilTheLogsAgreeOrTheServerIsGone) {
  observe({peer(2, 5, "x5"), peer(3, 5, "d5")});
  ASSERT_EQ(list(), (std::vector<Divergence>{{2, "10.0.0.2", 5}}));
  // What tells nothing keeps the verdict: the server moved ahead, or this
  // server's own entry could not be read.
  observe({peer(2, 9, "x9"), peer(3, 5, "d5")});
  EXPECT_EQ(list().size(), 1u);
  failReads_ = true;
  // Digest "d3" matches entry 3 and would clear the verdict if it could be read, so the entry that
  // stays is due to the failed read alone.
  observe({peer(2, 3, "d3"), peer(3, 5, "d5")});
  EXPECT_EQ(list().size(), 1u);
  failReads_ = false;
  // Repaired: the logs agree again.
  observe({peer(2, 5, "d5"), peer(3, 5, "d5")});
  EXPECT_TRUE(list().empty());
  observe({peer(2, 5, "x5")});
  EXPECT_EQ(list().size(), 1u);
  // Server 2 is missing from the list, which drops its verdict without any agreeing digest.
  observe({});
  EXPECT_TRUE(list().empty());
}

}  // namespace
}  // namespace veyra::cluster
