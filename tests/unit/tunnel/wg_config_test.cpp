/*
 * Pins down how the tunnel configuration is encoded and how it is kept in the database. The
 * encoding tests compare exact MessagePack bytes, written as hex, and exact JSON text, since
 * stored data depends on both. The store tests follow one record through saving, reloading and
 * clearing: reading takes the stored value over the one in memory, and clearing drops the
 * interface section but keeps the rest. An interface section without a port gets the same error
 * from the plain check and from the store.
 */
#include "tunnel/wg_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/msgpack.hpp"
#include "temp_database.hpp"

namespace veyra::tunnel {
namespace {

std::string hexOf(std::string_view s) { return codec::hexEncode(s); }
// A MessagePack fixstr key followed by a bin 8 value holding `text`.
std::string keyThenBinText(std::string_view key, std::string_view text) {
  std::string out(1, static_cast<char>(0xa0 | key.size()));
  out += key;
  out += '\xc4';
  out += static_cast<char>(text.size());
  out += text;
  return hexOf(out);
}

TEST(CWGConfig, DefaultsAndAddressFieldsAsBinaryText) {
  cWGConfig conf;
  EXPECT_EQ(conf.TunnelName, "vy");
  EXPECT_EQ(conf.TunnelIP.toText(), "100.100.100.1");
  EXPECT_EQ(conf.TunnelNet.toText(), "100.100.0.0/16");

  auto hex = hexOf(codec::toMsgpack(conf));
  // 87 opens a map of seven entries. The first key has 13 characters, hence ad, and its value is
  // 80, an empty map, because empty interface fields are left out.
  EXPECT_TRUE(hex.starts_with("87" + hexOf("\xadInterfaceConf") + "80")) << hex;
  EXPECT_NE(hex.find(keyThenBinText("TunnelIP", "100.100.100.1")), std::string::npos) << hex;
  // TunnelNet: {"IP": bin "100.100.0.0", "Mask": bin ff ff 00 00}
  EXPECT_NE(hex.find(hexOf("\xa9TunnelNet\x82") + keyThenBinText("IP", "100.100.0.0") +
                     hexOf("\xa4Mask") + "c404ffff0000"),
            std::string::npos)
      << hex;
}

TEST(CWGConfig, MsgpackRoundTrip) {
  cWGConfig conf;
  conf.InterfaceConf = WGInterfaceConf{{"100.100.100.2/16"}, std::string(43, 'A') + "=", 51920,
                                       "", "", "echo up", ""};
  conf.TunnelName = "vy0";
  conf.TunnelIP = util::IpAddr::v4(100, 100, 100, 2);
  conf.TunnelNet = *util::IpNet::parseCidr("100.100.0.0/16");
  conf.NodeType = "server";
  conf.MainServer.TunnelIP = "100.100.100.1";
  conf.MainServer.Weight = 3;
  conf.Servers.ProxyNet = {"192.168.10.0/24"};
  conf.Servers.Infos = {conf.MainServer};

  // Read over a value whose every field differs, so a field that fails to
  // decode shows.
  cWGConfig back;
  back.TunnelName = "other";
  back.TunnelIP = util::IpAddr::v4(1, 2, 3, 4);
  back.TunnelNet = *util::IpNet::parseCidr("10.0.0.0/8");
  ASSERT_TRUE(codec::fromMsgpack(codec::toMsgpack(conf), back));
  // Compared field by field, so that a failure names the field that was lost.
  EXPECT_EQ(back.InterfaceConf, conf.InterfaceConf);
  EXPECT_EQ(back.TunnelName, conf.TunnelName);
  EXPECT_EQ(back.TunnelIP, conf.TunnelIP);
  EXPECT_EQ(back.TunnelNet, conf.TunnelNet);
  EXPECT_EQ(back.NodeType, conf.NodeType);
  EXPECT_EQ(back.MainServer, conf.MainServer);
  EXPECT_EQ(back.Servers, conf.Servers);
}

TEST(WGInterfaceConf, OmitsEmptyFieldsAndUsesSnakeCaseJson) {
  WGInterfaceConf conf;
  conf.ListenPort = 51920;
  // A map of one entry: 81, the ten-character key with aa, then cd for a 16-bit number and 51920
  // as cad0.
  EXPECT_EQ(hexOf(codec::toMsgpack(conf)), "81" + hexOf("\xaaListenPort") + "cdcad0");

  conf.Addresses = {"100.100.7.23/32"};
  conf.PrivateKey = "k";
  conf.PostDown = "x";
  // Unlike MessagePack, the JSON form keeps the empty fields.
  EXPECT_EQ(codec::toJsonText(conf),
            R"({"addresses":["100.100.7.23/32"],"private_key":"k","listen_port":51920,)"
            R"("pre_up":"","pre_down":"","post_up":"","post_down":"x"})");
}

TEST(WGConf, JsonKeys) {
  WGConf conf;
  conf.Peers = {PeerConf{"pk", "1.2.3.4:5", {"10.0.0.0/8"}, true}};
  auto json = codec::toJson(conf);
  ASSERT_TRUE(json.contains("Interface"));
  // Compares the text, so the order of the keys is fixed as well as their spelling.
  EXPECT_EQ(json["Peers"][0].dump(),
            R"({"publicKey":"pk","endpoint":"1.2.3.4:5","allowedIPs":["10.0.0.0/8"],"keepalive":true})");
  EXPECT_EQ(codec::toJsonText(Keys{"a", "b"}), R"({"private_key":"a","public_key":"b"})");
}

TEST(UsableInterfaceConf, NeedsPortAddressAndKey) {
  WGInterfaceConf full{{"100.100.100.1/16"}, "key", 51920, "", "", "", ""};
  EXPECT_TRUE(usableInterfaceConf(full));

  struct Case {
    const char* name;
    // Each change breaks one field of a copy of the complete configuration, so the refusal can
    // only come from that field.
    void (*change)(WGInterfaceConf&);
  } cases[] = {
      {"NoPort", [](WGInterfaceConf& c) { c.ListenPort = 0; }},
      {"NoAddress", [](WGInterfaceConf& c) { c.Addresses.clear(); }},
      {"NoKey", [](WGInterfaceConf& c) { c.PrivateKey.clear(); }},
  };
  for (const auto& c : cases) {
    WGInterfaceConf conf = full;
    c.change(conf);
    auto got = usableInterfaceConf(conf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "空WG接口配置") << c.name;
  }
}

// The record operations on a process's record, against a real store.
class WGConfigStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so `temp.db()` is not called without an
  // open database.
  void SetUp() override { ASSERT_TRUE(temp.ready()); }

