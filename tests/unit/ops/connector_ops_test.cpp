// The connector and node executors against a real SQLite database: rows
// and sealed keys, when an edit counts the networks as changed, what a
// failure leaves, and when the peer leaves the device (only after the
// commit; an absent peer is done).
#include "ops/connectors.hpp"

#include <gtest/gtest.h>

#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "ops/table_rows.hpp"
#include "store/dao.hpp"
#include "store/lookup.hpp"
#include "tunnel/temp_database.hpp"
#include "support/background_context.hpp"

namespace veyra::ops {
namespace {

using test_support::bg;

// Checks the connector and node executors by running them on a temporary database and reading the
// rows back. The offline callback records each key in offlined_ and then returns offlineOutcome_,
// which a test may change between calls to choose how the device answers. Together the rows and
// the recorded keys show whether an executor committed, whether it went on to the peer, and
// whether the peer's answer affected the result. deps_ is declared last because its initializer
// uses tmp_.
class ConnectorOps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ready()); }

  // Reads the whole table. Tests take back() as the row added last and [0] as the first, so they
  // rely on rows coming back in insertion order.
  template <class Row>
  std::vector<Row> rows(const store::Table<Row>& table) {
    return testing::tableRows(tmp_.db(), table);
  }
  // n determines the id, address, keys and name, so connectors with different n clash only where a
  // test overwrites a field. The networks may repeat between connectors.
  static ConnectorUpdateInput connector(int n, std::vector<std::string> nets, std::int64_t weight = 1) {
    ConnectorUpdateInput in;
    in.Id = "c" + std::to_string(n);
    in.TunnelAddress = "100.100.7." + std::to_string(n) + "/32";
    in.PublicKey = "pub-" + std::to_string(n);
    in.PrivateKey = "priv-" + std::to_string(n);
    in.Name = "conn-" + std::to_string(n);
    in.ProxyNet = std::move(nets);
    in.Weight = weight;
    return in;
  }
  // Add and edit share one input type. The address and keys stay empty here, and an edit must
  // leave the stored ones as they are.
  static ConnectorUpdateInput edit(const std::string& id, const std::string& name, std::vector<std::string> nets,
                                   std::int64_t weight) {
    ConnectorUpdateInput in;
    in.Id = id;
    in.Name = name;
    in.ProxyNet = std::move(nets);
    in.Weight = weight;
    return in;
  }

  tunnel::test_support::TempDatabase tmp_;
  std::vector<std::string> offlined_;
  // Read when the callback runs, not when deps_ is built, so an assignment in the middle of a test
  // applies to the next call.
  util::Status offlineOutcome_ = util::ok();
  ConnectorOpsDeps deps_{tmp_.db(), [this](const std::string& key) -> util::Status {
                           offlined_.push_back(key);
                           return offlineOutcome_;
                         }};
};

TEST_F(ConnectorOps, AddStoresBothRowsWithTheKeySealedAndTheNetworksAsJson) {
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(1, {"10.8.0.0/16", "192.168.1.0/24"}, 5)));
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(2, {})));

  auto nodes = rows(store::tables::node);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].TypeName, "connector");
  EXPECT_EQ(nodes[0].TunnelAddress, "100.100.7.1/32");
  EXPECT_EQ(nodes[0].PublicKey, "pub-1");
  // Only shows that the plain key is not visible in the column; the decoding below shows that the
  // right key was sealed.
  EXPECT_EQ(nodes[0].PrivateKey.find("priv"), std::string::npos);
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(nodes[0].PrivateKey), "priv-1");
  EXPECT_EQ(nodes[0].ProxyNet, R"(["10.8.0.0/16","192.168.1.0/24"])");
  // Never "null": the reconciliation pass would refuse the column.
  EXPECT_EQ(nodes[1].ProxyNet, "[]");

  auto connectors = rows(store::tables::connector);
  ASSERT_EQ(connectors.size(), 2u);
  EXPECT_EQ(connectors[0].Id, "c1");
  EXPECT_EQ(connectors[0].Name, "conn-1");
  EXPECT_EQ(connectors[0].TunnelAddress, "100.100.7.1/32");
  EXPECT_EQ(connectors[0].Weight, 5);
}

// Each case clashes with connector 1 in a single field, and the row counts are checked after each
// one.
TEST_F(ConnectorOps, ARepeatedAddFailsAndLeavesNothingNew) {
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(1, {"10.8.0.0/16"})));
  struct Case {
    const char* name;
    ConnectorUpdateInput in;
  };
  // Its address and key are new, so the node row alone would be accepted. The node count staying
  // at 1 shows that both rows are stored together or not at all.
  auto sameId = connector(2, {});
  sameId.Id = "c1";
  auto sameKey = connector(3, {});
  sameKey.PublicKey = "pub-1";
  auto sameAddress = connector(4, {});
  sameAddress.TunnelAddress = "100.100.7.1/32";
  const Case cases[] = {{"same id", sameId}, {"same public key", sameKey}, {"same address", sameAddress}};
  for (const auto& c : cases) {
    EXPECT_FALSE(ConnectorAddExec(deps_, bg, c.in)) << c.name;
    EXPECT_EQ(rows(store::tables::node).size(), 1u) << c.name;
    EXPECT_EQ(rows(store::tables::connector).size(), 1u) << c.name;
  }
}

