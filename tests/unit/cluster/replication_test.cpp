/*
 * Starts three servers and checks that an operation handed to one of them is applied and logged
 * under the same number and digest by the servers that take part. A call goes in through SyncExec,
 * is forwarded to the sequencer, and is fanned out to the servers in the shared online list. Each
 * test steers the outcome with that list and with a per-server executor mode, then compares the
 * recorded arguments with the log rows. Further tests cover replay of stored rows and transfer
 * calls that skip the log. The last suites check the argument text form and its masking without a
 * server.
 */
#include "cluster/replication.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cluster_fixture.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

// Replicated argument with text, a number and a list, so that a value lost or altered on the way
// to another server or through the log shows up in the equality check.
struct PutArg {
  std::string Name;
  std::string Password;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Name", "name", &PutArg::Name), field("Password", "password", &PutArg::Password),
                      field("Count", "count", &PutArg::Count), field("Tags", "tags", &PutArg::Tags)};
  }
  bool operator==(const PutArg&) const = default;
};

// The string is the key stored in each log row; callRaw and RedoSyncExec find the handler by the
// same text.
const SyncMethod<PutArg> kPut{"TestPut"};
using testing::kHello;
const TransferMethod<TransferData, TransferData> kSealedEcho{"SealedEcho"};

// What a test makes an executor do: Apply records the argument, Fail refuses it at once with code
// 1, Hang waits until its context is done and then returns the context's error.
enum class Mode { Apply, Fail, Hang };

// What the executor of one server did.
struct Executor {
  // Guards the list of applied arguments, which handlers append to while the test thread may read
  // it. The flags below are atomics and are read without it.
  std::mutex mu;
  std::vector<PutArg> applied;
  std::atomic<Mode> mode{Mode::Apply};
  std::atomic<bool> sawDeadline{false};
  // Set only after the wait loop has ended, so it proves that the handler was released and not
  // merely abandoned by its caller.
  std::atomic<bool> hangEnded{false};

  // Returns a copy taken under the lock, so the comparison in a test runs on a list that no
  // handler can change.
  std::vector<PutArg> snapshot() {
    std::lock_guard lock(mu);
    return applied;
  }
};

class ReplicationTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    // The servers ask this callback who is online, so a test changes the view of all three by
    // replacing one list.
    makeServers(3, [this]() -> util::Result<std::vector<ServerStatus>> {
      std::lock_guard lock(onlineMu_);
      return online_;
    });
    for (std::size_t k = 0; k < servers_.size(); ++k) {
      // Bound by reference into the handler below: a mode set by a test after start-up takes
      // effect on the next call, and the results land where the test reads them.
      auto& ex = executors_[k];
      std::string who = "server " + std::to_string(k + 1);
      servers_[k]->services.RegisterSyncExecFn(
          kPut, Handler<PutArg, NilStruct>([&ex, who](const util::Context& ctx, const PutArg& arg, NilStruct&) {
            switch (ex.mode.load()) {
              case Mode::Fail:
                // With a code, as a program's exit status comes back on
                // the server that ran it.
                return util::Status(util::fail("fail on " + who, 1));
              case Mode::Hang:
                // Recorded before the wait, to show that the caller's time limit reached the
                // remote handler's context.
                ex.sawDeadline = ctx.deadline().has_value();
                while (!ctx.done()) std::this_thread::sleep_for(5ms);
                ex.hangEnded = true;
                return util::Status(util::fail(store::contextError(ctx)));
              case Mode::Apply:
                break;
            }
            // Reached in Apply mode only, since the other two modes have returned. The number of
            // recorded arguments is therefore the number of successful runs.
            std::lock_guard lock(ex.mu);
            ex.applied.push_back(arg);
            return util::ok();
          }));
      servers_[k]->services.RegisterRpcFn(kHello,
                                          Handler<NilStruct, NilStruct>([](auto&, auto&, auto&) { return util::ok(); }));
      servers_[k]->services.RegisterRpcFn(
          kSealedEcho, Handler<TransferData, TransferData>([](auto&, const TransferData& in, TransferData& out) {
            out = in;
            return util::ok();
          }));
    }
    // Starts the servers last, when each has its handlers; a call arriving earlier could meet a
    // method that is not registered yet.
    startServers();
  }

  // Replaces the whole list under the lock, since server threads may be reading it through the
  // callback. A server left out is absent, which differs from one listed as inactive.
  void setOnline(std::vector<ServerStatus> list) {
    std::lock_guard lock(onlineMu_);
    online_ = std::move(list);
  }

  // Takes the server number, counted from 1 as in statusOf and ipOf; servers_ and executors_ count
  // from 0, so rep(3) goes with executors_[2].
  Replicator& rep(int n) { return *servers_[n - 1]->replicator; }

  PutArg arg_{"alice", "5e884898da28047151d0e56f8dc62927", 7, {"a", "b"}};
  std::mutex onlineMu_;
  std::vector<ServerStatus> online_{testing::statusOf(1), testing::statusOf(2), testing::statusOf(3)};
  Executor executors_[3];
};