  test_support::TempDatabase temp;
  WGConfigRecord record;
  const WGInterfaceConf full{{"100.100.100.1/16"}, "key", 51920, "", "", "echo up", ""};
};

TEST_F(WGConfigStoreTest, GetInterfaceConfReloadsTheStoredRecord) {
  ASSERT_TRUE(SaveInterfaceConf(temp.db(), record, full));
  // Only the stored value counts: the in-memory copy is read over.
  record.modify([](cWGConfig& c) { c.InterfaceConf = WGInterfaceConf{}; });
  auto got = GetInterfaceConf(temp.db(), record);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, full);
  // The reload updates the shared record too, not just the returned value.
  EXPECT_EQ(record.snapshot().InterfaceConf, full);
}

TEST_F(WGConfigStoreTest, StoredConfWithoutPortIsEmpty) {
  WGInterfaceConf noPort = full;
  noPort.ListenPort = 0;
  // Saving accepts a configuration without a port; it is refused only when read back.
  ASSERT_TRUE(SaveInterfaceConf(temp.db(), record, noPort));
  auto got = GetInterfaceConf(temp.db(), record);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "空WG接口配置");
}

TEST_F(WGConfigStoreTest, DelInterfaceConfStoresTheClearedRecord) {
  ASSERT_TRUE(SaveInterfaceConf(temp.db(), record, full));
  // Changed in memory only. It must still reach the store, because deleting writes the whole
  // record and not just the cleared section.
  record.modify([](cWGConfig& c) { c.TunnelName = "vy7"; });
  ASSERT_TRUE(DelInterfaceConf(temp.db(), record));

  cWGConfig stored;
  // Read into a fresh value whose default name is "vy", so "vy7" can only come from the store.
  ASSERT_TRUE(store::Get(temp.db(), kWGConfigKey, stored));
  EXPECT_EQ(stored.InterfaceConf, WGInterfaceConf{});
  EXPECT_EQ(stored.TunnelName, "vy7");
  auto got = GetInterfaceConf(temp.db(), record);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "空WG接口配置");
}

TEST_F(WGConfigStoreTest, StoreErrorIsReturnedUnchanged) {
  // Without its table the store fails on every access. That error must not be mistaken for an
  // empty configuration, which a caller would handle differently.
  ASSERT_TRUE(temp.db().execScript(util::Context::background(), R"(DROP TABLE "sysconf")"));
  auto got = GetInterfaceConf(temp.db(), record);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message(), "空WG接口配置");
  EXPECT_NE(got.error().message().find("sysconf"), std::string::npos) << got.error().message();
  EXPECT_FALSE(SaveTunnelName(temp.db(), record));
}

TEST_F(WGConfigStoreTest, RegisteredUnderWgConfig) {
  store::RecordRegistry registry;
  registry.add(record);
  auto records = registry.records();
  // Searched by address: the registry has to hold this very record, not a copy.
  auto it = std::find(records.begin(), records.end(), &record);
  ASSERT_NE(it, records.end());
  EXPECT_EQ((*it)->key(), "wgConfig");
}

}  // namespace
}  // namespace veyra::tunnel