TEST_F(ConnectorOps, EditTakesThePeerOfflineOnlyWhenTheNetworksChanged) {
  struct Case {
    const char* name;
    std::vector<std::string> nets;
    bool changed;
  };
  const Case cases[] = {
      {"same list", {"10.8.0.0/16", "10.9.0.0/16"}, false},
      {"reordered", {"10.9.0.0/16", "10.8.0.0/16"}, false},
      {"one added", {"10.8.0.0/16", "10.9.0.0/16", "10.10.0.0/16"}, true},
      {"one removed", {"10.8.0.0/16"}, true},
      {"one replaced", {"10.8.0.0/16", "10.11.0.0/16"}, true},
      {"same count, a repeat", {"10.8.0.0/16", "10.8.0.0/16"}, true},
      {"none", {}, true},
  };
  int n = 0;
  // Each round adds a new connector with the same two networks, so back() is the row under test
  // and earlier cases have no effect on it.
  for (const auto& c : cases) {
    ++n;
    offlined_.clear();
    auto added = connector(n, {"10.8.0.0/16", "10.9.0.0/16"});
    ASSERT_TRUE(ConnectorAddExec(deps_, bg, added)) << c.name;
    // Kept as raw text: after the reordered case the column must still hold the old order, which
    // shows that it was not rewritten.
    const auto before = rows(store::tables::node).back().ProxyNet;

    // The name and weight must be written in every case, even when the networks are the same and
    // the peer is left alone.
    ASSERT_TRUE(ConnectorEditExec(deps_, bg, edit(added.Id, "renamed", c.nets, 7))) << c.name;
    auto conn = rows(store::tables::connector).back();
    EXPECT_EQ(conn.Name, "renamed") << c.name;
    EXPECT_EQ(conn.Weight, 7) << c.name;
    auto node = rows(store::tables::node).back();
    if (c.changed) {
      EXPECT_EQ(offlined_, std::vector<std::string>{added.PublicKey}) << c.name;
      EXPECT_EQ(node.ProxyNet, codec::Json(c.nets).dump()) << c.name;
    } else {
      EXPECT_TRUE(offlined_.empty()) << c.name;
      EXPECT_EQ(node.ProxyNet, before) << c.name;
    }
    // Address and keys never change through an edit.
    EXPECT_EQ(node.PublicKey, added.PublicKey) << c.name;
    EXPECT_EQ(node.TunnelAddress, added.TunnelAddress) << c.name;
  }
}

// A stored list with an entry that does not parse is rewritten by an edit
// naming the networks that do, so the damaged entry goes for good.
TEST_F(ConnectorOps, EditRewritesAStoredListWithEntriesThatDoNotParse) {
  auto added = connector(1, {"10.8.0.0/16"});
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, added));
  ASSERT_TRUE(tmp_.db().execute(bg, R"(UPDATE "node" SET "proxy_net" = '["10.8.0.0/16",5]')"));

  // Names the one network that still parses. The stored list has a second entry, 5, so this counts
  // as a change: the column is rewritten and the peer goes offline.
  ASSERT_TRUE(ConnectorEditExec(deps_, bg, edit(added.Id, "renamed", {"10.8.0.0/16"}, 1)));
  EXPECT_EQ(rows(store::tables::node).back().ProxyNet, R"(["10.8.0.0/16"])");
  EXPECT_EQ(offlined_, std::vector<std::string>{added.PublicKey});
}

TEST_F(ConnectorOps, DeleteRemovesBothRowsByEitherKeyThenThePeer) {
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(1, {"10.8.0.0/16"})));
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(2, {"10.8.0.0/16"})));
  // The callback takes a public key, so deleting by address or by id must first find the key in
  // the stored rows. offlined_ then shows the keys in the order of the deletes.
  ASSERT_TRUE(ConnectorDelByTunAddrExec(deps_, bg, "100.100.7.2/32"));
  EXPECT_EQ(offlined_, std::vector<std::string>{"pub-2"});
  ASSERT_EQ(rows(store::tables::connector).size(), 1u);
  EXPECT_EQ(rows(store::tables::connector)[0].Id, "c1");

  ASSERT_TRUE(ConnectorDelByIDExec(deps_, bg, "c1"));
  EXPECT_EQ(offlined_, (std::vector<std::string>{"pub-2", "pub-1"}));
  EXPECT_TRUE(rows(store::tables::connector).empty());
  EXPECT_TRUE(rows(store::tables::node).empty());
}