using Rows = std::vector<std::pair<std::int64_t, std::string>>;

// One call through server 1 must leave the same argument, the same row 1 and the same counter on
// all three, the initiator included.
TEST_F(ReplicationTest, EveryActiveServerAppliesAndRecords) {
  ASSERT_TRUE(rep(1).SyncExec(kPut, arg_));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(executors_[k].snapshot(), std::vector<PutArg>{arg_}) << k;
    EXPECT_EQ(servers_[k]->logRows(), (Rows{{1, "TestPut"}})) << k;
    EXPECT_EQ(servers_[k]->configLogNum(), 1) << k;
  }
}

// A partial failure is reported but not undone: servers 1 and 3 keep entry 1 although the caller
// gets an error. The message starts with a space because each server's error is appended with its
// own prefix.
TEST_F(ReplicationTest, InactiveServerIsReportedWhileOthersApply) {
  setOnline({testing::statusOf(1), testing::statusOf(2, /*active=*/false), testing::statusOf(3)});
  auto st = rep(1).SyncExec(kPut, arg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), " [exec err] server 127.0.0.2 not active");
  EXPECT_EQ(executors_[0].snapshot().size(), 1u);
  EXPECT_TRUE(executors_[1].snapshot().empty());
  EXPECT_EQ(executors_[2].snapshot().size(), 1u);
  EXPECT_EQ(servers_[0]->logRows(), (Rows{{1, "TestPut"}}));
  EXPECT_TRUE(servers_[1]->logRows().empty());
  EXPECT_EQ(servers_[2]->logRows(), (Rows{{1, "TestPut"}}));
}

