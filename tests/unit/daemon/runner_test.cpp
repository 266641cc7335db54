/*
 * Drives ServiceRunner through start, stop, its periodic jobs, listener failures and a tunnel
 * restart, with the outside actions replaced by fakes that record a text event. A Recorder keeps
 * these events in one ordered list, so a test can check order across threads as well as presence.
 * Time comes from ManualClock, so scheduled work becomes due only when a test advances it. Tests
 * replace single fakes before they build the runner from them. The last fixture uses settings
 * functions on a temporary database and compares two starts.
 */
#include "daemon/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manual_clock.hpp"
#include "store/store_fixture.hpp"
#include "tunnel/wg_config.hpp"

namespace veyra::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// One ordered list of collaborator calls ("call:<name>") and log lines
// ("log:<line>"), shared with the service's threads, which may outlive a
// test.
class Recorder {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Returns a copy, so a test can search and compare it without the lock while service threads go
  // on adding.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Looks at the present moment only: false does not rule out that a thread adds the event later.
  // For events from other threads use waitFor.
  bool has(const std::string& event) {
    auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // Guards against a hang, not a timing check.
  bool waitFor(const std::string& event) {
    // The predicate searches the whole list, so an event recorded before the call counts too and
    // ends the wait at once. False means that 30 s went by without it.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

tunnel::WGInterfaceConf storedSettings() {
  tunnel::WGInterfaceConf conf;
  conf.Addresses = {"100.100.100.1/16"};
  // 43 characters and one padding sign are the length of a 32-byte key in base64: ten groups of 3
  // bytes give 40 characters, the last 2 bytes give 4 more.
  conf.PrivateKey = std::string(43, 'A') + "=";
  conf.ListenPort = 51920;
  return conf;
}

// Every collaborator records its call and succeeds; the listeners return
// at once (a real one blocks for the life of the process).
Collaborators recordingFakes(const std::shared_ptr<Recorder>& rec, tunnel::WGConfigRecord& config) {
  // Makes a fake for the actions without arguments. It captures rec by value, so the Recorder
  // stays alive for as long as some thread still holds the fake.
  auto call = [rec](std::string name) {
    return [rec, name] {
      rec->add("call:" + name);
      return util::ok();
    };
  };
  Collaborators c;
  // Only the address is stored, so the record must outlive the collaborators and the runner that
  // uses them.
  c.tunnelConfig = &config;
  c.initFirewall = call("initFirewall");
  c.clearFirewall = call("clearFirewall");
  c.loadInterfaceSettings = [rec]() -> util::Result<tunnel::WGInterfaceConf> {
    rec->add("call:loadInterfaceSettings");
    return storedSettings();
  };
  c.generateInterfaceSettings = [rec]() -> util::Result<tunnel::WGInterfaceConf> {
    rec->add("call:generateInterfaceSettings");
    return storedSettings();
  };
  c.saveInterfaceSettings = [rec](const tunnel::WGInterfaceConf&) {
    rec->add("call:saveInterfaceSettings");
    return util::ok();
  };
  c.installTunnel = [rec](const tunnel::WGConf& conf) {
    // The two texts differ so that a test expecting the plain one also checks that the tunnel was
    // installed with an empty peer list.
    rec->add(conf.Peers.empty() ? "call:installTunnel" : "call:installTunnel with peers");
    return util::ok();
  };
  c.uninstallTunnel = call("uninstallTunnel");
  c.runHeartbeatServer = call("runHeartbeatServer");
  c.runRpcServer = call("runRpcServer");
  c.runKnockServer = call("runKnockServer");
  c.runWebServers = call("runWebServers");
  c.heartbeat = call("heartbeat");
  c.reconcilePeers = call("reconcilePeers");
  c.syncConfig = call("syncConfig");
  c.log = [rec](const std::string& line) { rec->add("log:" + line); };
  c.closeLog = [rec] { rec->add("call:closeLog"); };
  // Unlike a real exit this one returns, so the test can go on and look at the events around it.
  c.exit = [rec](int status) { rec->add("exit:" + std::to_string(status)); };
  return c;
}

// Builds an action that records its call and then fails with the given text. The call is recorded
// first, so a test can tell a step that failed from one that was never reached.
std::function<util::Status()> failing(const std::shared_ptr<Recorder>& rec, std::string name, std::string text) {
  return [rec, name, text]() -> util::Status {
    rec->add("call:" + name);
    return util::fail(text);
  };
}

// The order of the members matters: the scheduler is built on the clock and is destroyed before
// it, and fakes_ comes last because it is made from rec_ and config_.
class ServiceRunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  ManualClock clock_;
  PeriodicScheduler scheduler_{clock_};
  tunnel::WGConfigRecord config_;
  Collaborators fakes_ = recordingFakes(rec_, config_);
};

TEST_F(ServiceRunnerTest, DoBringsTheServerUpInOrder) {
  ServiceRunner runner(scheduler_, fakes_);
  ASSERT_TRUE(runner.Start());

  auto events = rec_->events();
  // Only the first six events have a fixed order; after them the listener threads mix in theirs.
  // The min keeps the range inside a shorter list, which then fails the comparison.
  std::vector<std::string> first(events.begin(), events.begin() + std::min<std::size_t>(events.size(), 6));
  EXPECT_EQ(first, (std::vector<std::string>{"log:防火墙初始化", "call:initFirewall", "log:初始化安全网络",
                                             "call:loadInterfaceSettings", "call:installTunnel",
                                             "log:启动互联服务"}));
  EXPECT_EQ(config_.snapshot().NodeType, "server");
  // The listeners run on tasks of their own.
  for (const char* listener : {"call:runHeartbeatServer", "call:runRpcServer", "call:runKnockServer",
                               "call:runWebServers"}) {
    EXPECT_TRUE(rec_->waitFor(listener)) << listener;
  }
  EXPECT_FALSE(rec_->has("call:generateInterfaceSettings"));

  // The scheduler was started with both jobs: one interval later each runs.
  clock_.waitForSleeps(1);
  // The scheduler is already asleep with its deadline computed, so moving time now cannot shift
  // its first run.
  clock_.advance(kJobInterval);
  EXPECT_TRUE(rec_->waitFor("call:heartbeat"));
  EXPECT_TRUE(rec_->waitFor("call:syncConfig"));
  // Stop waits for a run in progress, so the list is copied after the job has ended.
  scheduler_.stop();
  auto after = rec_->events();
  auto reconcile = std::find(after.begin(), after.end(), "call:reconcilePeers");
  auto sync = std::find(after.begin(), after.end(), "call:syncConfig");
  // syncConfig has been seen above, so sync is a real position. A missing reconcilePeers would
  // give the end of the list and fail this check as well.
  EXPECT_LT(reconcile, sync);
}

// Each case breaks one step of Start. The caller must get the bare error text, and the last event
// must be the same text behind the prefix of the step that failed.
TEST_F(ServiceRunnerTest, StartFailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    // Takes the scheduler as well, because the last case breaks that and no collaborator: a
    // stopped scheduler refuses new jobs.
    std::function<void(Collaborators&, PeriodicScheduler&, const std::shared_ptr<Recorder>&)> breakIt;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"firewall",
       [](Collaborators& c, PeriodicScheduler&, const std::shared_ptr<Recorder>& rec) {
         c.initFirewall = failing(rec, "initFirewall", "init ipset :exit status 1");
       },
       "init ipset :exit status 1", "log:[错误]防火墙初始化: init ipset :exit status 1"},
      {"tunnel install",
       [](Collaborators& c, PeriodicScheduler&, const std::shared_ptr<Recorder>& rec) {
         c.installTunnel = [rec](const tunnel::WGConf&) -> util::Status {
           rec->add("call:installTunnel");
           return util::fail("获取的安全网络地址数量不为1");
         };
       },
       "获取的安全网络地址数量不为1", "log:[错误]初始化安全网络: 获取的安全网络地址数量不为1"},
      {"settings generation",
       [](Collaborators& c, PeriodicScheduler&, const std::shared_ptr<Recorder>&) {
         // Loading has to fail too, since Start turns to generating settings only when there are
         // none to load.
         c.loadInterfaceSettings = []() -> util::Result<tunnel::WGInterfaceConf> { return util::fail("空WG接口配置"); };
         c.generateInterfaceSettings = []() -> util::Result<tunnel::WGInterfaceConf> { return util::fail("gen key error"); };
       },
       "gen key error", "log:[错误]初始化安全网络: gen key error"},
      {"settings save",
       [](Collaborators& c, PeriodicScheduler&, const std::shared_ptr<Recorder>&) {
         // Loading fails, the default fake then generates settings, and saving them is the step
         // that ends the start.
         c.loadInterfaceSettings = []() -> util::Result<tunnel::WGInterfaceConf> { return util::fail("空WG接口配置"); };
         c.saveInterfaceSettings = [](const tunnel::WGInterfaceConf&) -> util::Status { return util::fail("database is locked"); };
       },
       "database is locked", "log:[错误]初始化安全网络: database is locked"},
      {"job adding",
       [](Collaborators&, PeriodicScheduler& scheduler, const std::shared_ptr<Recorder>&) { scheduler.stop(); },
       "scheduler stopped", "log:[错误]启动互联服务: scheduler stopped"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Recorder, clock and scheduler are new for each case, so events of one case cannot satisfy
    // another and the stopped scheduler affects only its own.
    auto rec = std::make_shared<Recorder>();
    ManualClock clock;
    PeriodicScheduler scheduler(clock);
    auto c = recordingFakes(rec, config_);
    tc.breakIt(c, scheduler, rec);
    ServiceRunner runner(scheduler, c);

    auto st = runner.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.error);
    auto events = rec->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), tc.line);
    // Nothing set up before is undone, and nothing after is started.
    EXPECT_FALSE(rec->has("call:clearFirewall"));
    EXPECT_FALSE(rec->has("call:uninstallTunnel"));
    EXPECT_FALSE(rec->has("call:runKnockServer"));
    EXPECT_FALSE(rec->has("call:runWebServers"));
  }
}

