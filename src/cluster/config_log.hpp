// The configuration log and the settings of one server: the catch-up pass
// (`SyncConfig`) that downloads the rows this server missed from the most
// advanced online server and replays them in order, the download method
// (`ConfigLogHandle`), and the single-server settings call
// (`UpdateServerInfo` / `UpdateServerHandle`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/divergence.hpp"
#include "cluster/log_claims.hpp"
#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "cluster/status.hpp"
#include "store/server_config.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cluster {

// The settings a `UpdateServerHandle` call carries (sealed).
struct ServerUpdateInput {
  std::int64_t Weight = 0;
  std::string AdvertiseAddress;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Weight", "", &ServerUpdateInput::Weight),
                      field("AdvertiseAddress", "", &ServerUpdateInput::AdvertiseAddress)};
  }
};

// One catch-up pass: the download (5 s) and the replay of as many rows as
// fit. The job comes every 3 s and skips while a pass runs, so a long
// backlog is worked off over several passes, and stopping the service
// never waits longer than this for a pass.
inline constexpr std::chrono::seconds kCatchUpPassTimeout{30};

const TransferMethod<std::int64_t, std::vector<ConfigLog>> kConfigLogHandle{"ConfigLogHandle"};
const TransferMethod<TransferData, TransferData> kUpdateServerHandle{"UpdateServerHandle"};

class ConfigLogService {
 public:
  struct Deps {
    Replicator& replicator;
    const Services& services;  // which arguments are secrets, for the log
    store::Database& db;
    store::ConfigRecord<store::cServer>& server;
    // The online servers without the local one.
    OnlineServersFn onlineOthers;
    // Where a download that failed or lacked the next row is noted, so that
    // the announcing server stops holding this one inactive. Empty: such a
    // server stays inactive until the download works.
    UndeliveredClaims* claims = nullptr;
    // Where each pass compares this log with the online servers' numbers
    // and digests. Empty: divergence goes unnoticed.
    DivergenceWatch* divergence = nullptr;
  };
  explicit ConfigLogService(Deps deps) : d_(std::move(deps)) {}

  // One catch-up pass; returns at once when another pass is running.
  // Blocking; run it from the periodic job. The pass ends by its deadline
  // (kCatchUpPassTimeout; each replayed row has at most 5 s of it): rows
  // left over wait for the next pass, and this server stays inactive until
  // it has caught up. Nothing thrown during a pass escapes it.
  util::Status SyncConfig();
  void setPassTimeout(std::chrono::milliseconds t) { passTimeout_ = t; }

  // The rows with `id` greater than `after`, ascending.
  util::Result<std::vector<ConfigLog>> ConfigLogHandle(const util::Context& ctx, std::int64_t after);

  // Changes weight and advertised address of the server at `clusterIP`.
  // Fails with "修改Server信息错误：%s".
  util::Status UpdateServerInfo(const std::string& clusterIP, std::int64_t weight, const std::string& advertiseAddress);
  // Applies a sealed ServerUpdateInput here; "advertise address error"
  // when the address does not resolve as IPv4 host:port.
  util::Status UpdateServerHandle(const util::Context& ctx, const TransferData& arg, TransferData& reply);

  // Gives digests to the entries a build without them wrote (and chains
  // every entry after the first such one again), and the last digest to
  // the server record, so that a log carried over from such a build
  // compares with the logs of servers that replayed it. Run once at start,
  // before the RPC server; one transaction, nothing changed on failure.
  util::Status backfillDigests();

  // Registers `ConfigLogHandle` and `UpdateServerHandle` under `Transfer`.
  void registerMethods(Services& services);

 private:
  util::Status syncPass(const util::Context& pass);
  // The stored digest of entry `number` ("" when it has none or is gone).
  util::Result<std::string> digestAt(const util::Context& ctx, std::int64_t number);
  // After a download from `source` of the rows after `from` (`rows` null
  // when the call failed): with claims kept, a download without row
  // from + 1 marks the source undelivered, leaves this server active and
  // fails; one with it clears the mark and makes this server inactive.
  util::Status noteDelivery(const ServerStatus& source, const std::vector<ConfigLog>* rows, std::int64_t from);

  Deps d_;
  std::mutex syncLock_;  // the "SyncConfig" lock: one pass at a time
  std::chrono::milliseconds passTimeout_ = kCatchUpPassTimeout;
};

}  // namespace veyra::cluster