TEST_F(ReplicationTest, EveryServerFailingIsNoOneSuccessWithEachError) {
  for (auto& ex : executors_) ex.mode = Mode::Fail;
  auto st = rep(2).SyncExec(kPut, arg_);
  ASSERT_FALSE(st);
  const std::string& text = st.error().message();
  EXPECT_EQ(text.rfind("[no one success] [exec err] ", 0), 0u) << text;
  for (const char* part : {" [exec err] fail on server 1", " [exec err] fail on server 2", " [exec err] fail on server 3"}) {
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // The errors may come in any order, so the parts are searched for and the length rules out extra
  // text: 16 characters for the heading plus 3 times 28 gives 100.
  EXPECT_EQ(text.size(), std::string("[no one success]").size() + 3 * std::string(" [exec err] fail on server 1").size());
  for (auto& s : servers_) EXPECT_TRUE(s->logRows().empty());
}

// Verifies that one refusal gets one status: only the initiator's own leg
// kept its executor's code (the others' arrive as text), so the reply's
// status followed whichever server's error came first.
TEST_F(ReplicationTest, TheCombinedErrorCarriesNoCodeWhoeverInitiates) {
  for (auto& ex : executors_) ex.mode = Mode::Fail;
  // Server 1 sequences, so the first round runs where the call started and the other two are
  // forwarded. Since no server applies anything, the rounds do not affect each other.
  for (int initiator = 1; initiator <= 3; ++initiator) {
    auto st = rep(initiator).SyncExec(kPut, arg_);
    ASSERT_FALSE(st) << initiator;
    EXPECT_FALSE(st.error().code().has_value()) << initiator << " " << st.error().message();
  }
}

// Verifies the fault that refused the next operation: a refusal on every
// server (a bad argument) used to leave the sequencer inactive, so the
// operation after it met "server ... not active". Only a refusal here while
// another server applied means this log is behind.
TEST_F(ReplicationTest, SequencerStaysActiveUnlessOthersAppliedWhatItRefused) {
  for (auto& ex : executors_) ex.mode = Mode::Fail;
  ASSERT_FALSE(rep(2).SyncExec(kPut, arg_));
  EXPECT_TRUE(servers_[0]->record.snapshot().Active);
  for (auto& ex : executors_) ex.mode = Mode::Apply;
  ASSERT_TRUE(rep(2).SyncExec(kPut, arg_));
  // Still entry 1: the operation refused by all servers used up no number.
  EXPECT_EQ(servers_[1]->logRows(), (Rows{{1, "TestPut"}}));

  // Now server 1 refuses alone. Servers 2 and 3 take entry 2 while its own log ends at 1, and it
  // must mark itself inactive, or it would number the next operation from a log that is behind.
  executors_[0].mode = Mode::Fail;
  ASSERT_FALSE(rep(3).SyncExec(kPut, arg_));
  EXPECT_FALSE(servers_[0]->record.snapshot().Active);
  EXPECT_EQ(servers_[2]->logRows(), (Rows{{1, "TestPut"}, {2, "TestPut"}}));
  EXPECT_EQ(servers_[0]->logRows(), (Rows{{1, "TestPut"}}));
}

TEST_F(ReplicationTest, EmptyOnlineListWaitsTheTotalTimeOut) {
  // Two registry servers: no majority rule.
  servers_[0]->record.modify([](store::cServer& c) { c.RegistryServers.resize(2); });
  setOnline({});
  auto start = std::chrono::steady_clock::now();
  auto st = rep(1).SyncExec(kPut, arg_, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[no one success]");
  // The total wait is three times the limit for one call: 100 ms gives 300 ms. With nobody online
  // there is no server error to append, so the message is the bare heading.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(ReplicationTest, HungServerGivesDeadlineErrorAndItsHandlerIsCancelled) {
  executors_[2].mode = Mode::Hang;
  auto start = std::chrono::steady_clock::now();
  auto st = rep(1).SyncExec(kPut, arg_, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), " [exec err] context deadline exceeded");
  EXPECT_GE(took, 300ms);
  // The upper bound shows that the call ended on its own 300 ms limit and did not sit out the
  // total of 3 x 300 ms.
  EXPECT_LT(took, 900ms);  // well before the 3x total
  EXPECT_TRUE(executors_[2].sawDeadline);
  // The remote handler notices the cancellation on its own thread, possibly after the caller has
  // its answer, so this polls for up to 200 x 10 ms = 2 s.
  for (int k = 0; k < 200 && !executors_[2].hangEnded; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(executors_[2].hangEnded);
  EXPECT_TRUE(servers_[2]->logRows().empty());
  EXPECT_EQ(servers_[0]->logRows().size(), 1u);
}

TEST_F(ReplicationTest, ConcurrentCallsTakeConsecutiveNumbers) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PutArg a = arg_;
      a.Count = t;
      // Spreads the eight calls over the initiators 1, 2, 3, 1, 2, 3, 1, 2, so that local and
      // forwarded calls compete for numbers.
      if (rep(1 + t % 3).SyncExec(kPut, a)) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kThreads);
  for (auto& s : servers_) {
    auto rows = s->logRows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads));
    // Numbers must run from 1 to 8 without gap or repeat on each server, whichever thread won
    // which number.
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(rows[k].first, k + 1);
    EXPECT_EQ(s->configLogNum(), kThreads);
  }
}

