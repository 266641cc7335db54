#include "daemon/tunnel_supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace veyra::daemon {
namespace {

std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{:g}秒", std::chrono::duration<double>(d).count());
}

}  // namespace

RestartBackoff::RestartBackoff(std::chrono::milliseconds cap) : cap_(std::clamp(cap, kFirstDelay, kMaxDelay)) {}

void RestartBackoff::started(SchedulerTimePoint now) { startedAt_ = now; }

std::chrono::milliseconds RestartBackoff::exited(SchedulerTimePoint now) {
  if (startedAt_ && now - *startedAt_ >= kHealthyReset) failures_ = 0;
  startedAt_.reset();
  return next();
}

std::chrono::milliseconds RestartBackoff::failed() { return next(); }

std::chrono::milliseconds RestartBackoff::next() {
  ++failures_;
  // Doubling stops at the cap long before the shift could overflow.
  auto delay = kFirstDelay;
  for (int i = 1; i < failures_ && delay < cap_; ++i) delay *= 2;
  return std::min(delay, cap_);
}

TunnelSupervisor::TunnelSupervisor(Deps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = &steadyClock();
}

TunnelSupervisor::~TunnelSupervisor() { stop(); }

void TunnelSupervisor::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TunnelSupervisor::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TunnelSupervisor::report(bool restarting) {
  if (d_.restarting) d_.restarting(restarting);
}

// The watch thread's barrier: an exception escaping a restart would end
// the daemon, which is the outage this thread exists to prevent.
util::Status TunnelSupervisor::restartGuarded() {
  try {
    return d_.restart();
  } catch (const std::exception& e) {
    return util::fail(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    return util::fail("unexpected exception");
  }
}

void TunnelSupervisor::run(std::stop_token stop) {
  SchedulerClock& clock = *d_.clock;
  RestartBackoff backoff(d_.cap);
  backoff.started(clock.now());
  bool restarting = false;
  // A stop during a restart leaves no "restarting" behind: the daemon is
  // about to remove the tunnel anyway.
  struct Cleared {
    TunnelSupervisor* self;
    bool& on;
    ~Cleared() {
      if (on) self->report(false);
    }
  } cleared{this, restarting};
  while (!stop.stop_requested()) {
    auto why = d_.waitExit(kWatchStep);
    // The daemon's own stop ends the process too; that end is no crash.
    if (!why || stop.stop_requested()) continue;

    auto delay = backoff.exited(clock.now());
    restarting = true;
    report(true);
    d_.log(fmt::format("[错误]安全网络进程已退出: {}, 第{}次重启, {}后开始", *why, backoff.attempt(),
                       secondsText(delay)));
    while (true) {
      if (!clock.sleepUntil(clock.now() + delay, stop)) return;
      auto st = restartGuarded();
      if (st) {
        backoff.started(clock.now());
        restarting = false;
        report(false);
        d_.log(fmt::format("[成功]安全网络已重启, 第{}次重启", backoff.attempt()));
        break;
      }
      // This attempt is given up; the next one waits longer.
      delay = backoff.failed();
      d_.log(fmt::format("[错误]安全网络重启失败: {}, 第{}次重启, {}后开始", st.error().message(),
                         backoff.attempt(), secondsText(delay)));
    }
  }
}

}  // namespace veyra::daemon