TEST_F(ServiceRunnerTest, ClusterListenerFailuresAreOnlyLogged) {
  struct Case {
    const char* name;
    // A pointer to member names the listener to replace, so one loop body can serve the cases
    // through c.*tc.listener.
    std::function<util::Status()> Collaborators::*listener;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"heartbeat", &Collaborators::runHeartbeatServer,
       "log:[错误]心跳服务启动: listen udp 0.0.0.0:51921: address already in use"},
      {"rpc", &Collaborators::runRpcServer, "log:[错误]RPC服务启动: listen udp 0.0.0.0:51921: address already in use"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<Recorder>();
    ManualClock clock;
    PeriodicScheduler scheduler(clock);
    auto c = recordingFakes(rec, config_);
    c.*tc.listener = failing(rec, tc.name, "listen udp 0.0.0.0:51921: address already in use");
    ServiceRunner runner(scheduler, c);

    ASSERT_TRUE(runner.Start());
    // The listener fails on a thread of its own, so Start can return success before the line is
    // written. It has to be waited for.
    EXPECT_TRUE(rec->waitFor(tc.line));
    // The server goes on: the web API still starts, nothing ends the process.
    EXPECT_TRUE(rec->waitFor("call:runWebServers"));
    EXPECT_TRUE(rec->waitFor("call:runKnockServer"));
    EXPECT_FALSE(rec->has("exit:1"));
  }
}