// Verifies the fault of two administrators working through two servers at
// once: each server used to number the operations in its own arrival
// order. Now every server applies the same operations in the same order,
// under the same numbers and digests.
TEST_F(ReplicationTest, OperationsFromEveryServerLandInOneOrderEverywhere) {
  constexpr int kPerInitiator = 10;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int initiator = 1; initiator <= 3; ++initiator) {
    threads.emplace_back([&, initiator] {
      for (int k = 0; k < kPerInitiator; ++k) {
        PutArg a = arg_;
        a.Name = "from-" + std::to_string(initiator);
        a.Count = k;
        if (rep(initiator).SyncExec(kPut, a)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 3 * kPerInitiator);
  auto chain = servers_[0]->logChain();
  ASSERT_EQ(chain.size(), 3u * kPerInitiator);
  // The order among the initiators is left to chance, so server 1's result serves as the
  // reference. Comparing the executors' lists as well shows that the order of execution, not just
  // the log, is the same.
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(servers_[k]->logChain(), chain) << k;
    EXPECT_EQ(executors_[k].snapshot(), executors_[0].snapshot()) << k;
  }
  // Element 2 of a chain entry is its digest; the one each server's record holds must be that of
  // the last entry.
  for (auto& s : servers_) EXPECT_EQ(s->record.snapshot().ConfigLogDigest, std::get<2>(chain.back()));
}

// Proves the forward: with the sequencer (server 1) down, an operation
// started on server 3 fails and nobody applies it, instead of server 3
// fanning it out in an order of its own.
TEST_F(ReplicationTest, InitiatorForwardsToTheSequencerInsteadOfFanningOut) {
  // The online list still names server 1 as active, so server 3 goes on choosing it as sequencer
  // and the forward fails.
  servers_[0]->server->stop();
  auto st = rep(3).SyncExec(kPut, arg_, 200ms);
  ASSERT_FALSE(st);
  for (auto& ex : executors_) EXPECT_TRUE(ex.snapshot().empty());
  // Server 1 reported inactive: server 2 sequences, and 3's call goes there.
  setOnline({testing::statusOf(1, false), testing::statusOf(2), testing::statusOf(3)});
  st = rep(3).SyncExec(kPut, arg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), " [exec err] server 127.0.0.1 not active");
  // The error concerns server 1 only; servers 2 and 3 did apply the operation, with server 2
  // giving it number 1.
  EXPECT_EQ(servers_[1]->logRows(), (Rows{{1, "TestPut"}}));
  EXPECT_EQ(servers_[2]->logRows(), (Rows{{1, "TestPut"}}));
}

TEST_F(ReplicationTest, NumberedCallRunsOnlyAsTheNextEntry) {
  auto client = servers_[0]->clients.getSyncExecClient(ipOf(2));
  auto payload = codec::toMsgpackValue(arg_);
  auto ctx = util::Context::background().withTimeout(2s);
  // Server 2's log is empty, so it expects 1. Both 2 and 5 would leave a gap, and a refusal must
  // not move the expected number, which is why the second message names 1 again.
  for (std::int64_t offered : {2, 5}) {
    auto r = client->callRaw("TestPut", payload, ctx, offered);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "config log out of order: entry " + std::to_string(offered) + " offered, 1 expected");
  }
  EXPECT_TRUE(executors_[1].snapshot().empty());
  EXPECT_TRUE(servers_[1]->logRows().empty());
  ASSERT_TRUE(client->callRaw("TestPut", payload, ctx, 1));
  // Entry 1 is now in the log and 2 is expected, so a repeated delivery is refused instead of
  // being applied twice.
  auto again = client->callRaw("TestPut", payload, ctx, 1);  // a late duplicate
  ASSERT_FALSE(again);
  EXPECT_EQ(servers_[1]->logRows(), (Rows{{1, "TestPut"}}));
}

TEST_F(ReplicationTest, RefusedWithoutMajorityOrWhileTheSequencerIsBehind) {
  // One server online out of three is no majority, so the operation is refused before any executor
  // runs.
  setOnline({testing::statusOf(1)});
  auto st = rep(1).SyncExec(kPut, arg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "集群多数服务器不在线");

  auto ahead = testing::statusOf(2);
  // Server 2 announces entry 4 while server 1's log is empty. If server 1 went on numbering, it
  // would give out 1 again for a different operation, so it refuses and turns inactive.
  ahead.ConfigLogNum = 4;
  setOnline({testing::statusOf(1), ahead, testing::statusOf(3)});
  st = rep(3).SyncExec(kPut, arg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sequencer 127.0.0.1 is catching up");
  EXPECT_FALSE(servers_[0]->record.snapshot().Active);
  for (auto& ex : executors_) EXPECT_TRUE(ex.snapshot().empty());
}

TEST_F(ReplicationTest, ReplayedEntriesCarryTheSameDigests) {
  // With a registry of one, server 1 alone is a majority and can build a log that the others have
  // not seen.
  servers_[0]->record.modify([](store::cServer& c) { c.RegistryServers.resize(1); });
  setOnline({testing::statusOf(1)});
  for (int k = 0; k < 3; ++k) {
    PutArg a = arg_;
    a.Count = k;
    ASSERT_TRUE(rep(1).SyncExec(kPut, a));
  }
  // The order matters: each replayed entry must be the next one for server 2, and a digest chain
  // depends on what came before.
  auto rows = servers_[0]->db->query(util::Context::background(), "SELECT id, arg FROM config_log ORDER BY id");
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    // Passes the stored argument on unopened together with its original number, so that server 2
    // rebuilds the entry instead of making a new one.
    ASSERT_TRUE(rep(2).RedoSyncExec("TestPut", store::sqlText(r[1]), util::Context::background(),
                                    std::get<std::int64_t>(r[0])));
  }
  EXPECT_EQ(servers_[1]->logChain(), servers_[0]->logChain());
  EXPECT_EQ(servers_[1]->record.snapshot().ConfigLogDigest, servers_[0]->record.snapshot().ConfigLogDigest);
}

