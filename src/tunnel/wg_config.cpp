#include "tunnel/wg_config.hpp"

namespace veyra::tunnel {

store::ConfigRecord<cWGConfig>& CWGConfig() {
  static store::ConfigRecord<cWGConfig> record(kWGConfigKey, cWGConfig{});
  return record;
}

void registerWGConfig() { store::registry().add(CWGConfig()); }

util::Status Save(store::Database& db) { return CWGConfig().save(db); }
util::Status Save() { return Save(store::defaultDatabase()); }

util::Status SaveTunnelName(store::Database& db) { return Save(db); }
util::Status SaveTunnelName() { return Save(); }

util::Result<WGInterfaceConf> usableInterfaceConf(const WGInterfaceConf& conf) {
  if (conf.ListenPort != 0 && !conf.Addresses.empty() && !conf.PrivateKey.empty()) return conf;
  return util::fail("空WG接口配置");
}

util::Result<WGInterfaceConf> GetInterfaceConf(store::Database& db) {
  auto& record = CWGConfig();
  if (auto st = record.load(db); !st) return util::fail(st.error());
  return usableInterfaceConf(record.snapshot().InterfaceConf);
}
util::Result<WGInterfaceConf> GetInterfaceConf() { return GetInterfaceConf(store::defaultDatabase()); }

util::Status SaveInterfaceConf(store::Database& db, const WGInterfaceConf& conf) {
  return CWGConfig().update(db, [&](cWGConfig& c) { c.InterfaceConf = conf; });
}
util::Status SaveInterfaceConf(const WGInterfaceConf& conf) {
  return SaveInterfaceConf(store::defaultDatabase(), conf);
}

util::Status DelInterfaceConf(store::Database& db) {
  return CWGConfig().update(db, [](cWGConfig& c) { c.InterfaceConf = WGInterfaceConf{}; });
}
util::Status DelInterfaceConf() { return DelInterfaceConf(store::defaultDatabase()); }

}  // namespace veyra::tunnel
