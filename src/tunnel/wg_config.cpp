/*
 * Reads, replaces and clears the interface settings through the record, which does the storing.
 */
#include "tunnel/wg_config.hpp"

namespace veyra::tunnel {

util::Status Save(store::Database& db, WGConfigRecord& record) { return record.save(db); }

util::Status SaveTunnelName(store::Database& db, WGConfigRecord& record) { return Save(db, record); }

util::Result<WGInterfaceConf> usableInterfaceConf(const WGInterfaceConf& conf) {
  // Only presence is checked, not format: port 0 fails even with an address and a key set.
  if (conf.ListenPort != 0 && !conf.Addresses.empty() && !conf.PrivateKey.empty()) return conf;
  return util::fail("空WG接口配置");
}

util::Result<WGInterfaceConf> GetInterfaceConf(store::Database& db, WGConfigRecord& record) {
  // Returns before the snapshot, so settings already in memory never stand in for a failed load.
  if (auto st = record.load(db); !st) return util::fail(st.error());
  return usableInterfaceConf(record.snapshot().InterfaceConf);
}

util::Status SaveInterfaceConf(store::Database& db, WGConfigRecord& record, const WGInterfaceConf& conf) {
  return record.update(db, [&](cWGConfig& c) { c.InterfaceConf = conf; });
}

util::Status DelInterfaceConf(store::Database& db, WGConfigRecord& record) {
  // Leaves ListenPort 0, which usableInterfaceConf refuses.
  return record.update(db, [](cWGConfig& c) { c.InterfaceConf = WGInterfaceConf{}; });
}

}  // namespace veyra::tunnel