TEST_F(ReplicationTest, LoggedArgumentIsSealedJsonAndReplaysAsTheSameRecord) {
  servers_[0]->record.modify([](store::cServer& c) { c.RegistryServers.resize(1); });
  setOnline({testing::statusOf(1)});
  ASSERT_TRUE(rep(1).SyncExec(kPut, arg_));
  auto rows = servers_[0]->db->query(util::Context::background(), "SELECT arg FROM config_log WHERE id = 1");
  ASSERT_TRUE(rows && rows->size() == 1);
  std::string sealed = store::sqlText((*rows)[0][0]);
  // The name must not be readable in the stored row; opening it below must give exactly the JSON
  // text of the argument.
  EXPECT_EQ(sealed.find("alice"), std::string::npos);
  auto text = codec::Sm4EcbDecodeStr(sealed);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, codec::toJsonText(arg_));

  // No number is given here, so the entry takes the next free one on server 2, which is 1.
  ASSERT_TRUE(rep(2).RedoSyncExec("TestPut", sealed));
  EXPECT_EQ(executors_[1].snapshot(), std::vector<PutArg>{arg_});
  EXPECT_EQ(servers_[1]->logRows(), (Rows{{1, "TestPut"}}));

  auto unknown = rep(2).RedoSyncExec("NoSuchOp", sealed);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "转换参数错误");
}

// Verifies the fault that stopped every server: a text that is not UTF-8
// inside a replicated argument (as a registry member can send it). Every
// server refuses it while decoding, so no executor runs and no row is
// logged; the cluster then replicates and replays multi-byte text as usual.
TEST_F(ReplicationTest, ArgumentThatIsNotUtf8IsRefusedByEveryServer) {
  PutArg bad = arg_;
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The literal is split because a, b and c are hex
  // digits and would otherwise be read as part of the escape.
  bad.Tags = {"ok", "\xff\xfe" "abc"};
  auto st = rep(1).SyncExec(kPut, bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("msgpack: text is not valid UTF-8"), std::string::npos)
      << st.error().message();
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(executors_[k].snapshot().empty()) << k;
    EXPECT_TRUE(servers_[k]->logRows().empty()) << k;
  }

  PutArg chinese = arg_;
  chinese.Name = "安全网络";
  chinese.Tags = {"组"};
  ASSERT_TRUE(rep(1).SyncExec(kPut, chinese));
  auto rows = servers_[0]->db->query(util::Context::background(), "SELECT arg FROM config_log WHERE id = 1");
  ASSERT_TRUE(rows && rows->size() == 1);
  ASSERT_TRUE(rep(3).RedoSyncExec("TestPut", store::sqlText((*rows)[0][0])));
  EXPECT_EQ(executors_[2].snapshot(), (std::vector<PutArg>{chinese, chinese}));
  // Server 3 had applied this operation as entry 1. A replay without a number is not recognised as
  // a duplicate, so it runs again and becomes entry 2.
  EXPECT_EQ(servers_[2]->logRows(), (Rows{{1, "TestPut"}, {2, "TestPut"}}));
}

TEST_F(ReplicationTest, TransferCallsAreNeverLogged) {
  auto r = rep(1).CallOneServer(kHello, ipOf(2), NilStruct{});
  ASSERT_TRUE(r) << r.error().message();
  PutArg back;
  // The handler sees and echoes only the TransferData wrapper, so getting an equal PutArg back
  // shows that the caller's side both packs the argument and unpacks the reply.
  ASSERT_TRUE(rep(1).CallOneServerEncrypt(kSealedEcho, ipOf(3), arg_, back));
  EXPECT_EQ(back, arg_);
  for (auto& s : servers_) EXPECT_TRUE(s->logRows().empty());
}