TEST_F(ServiceRunnerTest, AKnockOrWebListenerErrorEndsTheProcessWithoutTearingDown) {
  struct Case {
    const char* name;
    std::function<util::Status()> Collaborators::*listener;
    std::string cause;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"knock", &Collaborators::runKnockServer, "listen udp 0.0.0.0:51919: Address already in use",
       "log:[错误] SPA服务启动失败: listen udp 0.0.0.0:51919: Address already in use"},
      {"web", &Collaborators::runWebServers, "listen tcp 0.0.0.0:51920: Address already in use",
       "log:[错误] API服务启动失败: listen tcp 0.0.0.0:51920: Address already in use"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<Recorder>();
    ManualClock clock;
    PeriodicScheduler scheduler(clock);
    auto c = recordingFakes(rec, config_);
    c.*tc.listener = failing(rec, tc.name, tc.cause);
    ServiceRunner runner(scheduler, c);

    ASSERT_TRUE(runner.Start());
    // Here the runner itself ends the process: Start has already succeeded when the listener's
    // error arrives from its thread.
    ASSERT_TRUE(rec->waitFor("exit:1"));
    auto events = rec->events();
    auto exitAt = std::find(events.begin(), events.end(), "exit:1");
    // Makes sure there is an event before the exit, which the step back below needs.
    ASSERT_NE(exitAt, events.begin());
    // The cause has to be in the log before the exit is called, because a real exit would not come
    // back to write it.
    EXPECT_EQ(*(exitAt - 1), tc.line);
    // Firewall rules and the tunnel stay for whatever restarts the service.
    EXPECT_FALSE(rec->has("call:uninstallTunnel"));
    EXPECT_FALSE(rec->has("call:clearFirewall"));
    EXPECT_FALSE(rec->has("call:closeLog"));
    EXPECT_FALSE(rec->has("log:【server】退出管理服务"));
  }
}

