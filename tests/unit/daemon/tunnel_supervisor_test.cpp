/*
 * Checks the restart back-off and the supervisor that brings a tunnel process back when it ends.
 * The back-off is fed made-up time points directly. The supervisor runs against a script that
 * plays the process, the restart action, the log and the clock, so hours of running cost no real
 * waiting. A scripted exit moves the shared clock on, a back-off sleep moves it to its deadline,
 * and an exhausted script requests the stop that lets run() return. The last test uses the real
 * clock and watch thread instead.
 */
#include "daemon/tunnel_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

namespace veyra::daemon {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const SchedulerTimePoint kT0{};

TEST(RestartBackoff, DoublesFromHalfASecondToThirtySeconds) {
  RestartBackoff b;
  b.started(kT0);
  std::vector<ms> got;
  // The first delay comes from exited() and the rest from failed(), as when a process dies once
  // and no restart works. Doubling 16s would give 32s, so the seventh delay is already the 30s
  // cap.
  for (int i = 0; i < 9; ++i) got.push_back(i == 0 ? b.exited(kT0 + 1s) : b.failed());
  EXPECT_EQ(got, (std::vector<ms>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // The attempt number keeps rising after the delay has stopped growing.
  EXPECT_EQ(b.attempt(), 9);
}

TEST(RestartBackoff, AMinuteOfHealthStartsANewSeries) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds ranFor;
    ms want;
  } cases[] = {
      {"died at once", 0s, 4s},
      {"one tick short of a minute", 60s - 1ns, 4s},
      {"exactly a minute", 60s, 500ms},
      {"long healthy", 3h, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBackoff b;
    b.started(kT0);
    // These three calls use up 500ms, 1s and 2s, so a continued series must answer 4s next and a
    // new one 500ms.
    ASSERT_EQ(b.exited(kT0), 500ms);
    ASSERT_EQ(b.failed(), 1s);
    ASSERT_EQ(b.failed(), 2s);
    b.started(kT0 + 10s);  // the third restart worked...
    // Health is measured from the latest started(). The 60s - 1ns case exits almost 70s after kT0,
    // yet still gets 4s.
    EXPECT_EQ(b.exited(kT0 + 10s + c.ranFor), c.want);  // ...for this long
  }
}

// A cap between two steps is used as it is, so 1500ms follows 1s. A cap below the first step, such
// as 1ms, still gives 500ms.
TEST(RestartBackoff, CapIsClampedToTheTable) {
  struct Case {
    ms cap;
    std::vector<ms> want;
  } cases[] = {
      {2s, {500ms, 1s, 2s, 2s}},
      {1500ms, {500ms, 1s, 1500ms, 1500ms}},
      {1ms, {500ms, 500ms, 500ms, 500ms}},
      {1h, {500ms, 1s, 2s, 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap.count());
    RestartBackoff b(c.cap);
    // No started() precedes this exited(); the series begins at its first step all the same.
    std::vector<ms> got{b.exited(kT0)};
    for (int i = 1; i < 4; ++i) got.push_back(b.failed());
    EXPECT_EQ(got, c.want);
  }
}

// A clock that jumps to every deadline at once and remembers the waits.
class JumpingClock final : public SchedulerClock {
 public:
  SchedulerTimePoint now() override { return now_; }
  // Records the requested wait, then runs the hook as if in mid-sleep. A stop requested by then
  // returns false and leaves the time where it was; otherwise the clock lands on the deadline.
  bool sleepUntil(SchedulerTimePoint deadline, std::stop_token stop) override {
    waits.push_back(std::chrono::duration_cast<ms>(deadline - now_));
    if (duringSleep) duringSleep();
    if (stop.stop_requested()) return false;
    now_ = deadline;
    return true;
  }
  void advance(std::chrono::nanoseconds by) { now_ += by; }

  std::vector<ms> waits;
  std::function<void()> duringSleep;

 private:
  SchedulerTimePoint now_ = kT0;
};

// The tunnel process as a script: how long each one runs and how it ends,
// and the outcome of each restart. When the script is done the daemon
// stops.
struct ScriptedTunnel {
  struct Run {
    std::chrono::nanoseconds lasts;
    std::string end;
  };
  std::deque<Run> runs;
  std::deque<util::Status> restarts;  // empty: a restart works
  std::vector<std::string> log;
  std::vector<bool> restarting;
  int restartCalls = 0;
  std::stop_source stop;
  JumpingClock clock;

  // The callbacks capture this and the clock is passed by address, so the script must outlive any
  // supervisor built from the result.
  TunnelSupervisor::Deps deps(ms cap = RestartBackoff::kMaxDelay) {
    TunnelSupervisor::Deps d;
    d.clock = &clock;
    d.cap = cap;
    // The time limit is ignored: a scripted process ends within the call, after the clock has
    // moved by its running time. With no runs left the stop is requested before nullopt is
    // returned, otherwise the supervisor would poll for ever.
    d.waitExit = [this](ms) -> std::optional<std::string> {
      if (runs.empty()) {
        stop.request_stop();
        return std::nullopt;
      }
      auto run = runs.front();
      runs.pop_front();
      clock.advance(run.lasts);
      return run.end;
    };
    d.restart = [this]() -> util::Status {
      ++restartCalls;
      if (restarts.empty()) return util::ok();
      auto st = restarts.front();
      restarts.pop_front();
      return st;
    };
    d.log = [this](const std::string& line) { log.push_back(line); };
    d.restarting = [this](bool on) { restarting.push_back(on); };
    return d;
  }
  void run(ms cap = RestartBackoff::kMaxDelay) {
    // run() works on the calling thread, so the records can be read without locking once it
    // returns.
    TunnelSupervisor s(deps(cap));
    s.run(stop.get_token());
  }
};

TEST(TunnelSupervisor, RestartsEveryEndWithGrowingWaitsAndLogsEachOnce) {
  ScriptedTunnel t;
  t.runs = {{5s, "killed by signal 9 (SIGKILL)"}, {1s, "killed by signal 9 (SIGKILL)"}, {1s, "exit status 1"}};
  t.run();
  EXPECT_EQ(t.restartCalls, 3);
  // Working restarts do not reset the wait here, because the runs after them last only 1s, well
  // under a minute.
  EXPECT_EQ(t.clock.waits, (std::vector<ms>{500ms, 1s, 2s}));
  EXPECT_EQ(t.log, (std::vector<std::string>{
                       "[错误]安全网络进程已退出: killed by signal 9 (SIGKILL), 第1次重启, 0.5秒后开始",
                       "[成功]安全网络已重启, 第1次重启",
                       "[错误]安全网络进程已退出: killed by signal 9 (SIGKILL), 第2次重启, 1秒后开始",
                       "[成功]安全网络已重启, 第2次重启",
                       "[错误]安全网络进程已退出: exit status 1, 第3次重启, 2秒后开始",
                       "[成功]安全网络已重启, 第3次重启",
                   }));
  EXPECT_EQ(t.restarting, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST(TunnelSupervisor, AFailedRestartIsGivenUpOnceAndRetriedLater) {
  ScriptedTunnel t;
  t.runs = {{2s, "killed by signal 9 (SIGKILL)"}};
  // Two failures are scripted but three calls expected: the third finds the queue empty and
  // succeeds.
  t.restarts = {util::fail("add interface err after cleanup: tunnel already exist"),
                util::fail("config interface err: connection refused")};
  t.run(4s);
  EXPECT_EQ(t.restartCalls, 3);
  EXPECT_EQ(t.clock.waits, (std::vector<ms>{500ms, 1s, 2s}));
  EXPECT_EQ(t.log, (std::vector<std::string>{
                       "[错误]安全网络进程已退出: killed by signal 9 (SIGKILL), 第1次重启, 0.5秒后开始",
                       "[错误]安全网络重启失败: add interface err after cleanup: tunnel already exist, 第2次重启, 1秒后开始",
                       "[错误]安全网络重启失败: config interface err: connection refused, 第3次重启, 2秒后开始",
                       "[成功]安全网络已重启, 第3次重启",
                   }));
  // The whole outage is one true and one false, however many attempts it took.
  EXPECT_EQ(t.restarting, (std::vector<bool>{true, false}));
}

TEST(TunnelSupervisor, AMinuteOfHealthBringsTheWaitBackToHalfASecond) {
  ScriptedTunnel t;
  // The 1s runs give 500ms, 1s and 2s. "d" lasts exactly a minute and starts over at 500ms; "e" at
  // 59s falls short, so 1s follows.
  t.runs = {{1s, "a"}, {1s, "b"}, {1s, "c"}, {60s, "d"}, {59s, "e"}};
  t.run();
  EXPECT_EQ(t.clock.waits, (std::vector<ms>{500ms, 1s, 2s, 500ms, 1s}));
}

TEST(TunnelSupervisor, TheDaemonsOwnStopIsNoCrash) {
  {
    SCOPED_TRACE("the process ends because the daemon stops");
    ScriptedTunnel t;
    t.runs = {{10s, "killed by signal 9 (SIGKILL)"}};
    auto d = t.deps();
    // Copied out before the field is replaced, so that the wrapper calls the scripted wait and not
    // itself.
    auto wait = d.waitExit;
    d.waitExit = [&](ms limit) {
      t.stop.request_stop();  // the stop comes first, then the kill
      return wait(limit);
    };
    TunnelSupervisor s(d);
    s.run(t.stop.get_token());
    EXPECT_EQ(t.restartCalls, 0);
    EXPECT_TRUE(t.log.empty());
    EXPECT_TRUE(t.restarting.empty());
  }
  {
    SCOPED_TRACE("a stop during the back-off");
    ScriptedTunnel t;
    t.runs = {{10s, "killed by signal 9 (SIGKILL)"}};
    t.clock.duringSleep = [&] { t.stop.request_stop(); };
    t.run();
    EXPECT_EQ(t.restartCalls, 0);
    // The single line is the exit report, which is written before the wait begins.
    EXPECT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.restarting, (std::vector<bool>{true, false})) << "no restarting state outlives the supervisor";
  }
}

TEST(TunnelSupervisor, StopEndsTheWatchThread) {
  // The real thread and clock: a process that never ends, then stop().
  std::atomic<int> waits{0};
  TunnelSupervisor::Deps d;
  // Answering nullopt says the process is still running, so the supervisor keeps calling; the
  // short sleep keeps that loop from spinning.
  d.waitExit = [&](ms) -> std::optional<std::string> {
    ++waits;
    std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  d.restart = [] { return util::ok(); };
  d.log = [](const std::string&) {};
  TunnelSupervisor s(d);
  s.start();
  while (waits.load() == 0) std::this_thread::yield();
  s.stop();
  // Read after stop() has returned. A thread still polling about every millisecond would raise the
  // count during the 5ms below.
  const int after = waits.load();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waits.load(), after);
}

}  // namespace
}  // namespace veyra::daemon