// A record with a field that declares no JSON name, inside a list.
struct Inner {
  std::string Secretless;
  std::int64_t Port = 0;
  static constexpr auto fields() {
    using codec::field;
    // The JSON name is left blank, so the JSON text falls back to the first name: the key is
    // "Secretless", while the port is written as "port".
    return std::tuple{field("Secretless", "", &Inner::Secretless), field("Port", "port", &Inner::Port)};
  }
  bool operator==(const Inner&) const = default;
};
struct Outer {
  std::string Name;
  std::vector<Inner> Items;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Name", "name", &Outer::Name), field("Items", "items", &Outer::Items)};
  }
  bool operator==(const Outer&) const = default;
};

// The argument text, or the error's message behind "error: ".
template <class T>
std::string textOf(const T& value) {
  // Folds both outcomes into one string, so a test can compare a value or an expected failure in
  // the same way.
  auto text = detail::argumentText(value);
  return text ? *text : "error: " + text.error().message();
}

TEST(ArgumentText, RoundTripsEveryArgumentKind) {
  Outer outer{"n", {{"s1", 22}, {"s2", 0}}};
  EXPECT_EQ(textOf(outer), R"({"name":"n","items":[{"Secretless":"s1","port":22},{"Secretless":"s2","port":0}]})");
  Outer back;
  ASSERT_TRUE(detail::argumentFromText(textOf(outer), back));
  EXPECT_EQ(back, outer);

  Outer chinese{"安全网络", {{"组一", 1}}};
  EXPECT_EQ(textOf(chinese), R"({"name":"安全网络","items":[{"Secretless":"组一","port":1}]})");
  // Reads into the record that still holds the two items from before; equality with a one-item
  // list shows that old contents are replaced, not added to.
  ASSERT_TRUE(detail::argumentFromText(textOf(chinese), back));
  EXPECT_EQ(back, chinese);

  // A plain string is written without JSON quotes and an integer as bare decimal digits; only
  // records become JSON objects.
  EXPECT_EQ(textOf(std::string("abc")), "abc");
  EXPECT_EQ(textOf(std::int64_t{-42}), "-42");
  std::int64_t n = 0;
  ASSERT_TRUE(detail::argumentFromText("-42", n));
  EXPECT_EQ(n, -42);
  // The whole text must be a number: the leading 42 does not count when something follows it.
  EXPECT_FALSE(detail::argumentFromText("42x", n));
  EXPECT_FALSE(detail::argumentFromText("{not json", back));
}

// Verifies that no argument can make the text form throw (the JSON writer
// throws on such bytes, which stopped every server), and that a row
// beyond the JSON limits is refused by the replay instead of crashing it.
TEST(ArgumentText, FailsAsAValueOnTextThatIsNotUtf8) {
  const std::string invalid = "\xff\xfe" "abc";
  // The same bytes are tried as the whole argument, as a field and inside a list item, since a
  // check of the top level alone would miss the last two.
  EXPECT_EQ(textOf(invalid), "error: argument text is not valid UTF-8");
  EXPECT_EQ(textOf(Outer{invalid, {}}), "error: argument text is not valid UTF-8");
  EXPECT_EQ(textOf(Outer{"n", {{invalid, 1}}}), "error: argument text is not valid UTF-8");

  std::string replayed;
  // Stored text is checked on the way in as well, even for a plain string that needs no JSON
  // parsing.
  auto st = detail::argumentFromText(invalid, replayed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "argument text is not valid UTF-8");
  Outer back;
  // Nests 60000 arrays in a balanced text, so the refusal comes from the depth limit and not from
  // broken syntax. A reader that recursed without a limit could exhaust the stack here.
  std::string deep = R"({"name":"n","items":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  st = detail::argumentFromText(deep, back);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: nesting too deep");
}

TEST(MaskArgumentText, HidesSecretsOnly) {
  struct Case {
    const char* text;
    bool secret;
    const char* want;
  };
  Case cases[] = {
      {R"({"name":"a","password":"x","nested":{"privateKey":"k"}})", false,
       R"({"name":"a","password":"******","nested":{"privateKey":"******"}})"},
      {R"([{"serverSecurityCode":"c","weight":1}])", false, R"([{"serverSecurityCode":"******","weight":1}])"},
      {"plain text", false, "plain text"},
      {"abcde", true, "******"},
  };
  // With the flag unset, secrets are found by key name at any depth shown, and other values and
  // non-JSON text pass unchanged. With it set, the whole text is hidden. The mask is six asterisks
  // for "x" and "abcde" alike, so it does not reveal the length.
  for (const auto& c : cases) EXPECT_EQ(maskArgumentText(c.text, c.secret), c.want) << c.text;
}

}  // namespace
}  // namespace veyra::cluster
