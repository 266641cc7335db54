// Replicated operations on the cluster settings: the knock security code
// and the registry list. Each has an entry method (runs the fan-out from
// the server that received the request) and an executor (runs on every
// server through the `SyncExec` service).
#pragma once

#include <cstdint>
#include <string>

#include "cluster/fwd.hpp"
#include "store/server_config.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::ops {

// Where the executors write: this server's database and server record.
struct SettingsStore {
  store::Database& db;
  store::ConfigRecord<store::cServer>& server;
};

// Sets the knock security code; the knock server reads it at its next start.
util::Status ConfKnockSecurityCodeUpdateExec(SettingsStore& s, const util::Context& ctx, const std::string& code);
// Removes every registry entry with `clusterId`, keeping the order of the
// rest; saves the record even when nothing matched.
util::Status DelRegisterServerExec(SettingsStore& s, const util::Context& ctx, std::int64_t clusterId);

// Registers both executors under `SyncExec`. `s` must outlive `services`.
void registerSettingsOps(cluster::Services& services, SettingsStore& s);

// The entry methods.
class SettingsLogic {
 public:
  explicit SettingsLogic(cluster::Replicator& replicator) : replicator_(replicator) {}
  util::Status ConfKnockSecurityCodeUpdate(const util::Context& ctx, const std::string& code);
  util::Status DelRegisterServer(const util::Context& ctx, std::int64_t clusterId);

 private:
  cluster::Replicator& replicator_;
};

}  // namespace veyra::ops
