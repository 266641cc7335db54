/*
 * Replicates two edits of the server record. An entry method passes its argument to the replicator
 * under a method constant, and the executor registered under that same constant applies it through
 * the record's update call. The executors share one SettingsStore, held by reference.
 */
#include "ops/settings.hpp"

#include <algorithm>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "ops/detail/register.hpp"
#include "ops/settings_methods.hpp"

namespace veyra::ops {

util::Status ConfKnockSecurityCodeUpdateExec(SettingsStore& s, const util::Context&, const std::string& code) {
  // The lambda touches one field, so the rest of the record keeps its values.
  return s.server.update(s.db, [&](store::cServer& c) { c.KnockSecurityCode = code; });
}

util::Status DelRegisterServerExec(SettingsStore& s, const util::Context&, std::int64_t clusterId) {
  return s.server.update(s.db, [&](store::cServer& c) {
    // Matching is by ClusterId alone: with ids 3, 5, 3 and clusterId 3, both outer entries go and
    // 5 stays.
    std::erase_if(c.RegistryServers, [&](const store::RegistryServerInfo& e) { return e.ClusterId == clusterId; });
  });
}

void registerSettingsOps(cluster::Services& services, SettingsStore& s) {
  detail::registerExecutor(services, kConfKnockSecurityCodeUpdate, [&s](const util::Context& ctx, const std::string& code) {
    return ConfKnockSecurityCodeUpdateExec(s, ctx, code);
  });
  detail::registerExecutor(services, kDelRegisterServer, [&s](const util::Context& ctx, std::int64_t clusterId) {
    return DelRegisterServerExec(s, ctx, clusterId);
  });
}

util::Status SettingsLogic::ConfKnockSecurityCodeUpdate(const util::Context&, const std::string& code) {
  return replicator_.SyncExec(kConfKnockSecurityCodeUpdate, code);
}

util::Status SettingsLogic::DelRegisterServer(const util::Context&, std::int64_t clusterId) {
  return replicator_.SyncExec(kDelRegisterServer, clusterId);
}

}  // namespace veyra::ops