TEST_F(ConnectorOps, AnAbsentPeerIsDoneAndAnyOtherDeviceFailureNeverUndoesTheRows) {
  // A server that never held the connector's peer: the entry succeeds,
  // so catch-up never replays it.
  offlineOutcome_ = util::fail(std::string(kPeerNotFound));
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(1, {"10.8.0.0/16"})));
  ASSERT_TRUE(ConnectorEditExec(deps_, bg, edit("c1", "n", {"10.9.0.0/16"}, 1)));
  ASSERT_TRUE(ConnectorDelByIDExec(deps_, bg, "c1"));
  EXPECT_TRUE(rows(store::tables::connector).empty());

  // A failure other than a missing peer. The rows are already committed when the callback runs, so
  // the delete still reports success.
  offlineOutcome_ = util::fail("系统错误，无法获取安全网络");
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(2, {"10.8.0.0/16"})));
  EXPECT_TRUE(ConnectorDelByTunAddrExec(deps_, bg, "100.100.7.2/32"));
  EXPECT_TRUE(rows(store::tables::node).empty());
}

TEST_F(ConnectorOps, AFailedEditOrDeleteKeepsRowsAndNeverTouchesThePeer) {
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(1, {"10.8.0.0/16"})));
  // A connector whose node row went missing fails on the row lookup.
  ASSERT_TRUE(ConnectorAddExec(deps_, bg, connector(2, {"10.8.0.0/16"})));
  // Removes only the node row, so c2 remains as a connector without a node for the cases below.
  ASSERT_TRUE(NodeDelExec(deps_, bg, "100.100.7.2/32"));
  // Drops whatever the setup recorded, so that the empty list checked later speaks only for the
  // failing calls.
  offlined_.clear();

  struct Case {
    const char* name;
    // The lambdas capture by reference and run in the loop below, while deps_ and the locals still
    // exist.
    std::function<util::Status()> run;
  };
  const Case cases[] = {
      {"edit unknown id", [&] { return ConnectorEditExec(deps_, bg, edit("nope", "x", {}, 1)); }},
      {"edit without node", [&] { return ConnectorEditExec(deps_, bg, edit("c2", "x", {}, 1)); }},
      {"delete unknown id", [&] { return ConnectorDelByIDExec(deps_, bg, "nope"); }},
      {"delete unknown address", [&] { return ConnectorDelByTunAddrExec(deps_, bg, "100.100.7.9/32"); }},
      {"delete without node", [&] { return ConnectorDelByIDExec(deps_, bg, "c2"); }},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    // The unknown ids and the missing node give the same error, so a caller cannot tell the two
    // apart by the message.
    EXPECT_EQ(st.error().message(), store::kNoRows) << c.name;
  }
  EXPECT_TRUE(offlined_.empty());
  EXPECT_EQ(rows(store::tables::connector).size(), 2u);
  // The edit of c2 asked for the name "x". Finding conn-2 shows that a failure on the node row
  // leaves no half-finished edit in the connector row.
  EXPECT_EQ(rows(store::tables::connector)[1].Name, "conn-2");

  // The transaction itself fails (the context is already cancelled):
  // the peer stays on the device.
  auto cancelled = util::Context::background().withTimeout(std::chrono::milliseconds(0));
  EXPECT_FALSE(ConnectorDelByIDExec(deps_, cancelled, "c1"));
  EXPECT_FALSE(ConnectorEditExec(deps_, cancelled, edit("c1", "x", {}, 1)));
  EXPECT_TRUE(offlined_.empty());
  EXPECT_EQ(rows(store::tables::node)[0].ProxyNet, R"(["10.8.0.0/16"])");
}

TEST_F(ConnectorOps, NodeAddNeedsAddressTypeAndKeyAndNodeDelAnAddress) {
  NodeUpdateInput in{"", "asset", "100.100.6.1/32", "pub-n", "priv-n", {}};
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one blanks one
    // field of a copy, so the other required fields stay filled.
    void (*blank)(NodeUpdateInput&);
  };
  const Case cases[] = {
      {"no address", [](NodeUpdateInput& i) { i.TunnelAddress.clear(); }},
      {"no type", [](NodeUpdateInput& i) { i.TypeName.clear(); }},
      {"no public key", [](NodeUpdateInput& i) { i.PublicKey.clear(); }},
  };
  for (const auto& c : cases) {
    auto bad = in;
    c.blank(bad);
    auto st = NodeAddExec(deps_, bg, bad);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "invalid input: missing required fields") << c.name;
  }
  EXPECT_TRUE(rows(store::tables::node).empty());

  ASSERT_TRUE(NodeAddExec(deps_, bg, in));
  auto node = rows(store::tables::node).at(0);
  EXPECT_EQ(node.TypeName, "asset");
  EXPECT_EQ(node.ProxyNet, "[]");
  EXPECT_EQ(*codec::Sm4EcbDecodeStr(node.PrivateKey), "priv-n");
  // The same input again, now with every field filled in, so the refusal comes from the stored row
  // and not from the check for missing fields.
  EXPECT_FALSE(NodeAddExec(deps_, bg, in));  // unique address and keys

  auto st = NodeDelExec(deps_, bg, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid input: tunnel address is empty");
  ASSERT_TRUE(NodeDelExec(deps_, bg, "100.100.6.1/32"));
  EXPECT_TRUE(rows(store::tables::node).empty());
}

}  // namespace
}  // namespace veyra::ops
