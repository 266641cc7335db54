// Repair of a diverged server: its replicated state (every table the
// replicated operations write, the configuration log with its digests, the
// firewall record and the replicated fields of the server record) replaced
// whole by a healthy server's, taken at one log number. Catch-up then goes
// on from that number as on any server.
//
// The healthy server answers `ReplicatedStateHandle` while no replicated
// call runs there; the state travels sealed under the cluster key (it holds
// password digests and sealed secrets). The diverged server's service must
// be stopped during the repair (the `repair` command checks): the running
// service keeps parts of this state in memory and would write its own
// back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/fields.hpp"
#include "store/server_config.hpp"
#include "store/sysconf.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cluster {

// The tables the replicated operations write, configuration log included;
// `sysconf` (local records) and `check_log` (this server's own checks) are
// not among them.
inline constexpr std::string_view kReplicatedTables[] = {
    "user",      "user_group", "asset_group", "group_user", "group_asset", "asset",    "account",
    "rule",      "node",       "connector",   "config_log", "web_rule",    "user_asset"};
// The named record of the firewall (mode and lists), copied as stored.
inline constexpr std::string_view kFirewallRecordKey = "firewallConfig";

// One stored value: Kind says which of the others holds it.
struct StateCell {
  enum : std::int64_t { kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4 };
  std::int64_t Kind = kNull;
  std::int64_t Integer = 0;
  codec::Bytes Data;  // text, blob, or a real number's shortest decimal form

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Kind", "kind", &StateCell::Kind), field("Integer", "integer", &StateCell::Integer),
                      field("Data", "data", &StateCell::Data)};
  }
};

struct StateRow {
  std::vector<StateCell> Cells;
  static constexpr auto fields() { return std::tuple{codec::field("Cells", "cells", &StateRow::Cells)}; }
};

struct StateTable {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<StateRow> Rows;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Name", "name", &StateTable::Name), field("Columns", "columns", &StateTable::Columns),
                      field("Rows", "rows", &StateTable::Rows)};
  }
};

struct ReplicatedState {
  std::int64_t ConfigLogNum = 0;
  std::string ConfigLogDigest;
  std::string KnockSecurityCode;
  std::vector<store::RegistryServerInfo> RegistryServers;
  codec::Bytes FirewallRecord;  // sealed as stored; empty when the source has none
  std::vector<StateTable> Tables;

  static constexpr auto fields() {
    using codec::field;
    using S = ReplicatedState;
    return std::tuple{field("ConfigLogNum", "configLogNum", &S::ConfigLogNum),
                      field("ConfigLogDigest", "configLogDigest", &S::ConfigLogDigest),
                      field("KnockSecurityCode", "knockSecurityCode", &S::KnockSecurityCode),
                      field("RegistryServers", "registryServers", &S::RegistryServers),
                      field("FirewallRecord", "firewallRecord", &S::FirewallRecord),
                      field("Tables", "tables", &S::Tables)};
  }
};

// Reply: TransferData holding the ReplicatedState sealed under the cluster key.
const TransferMethod<NilStruct, TransferData> kReplicatedStateHandle{"ReplicatedStateHandle"};

// The replicated state of `db` and `server` as they are now. Call it while
// no replicated call runs (Replicator::whileNoCallRuns).
util::Result<ReplicatedState> readReplicatedState(store::Database& db, const store::cServer& server);

// Replaces the replicated state of `db` and `server` with `state` in one
// transaction: on any failure nothing changes. A table missing from
// `state`, an unknown one, or columns other than this schema's fail with
// "repair: table %s does not match". The server record keeps its own
// identity (id, address, codes of this installation) and takes the log
// number, digest, knock code and registry list.
util::Status writeReplicatedState(store::Database& db, store::ConfigRecord<store::cServer>& server,
                                  const ReplicatedState& state);

// Registers `ReplicatedStateHandle` under `Transfer`.
void registerRepairMethods(Services& services, Replicator& replicator, store::Database& db,
                           store::ConfigRecord<store::cServer>& server);

// The repair itself: fetches the state of the server at `sourceIP` (30 s)
// and writes it here. Fails with "repair: %s is this server", the call's
// error, "repair: the state does not open (another network?)" or the
// write's error; nothing changes on failure.
util::Status repairFrom(ClientCache& clients, const std::string& sourceIP, store::Database& db,
                        store::ConfigRecord<store::cServer>& server);

}  // namespace veyra::cluster
