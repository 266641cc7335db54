#include "daemon/runner.hpp"

#include <thread>
#include <utility>

#include "tunnel/addressing.hpp"

namespace veyra::daemon {
namespace {

// A log line of this service: its parts joined by single spaces.
std::string line(std::string_view first, const std::string& second) {
  std::string out(first);
  out += ' ';
  out += second;
  return out;
}

// The job bodies work on shared copies of what they need, not on the
// runner: a hung run that the scheduler's stop gave up on may outlive it.
void logLimitedTo(const Collaborators& c, TokenBucket& limiter, const std::string& what, const util::Error& e) {
  if (limiter.allow()) c.log(line(what, e.message()));
}

void heartbeatRun(const Collaborators& c, TokenBucket& limiter) {
  if (auto st = c.heartbeat(); !st) logLimitedTo(c, limiter, "[错误]心跳", st.error());
}

void reconcileRun(const Collaborators& c, TokenBucket& limiter) {
  // The catch-up runs whatever reconciliation gave: a broken device must
  // not hold back configuration changes.
  if (auto st = c.reconcilePeers(); !st) logLimitedTo(c, limiter, "[错误]安全网络检测", st.error());
  if (auto st = c.syncConfig(); !st) logLimitedTo(c, limiter, "[错误]配置同步", st.error());
}

// The start path of the tunnel: the stored interface settings (new ones,
// kept, on a first start), the interface, then the peers it should have.
util::Status bringUp(const Collaborators& c) {
  // Missing settings (never started, or unreadable) mean a first start:
  // make new ones and keep them, so the server's key and address survive
  // restarts from then on.
  auto settings = c.loadInterfaceSettings();
  if (!settings) {
    settings = c.generateInterfaceSettings();
    if (!settings) return util::fail(settings.error());
    if (auto st = c.saveInterfaceSettings(*settings); !st) return st;
  }
  tunnel::WGConf conf;
  conf.Interface = std::move(*settings);
  if (auto st = c.installTunnel(conf); !st) return st;
  // Peers that cannot be put back are no reason to be without a tunnel:
  // reconciliation and new logins fill it again.
  if (c.reapplyPeers) {
    if (auto st = c.reapplyPeers(); !st) c.log(line("[错误]重新应用安全网络节点:", st.error().message()));
  }
  return util::ok();
}

// Listener tasks live as long as the process; nothing joins them.
template <class F>
void startTask(F&& body) {
  std::thread(std::forward<F>(body)).detach();
}

}  // namespace

void useStoredInterfaceSettings(Collaborators& c, store::Database& db, tunnel::WGConfigRecord& config) {
  c.tunnelConfig = &config;
  c.loadInterfaceSettings = [&db, &config] { return tunnel::GetInterfaceConf(db, config); };
  c.generateInterfaceSettings = [&config] { return tunnel::GenNewServerInterfaceConfig(config.snapshot()); };
  c.saveInterfaceSettings = [&db, &config](const tunnel::WGInterfaceConf& conf) {
    return tunnel::SaveInterfaceConf(db, config, conf);
  };
}

void FatalErrorQueue::put(util::Error e) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return errors_.size() < kCapacity; });
  errors_.push_back(std::move(e));
  changed_.notify_all();
}

util::Error FatalErrorQueue::take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !errors_.empty(); });
  util::Error e = std::move(errors_.front());
  errors_.pop_front();
  changed_.notify_all();
  return e;
}

ServiceRunner::ServiceRunner(PeriodicScheduler& scheduler, Collaborators collaborators,
                             std::shared_ptr<TokenBucket> limiter)
    : scheduler_(scheduler),
      c_(std::make_shared<const Collaborators>(std::move(collaborators))),
      limiter_(limiter ? std::move(limiter) : std::make_shared<TokenBucket>()) {
  // A job that throws is a bug; its text may carry whatever input it
  // choked on, so the line names only the job.
  scheduler_.onFailure([c = c_, limiter = limiter_](const std::string& job, const std::string&) {
    if (limiter->allow()) c->log(line("[错误]" + job + ":", "未预期的异常"));
  });
}

ServiceRunner::~ServiceRunner() {
  if (supervisor_) supervisor_->stop();
  scheduler_.stop();
}