TEST(FatalErrorQueue, KeepsTheCauseAndHandsErrorsOutInOrder) {
  FatalErrorQueue queue;
  // The outer error has its own message and keeps the inner one as its cause, so code 98 can still
  // be read at the root.
  queue.put(util::Error::wrap("SPA服务启动失败: bind", util::Error("bind", 98)));
  queue.put(util::Error("API服务启动失败: bind"));
  auto first = queue.take();
  EXPECT_EQ(first.message(), "SPA服务启动失败: bind");
  ASSERT_NE(first.cause(), nullptr);
  EXPECT_EQ(first.root().code(), 98);
  EXPECT_EQ(queue.take().message(), "API服务启动失败: bind");
}

// Both removal steps fail, yet Stop reports success and goes on to the next step, with closeLog
// last. Start is not called here, so the exact comparison sees the events of Stop alone.
TEST_F(ServiceRunnerTest, StopTearsDownInOrderAndAlwaysSucceeds) {
  fakes_.uninstallTunnel = failing(rec_, "uninstallTunnel", "no such device");
  fakes_.clearFirewall = failing(rec_, "clearFirewall", "iptables: exit status 1");
  ServiceRunner runner(scheduler_, fakes_);
  ASSERT_TRUE(runner.Stop());
  EXPECT_EQ(rec_->events(), (std::vector<std::string>{"log:【server】退出管理服务", "call:uninstallTunnel",
                                                      "call:clearFirewall", "call:closeLog"}));
}

TEST_F(ServiceRunnerTest, ADeadTunnelProcessIsRestartedThroughTheStartPathAndStopEndsTheWatch) {
  // The back-off before a restart gets a clock of its own. The test can advance it without making
  // the periodic jobs due, as those follow clock_.
  ManualClock tunnelClock;
  std::mutex mu;
  int exits = 1;  // the first tunnel process dies, the second one lives
  // Plays the tunnel process: a text says why it ended, nullopt that it was still running when the
  // wait was over. The first call takes exits from 1 to 0 and reports a death; later calls report
  // a living process.
  fakes_.waitTunnelExit = [&](std::chrono::milliseconds) -> std::optional<std::string> {
    {
      std::lock_guard lock(mu);
      if (exits > 0) {
        --exits;
        return "killed by signal 9 (SIGKILL)";
      }
    }
    // Sleeps outside the lock, and briefly, so that a caller asking again and again does not spin.
    std::this_thread::sleep_for(1ms);
    return std::nullopt;
  };
  fakes_.reapplyPeers = [rec = rec_] {
    rec->add("call:reapplyPeers");
    return util::ok();
  };
  fakes_.savePeers = [rec = rec_] { rec->add("call:savePeers"); };
  fakes_.tunnelRestarting = [rec = rec_](bool on) { rec->add(on ? "restarting:true" : "restarting:false"); };
  fakes_.tunnelClock = &tunnelClock;

  ServiceRunner runner(scheduler_, fakes_);
  ASSERT_TRUE(runner.Start());
  ASSERT_TRUE(rec_->waitFor("restarting:true"));
  // The restart is now held in its back-off. The count below therefore sees the one install made
  // by Start, whatever the speed of the threads.
  tunnelClock.waitForSleeps(1);
  {
    auto before = rec_->events();
    EXPECT_EQ(std::count(before.begin(), before.end(), "call:installTunnel"), 1) << "nothing before the back-off";
  }
  // Exactly the back-off that the log line checked below gives as 0.5 seconds.
  tunnelClock.advance(500ms);
  ASSERT_TRUE(rec_->waitFor("log:[成功]安全网络已重启, 第1次重启"));
  ASSERT_TRUE(rec_->waitFor("restarting:false"));

  // Copied only after the success line and the cleared restarting flag were seen, so the whole
  // restart is in the list.
  auto events = rec_->events();
  // Picks out the three tunnel steps, since events from the listener threads fall between them at
  // no fixed place. The same three must appear twice: once for Start and once for the restart.
  std::vector<std::string> tunnelCalls;
  for (const auto& e : events)
    if (e == "call:loadInterfaceSettings" || e == "call:installTunnel" || e == "call:reapplyPeers")
      tunnelCalls.push_back(e);
  EXPECT_EQ(tunnelCalls, (std::vector<std::string>{"call:loadInterfaceSettings", "call:installTunnel",
                                                   "call:reapplyPeers", "call:loadInterfaceSettings",
                                                   "call:installTunnel", "call:reapplyPeers"}));
  EXPECT_TRUE(rec_->has("log:[错误]安全网络进程已退出: killed by signal 9 (SIGKILL), 第1次重启, 0.5秒后开始"));

  ASSERT_TRUE(runner.Stop());
  auto after = rec_->events();
  // Skips everything before the first event of Stop, because the earlier part varies with the
  // threads.
  auto from = std::find(after.begin(), after.end(), "log:【server】退出管理服务");
  ASSERT_NE(from, after.end());
  EXPECT_EQ(std::vector<std::string>(from, from + 3),
            (std::vector<std::string>{"log:【server】退出管理服务", "call:savePeers", "call:uninstallTunnel"}))
      << "the wanted peers are kept while the tunnel still exists";
  EXPECT_EQ(std::count(after.begin(), after.end(), "call:installTunnel"), 2) << "no restart after the stop";
}

