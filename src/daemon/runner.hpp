// The service object the init system's run loop drives: Start brings the
// server up (Do), Stop tears it down. Everything it acts on comes in
// through Collaborators, so the order and the log lines can be checked
// with recording fakes; production.cpp wires the real subsystems.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/limiter.hpp"
#include "daemon/scheduler.hpp"
#include "daemon/tunnel_supervisor.hpp"
#include "initsys/service.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::daemon {

// What the service runner calls. Every member must be set (see
// productionCollaborators and useStoredInterfaceSettings).
struct Collaborators {
  // The process's tunnel configuration record; the runner marks it as a
  // server's at start.
  tunnel::WGConfigRecord* tunnelConfig = nullptr;
  std::function<util::Status()> initFirewall;
  std::function<util::Status()> clearFirewall;
  // The stored interface settings; an error when missing or unusable.
  std::function<util::Result<tunnel::WGInterfaceConf>()> loadInterfaceSettings;
  std::function<util::Result<tunnel::WGInterfaceConf>()> generateInterfaceSettings;
  std::function<util::Status(const tunnel::WGInterfaceConf&)> saveInterfaceSettings;
  std::function<util::Status(const tunnel::WGConf&)> installTunnel;
  std::function<util::Status()> uninstallTunnel;
  // Listeners: each blocks for the life of the process, or returns its
  // failure.
  std::function<util::Status()> runHeartbeatServer;
  std::function<util::Status()> runRpcServer;
  std::function<util::Status()> runKnockServer;
  std::function<util::Status()> runWebServers;
  // Periodic work.
  std::function<util::Status()> heartbeat;
  std::function<util::Status()> reconcilePeers;
  std::function<util::Status()> syncConfig;
  // The tunnel's self-healing; each may be left empty (no watch, nothing
  // to put back). See TunnelSupervisor::Deps for the first.
  std::function<std::optional<std::string>(std::chrono::milliseconds)> waitTunnelExit;
  // Gives a freshly installed tunnel the peers the server wants on it.
  std::function<util::Status()> reapplyPeers;
  // Keeps the wanted peers for the next start; runs at stop while the
  // tunnel still exists.
  std::function<void()> savePeers;
  std::function<void(bool restarting)> tunnelRestarting;
  std::chrono::milliseconds tunnelRestartCap = RestartBackoff::kMaxDelay;
  SchedulerClock* tunnelClock = nullptr;  // the steady clock when null
  // One "[管理]" line, already joined.
  std::function<void(const std::string&)> log;
  std::function<void()> closeLog;
  // Ends the process at once with this status.
  std::function<void(int)> exit;
};

// Fills the interface-settings members and tunnelConfig with `config` and
// its stored copy in `db`. Both must outlive the collaborators.
void useStoredInterfaceSettings(Collaborators& c, store::Database& db, tunnel::WGConfigRecord& config);

// Errors of the knock and web listeners, read by the fatal-error watcher.
// Each listener puts at most one error, so two places never fill up; a put
// to a full queue waits for room.
class FatalErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 2;
  void put(util::Error e);
  util::Error take();  // waits for an error

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<util::Error> errors_;
};

class ServiceRunner final : public initsys::Runner {
 public:
  // `scheduler` must outlive the runner. `limiter` throttles the jobs'
  // error lines; a fresh 0.1/s, burst 5 bucket when null.
  ServiceRunner(PeriodicScheduler& scheduler, Collaborators collaborators,
                std::shared_ptr<TokenBucket> limiter = nullptr);
  // Stops the scheduler, whose jobs call into this object.
  ~ServiceRunner() override;

  util::Status Start() override { return Do(); }
  // Stops the tunnel's supervisor, then the scheduler (waiting for runs in
  // progress, up to its stop time-out), keeps the wanted peers, removes the
  // tunnel, clears the firewall and closes the log. Always succeeds; the
  // listeners end with the process.
  util::Status Stop() override;

  // Brings the server up; the first failure is logged and returned and
  // nothing set up before it is undone.
  util::Status Do();

  // The bodies of the two periodic jobs.
  void heartbeatJob();
  void reconcileJob();

 private:
  util::Status bringUpTunnel();
  void superviseTunnel();
  util::Status startClusterServices();
  void startListeners();
  void log(const std::string& line) const;

  PeriodicScheduler& scheduler_;
  // Shared with the listener and watcher threads, which outlive this object.
  std::shared_ptr<const Collaborators> c_;
  std::shared_ptr<TokenBucket> limiter_;
  std::unique_ptr<TunnelSupervisor> supervisor_;
};

}  // namespace veyra::daemon