void ServiceRunner::log(const std::string& text) const { c_->log(text); }


util::Status ServiceRunner::Do() {
  c_->tunnelConfig->modify([](tunnel::cWGConfig& conf) { conf.NodeType = "server"; });

  log("防火墙初始化");
  if (auto st = c_->initFirewall(); !st) {
    log(line("[错误]防火墙初始化:", st.error().message()));
    return st;
  }

  log("初始化安全网络");
  if (auto st = bringUpTunnel(); !st) {
    log(line("[错误]初始化安全网络:", st.error().message()));
    return st;
  }
  superviseTunnel();

  log("启动互联服务");
  if (auto st = startClusterServices(); !st) {
    log(line("[错误]启动互联服务:", st.error().message()));
    return st;
  }

  scheduler_.start();
  startListeners();
  return util::ok();
}

util::Status ServiceRunner::bringUpTunnel() { return bringUp(*c_); }

void ServiceRunner::superviseTunnel() {
  if (!c_->waitTunnelExit) return;
  TunnelSupervisor::Deps deps;
  deps.waitExit = c_->waitTunnelExit;
  deps.restart = [c = c_] { return bringUp(*c); };
  deps.log = [c = c_](const std::string& text) { c->log(text); };
  deps.restarting = c_->tunnelRestarting;
  deps.cap = c_->tunnelRestartCap;
  deps.clock = c_->tunnelClock;
  supervisor_ = std::make_unique<TunnelSupervisor>(std::move(deps));
  supervisor_->start();
}

void ServiceRunner::heartbeatJob() { heartbeatRun(*c_, *limiter_); }

void ServiceRunner::reconcileJob() { reconcileRun(*c_, *limiter_); }

util::Status ServiceRunner::startClusterServices() {
  auto heartbeat = [c = c_, limiter = limiter_] { heartbeatRun(*c, *limiter); };
  auto reconcile = [c = c_, limiter = limiter_] { reconcileRun(*c, *limiter); };
  if (auto st = scheduler_.add("heartbeat", kJobInterval, heartbeat); !st) return st;
  if (auto st = scheduler_.add("reconcile", kJobInterval, reconcile); !st) return st;

  // A listener that cannot bind leaves the server without cluster traffic
  // but still serving its own clients and administrators.
  startTask([c = c_] {
    if (auto st = c->runHeartbeatServer(); !st) c->log(line("[错误]心跳服务启动:", st.error().message()));
  });
  startTask([c = c_] {
    if (auto st = c->runRpcServer(); !st) c->log(line("[错误]RPC服务启动:", st.error().message()));
  });
  return util::ok();
}

void ServiceRunner::startListeners() {
  auto queue = std::make_shared<FatalErrorQueue>();
  startTask([c = c_, queue] {
    if (auto st = c->runKnockServer(); !st) {
      queue->put(util::Error::wrap("SPA服务启动失败: " + st.error().message(), st.error()));
    }
  });
  startTask([c = c_, queue] {
    if (auto st = c->runWebServers(); !st) {
      queue->put(util::Error::wrap("API服务启动失败: " + st.error().message(), st.error()));
    }
  });
  // Without its knock or web listener the server is useless to clients;
  // end at once and leave firewall and tunnel in place for the restart.
  startTask([c = c_, queue] {
    util::Error e = queue->take();
    c->log(line("[错误]", e.message()));
    c->exit(1);
  });
}

util::Status ServiceRunner::Stop() {
  // First, so that the tunnel's removal below is not taken for a crash.
  if (supervisor_) supervisor_->stop();
  // Waits for a run in progress (a reconciliation must not race the
  // tunnel's removal) up to the scheduler's stop time-out; a hung run is
  // left behind rather than keeping the service from stopping.
  scheduler_.stop();
  log("【server】退出管理服务");
  if (c_->savePeers) c_->savePeers();
  // Stop always succeeds: a teardown step that fails cannot be retried by
  // anyone once the process is gone, and the next start replaces both.
  (void)c_->uninstallTunnel();
  (void)c_->clearFirewall();
  c_->closeLog();
  return util::ok();
}

}  // namespace veyra::daemon