TEST_F(ServiceRunnerTest, StopWaitsForAReconciliationRunBeforeRemovingTheTunnel) {
  std::mutex mu;
  std::condition_variable changed;
  bool inRun = false, release = false;
  // Holds the run open until the test sets release, with inRun true for that whole stretch. The
  // wait gives up mu meanwhile, so the uninstall fake could take the lock and see inRun if it were
  // called too early.
  fakes_.reconcilePeers = [&]() -> util::Status {
    std::unique_lock lock(mu);
    inRun = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    inRun = false;
    return util::ok();
  };
  auto rec = rec_;
  fakes_.uninstallTunnel = [&, rec]() -> util::Status {
    std::lock_guard lock(mu);
    // A call in the middle of a run gets another text, so the order is judged at the moment of the
    // call and not only from the list afterwards.
    rec->add(inRun ? "call:uninstallTunnel during a run" : "call:uninstallTunnel");
    return util::ok();
  };
  ServiceRunner runner(scheduler_, fakes_);
  ASSERT_TRUE(runner.Start());
  clock_.waitForSleeps(1);
  clock_.advance(kJobInterval);
  {
    // Stop must be called while a run is really in progress; otherwise it would have nothing to
    // wait for and the test would prove nothing.
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return inRun; });
  }

  // SIGTERM: the run loop calls Stop.
  auto stopped = std::async(std::launch::async, [&] { return runner.Stop(); });
  // The interrupted sleep shows that Stop has reached the scheduler while the run is still held.
  // That the exit line is absent at this point means the teardown has not begun.
  clock_.waitForInterrupt();
  EXPECT_FALSE(rec_->has("log:【server】退出管理服务"));
  {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  }
  // Waits for Stop to finish, so the teardown events are in the list before it is copied.
  ASSERT_TRUE(stopped.get());

  auto events = rec_->events();
  auto sync = std::find(events.begin(), events.end(), "call:syncConfig");
  auto uninstall = std::find(events.begin(), events.end(), "call:uninstallTunnel");
  ASSERT_NE(uninstall, events.end());
  EXPECT_LT(sync, uninstall);  // the whole run, catch-up included, came first
  EXPECT_FALSE(rec_->has("call:uninstallTunnel during a run"));
}

TEST_F(ServiceRunnerTest, AFailingHeartbeatLogsFiveLinesAtOnceThenAboutOneEveryTenSeconds) {
  // The bucket reads the same manual clock that the loops advance, so runs and refills share one
  // time line.
  auto limiterClock = [this] { return clock_.now(); };
  auto limiter = std::make_shared<TokenBucket>(kJobErrorTokenEvery, kJobErrorBurst, limiterClock);
  fakes_.heartbeat = [] { return util::Status(util::fail("send heartbeat: network is unreachable")); };
  std::vector<int> loggedAt;  // seconds since start
  // The log fake reads this by reference and so stamps each line with the time of its run. It is
  // declared outside the loops because the second one goes on from where the first ends, at 63.
  int now = 0;
  fakes_.log = [&](const std::string& line) {
    EXPECT_EQ(line, "[错误]心跳 send heartbeat: network is unreachable");
    loggedAt.push_back(now);
  };
  ServiceRunner runner(scheduler_, fakes_, limiter);

  // The runs the scheduler makes, one every 3 s, on the limiter's clock.
  for (now = 3; now <= 60; now += 3) {
    clock_.advance(kJobInterval);
    // Called directly on this thread. The runner is not started, so advancing the clock sets off
    // no further runs.
    runner.heartbeatJob();
  }
  // The bucket is still full at 3 s, and each later run adds 0.3 of a token. The line at 3 s
  // leaves 4, then 3.3, 2.6, 1.9, 1.2 and, at 18 s, 0.5. At 21 s there is 0.8, so nothing is
  // logged; at 24 s 1.1 allows a line and leaves 0.1. At 33 s the sum is exactly 1.
  EXPECT_EQ(loggedAt, (std::vector<int>{3, 6, 9, 12, 15, 18, 24, 33, 45, 54}));

  // Over a long failure the rate settles at one line per 10 s.
  loggedAt.clear();
  for (; now <= 660; now += 3) {
    clock_.advance(kJobInterval);
    runner.heartbeatJob();
  }
  // 0.7 of a token is left at 60 s, and the 600 s up to 660 add 60. That makes 60.7, so 60 lines
  // and a remainder.
  EXPECT_EQ(loggedAt.size(), 60u);
}

TEST_F(ServiceRunnerTest, ReconcileJobLogsEachStepAndAlwaysCatchesUp) {
  fakes_.reconcilePeers = failing(rec_, "reconcilePeers", "安全网络未运行");
  fakes_.syncConfig = failing(rec_, "syncConfig", "no online server");
  ServiceRunner runner(scheduler_, fakes_);
  // A failed reconciliation must not keep the sync from running. Each failure is logged right
  // after its own call, under its own prefix.
  runner.reconcileJob();
  EXPECT_EQ(rec_->events(), (std::vector<std::string>{"call:reconcilePeers", "log:[错误]安全网络检测 安全网络未运行",
                                                      "call:syncConfig", "log:[错误]配置同步 no online server"}));
}

// The interface settings against a real database.
class StoredInterfaceSettingsTest : public store::testing::TempDatabase {
 protected:
  // One start of the service; returns the settings the tunnel got.
  tunnel::WGInterfaceConf startOnce(int& generated) {
    // A new process knows no settings until it reads the store.
    tunnel::WGConfigRecord config;
    auto rec = std::make_shared<Recorder>();
    ManualClock clock;
    PeriodicScheduler scheduler(clock);
    auto c = recordingFakes(rec, config);
    // Must come after recordingFakes, whose settings functions it replaces, and before the
    // generator is copied below, so that the copy is the replacement.
    useStoredInterfaceSettings(c, *db_, config);
    // The wrapper needs its own copy of the generator: reading the field at call time would make
    // it call itself without end.
    auto generate = c.generateInterfaceSettings;
    c.generateInterfaceSettings = [&generated, generate] {
      ++generated;
      return generate();
    };
    tunnel::WGInterfaceConf installed;
    // Keeps the settings that Start hands over for the install, which are what the caller compares
    // between two starts.
    c.installTunnel = [&installed](const tunnel::WGConf& conf) {
      installed = conf.Interface;
      return util::ok();
    };
    ServiceRunner runner(scheduler, c);
    auto st = runner.Start();
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(st) << st.error().message();
    return installed;
  }

};

TEST_F(StoredInterfaceSettingsTest, FirstStartGeneratesAndStoresThemNextStartReusesThem) {
  int generated = 0;
  auto first = startOnce(generated);
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(first.ListenPort, 51920);
  EXPECT_EQ(first.Addresses, std::vector<std::string>{"100.100.100.1/16"});
  EXPECT_FALSE(first.PrivateKey.empty());

  // Reads the record straight from the store, so this check does not depend on the function that
  // loads the settings at a start.
  tunnel::cWGConfig stored;
  ASSERT_TRUE(store::Get(*db_, tunnel::kWGConfigKey, stored));
  EXPECT_EQ(stored.InterfaceConf, first);

  auto second = startOnce(generated);
  // Still 1 although the second start began with an empty config record: the settings came from
  // the database.
  EXPECT_EQ(generated, 1);
  EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace veyra::daemon
