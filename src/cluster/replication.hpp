// Replicated execution: the fan-out of one `SyncExec` call to every active
// online server (`SyncExec`), the post-call hook that appends every
// successful `SyncExec` call to this server's configuration log
// (`PostCall`), the replay of one logged entry (`RedoSyncExec`), and the
// single `Transfer` calls (`CallOneServer`, `CallOneServerEncrypt`).
//
// One order: every operation goes through the sequencer (sequencer.hpp).
// An initiator that is not the sequencer forwards its operation there
// (`Transfer` method `SequenceHandle`); the sequencer runs one fan-out at a
// time and gives each the next entry number, and every server applies a
// numbered call only as its own next entry (`gate`), so the logs agree row
// by row and the chained digests tell when they do not.
//
// Every call here blocks its caller until the outcome is known; call them
// from request handlers, jobs or tests, never from the cluster's I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/rpc.hpp"
#include "cluster/status.hpp"
#include "codec/seal.hpp"
#include "log/logger.hpp"
#include "store/server_config.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cluster {

inline constexpr std::chrono::milliseconds kSyncExecCallTimeout{5000};
inline constexpr std::chrono::milliseconds kCallOneServerTimeout{5000};
inline constexpr std::chrono::milliseconds kCallOneServerEncryptTimeout{15000};

// The online servers, local one included (normally OnlineCache::list).
using OnlineServersFn = std::function<util::Result<std::vector<ServerStatus>>()>;

// An operation an initiator hands to the sequencer: the `SyncExec` method,
// its MessagePack argument and the initiator's per-call time-out.
struct SequencedCall {
  std::string Method;
  codec::Bytes Payload;
  std::int64_t PerCallMs = 0;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Method", "method", &SequencedCall::Method),
                      field("Payload", "payload", &SequencedCall::Payload),
                      field("PerCallMs", "perCallMs", &SequencedCall::PerCallMs)};
  }
};
const TransferMethod<SequencedCall, NilStruct> kSequenceHandle{"SequenceHandle"};

// Forwarded operations a sequencer lets wait for its fan-out lock at once;
// more are refused ("sequencer busy, try again"). Every administrator's
// request holds at most one; this many at once is already a flood, and
// each one queued is up to 45 s of fan-outs in front of the next.
inline constexpr std::size_t kMaxWaitingSequencedCalls = 64;
// A forward waits for the whole fan-out (three per-call time-outs) and the
// wait for the lock before it; past this the initiator gives up.
inline constexpr std::chrono::seconds kForwardSlack{5};
// The longest per-call time-out a forwarded operation may ask for: the
// sequencer's lock is held for three of them.
inline constexpr std::chrono::milliseconds kMaxSequencedPerCall{15000};

class Replicator {
 public:
  struct Deps {
    ClientCache& clients;
    const Services& services;  // for the argument-type table of the replay
    store::Database& db;
    store::ConfigRecord<store::cServer>& server;
    OnlineServersFn onlineServers;
  };
  explicit Replicator(Deps deps) : d_(std::move(deps)) {}

  // Runs `method` with `arg` on every active online server, itself
  // included: `perCall` per server (5 s by default), three times that in
  // all. Success when every server succeeded; otherwise the outcomes'
  // texts, each after " [exec err] ", behind "[no one success]" when no
  // server succeeded.
  template <class Arg>
  util::Status SyncExec(SyncMethod<Arg> method, const Arg& arg,
                        std::optional<std::chrono::milliseconds> perCall = std::nullopt) {
    return syncExecRaw(method.name, codec::toMsgpackValue(arg), perCall.value_or(kSyncExecCallTimeout));
  }
  // Checks the majority, then runs the fan-out here when this server is
  // the sequencer (or none is active), or forwards it to the sequencer.
  util::Status syncExecRaw(std::string_view method, std::string payload, std::chrono::milliseconds perCall);

  // The sequencer's side: one fan-out at a time, numbered. Fails with
  // kMajorityOfflineText without a majority, and with "sequencer %s is
  // catching up" when an online server's log is ahead of this one's.
  // A forwarded operation whose caller would give up (`ctx`'s deadline)
  // before the fan-out could end is not run.
  util::Status sequence(std::string_view method, const std::string& payload, std::chrono::milliseconds perCall,
                        const util::Context& ctx = util::Context::background());

  // Registers `SequenceHandle` under `Transfer` and installs the gate.
  void registerMethods(Services& services);

  // Runs one `SyncExec` call on this server: calls run one at a time, and a
  // call numbered by the sequencer runs only as the next entry of this
  // log ("config log out of order: entry %d offered, %d expected").
  util::Result<std::string> gate(std::optional<std::int64_t> logId,
                                 const std::function<util::Result<std::string>()>& run);

  // Runs `f` while no `SyncExec` call runs on this server (the gate's
  // lock), so that what `f` reads belongs to one log number. Calls wait.
  template <class F>
  auto whileNoCallRuns(F&& f) {
    std::lock_guard lock(applyMu_);
    return f();
  }

  // The post-call plug-in; install it with Services::addPostCall before
  // the RPC server starts. Appends under one lock, so concurrent calls
  // take consecutive numbers.
  util::Status PostCall(const CallInfo& call);
  PostCallPlugin hook() {
    return [this](const CallInfo& call) { return PostCall(call); };
  }

  // Replays one logged entry (method and sealed argument text as stored)
  // through the local RPC service, so the hook logs it as any other call.
  // An unknown method fails with "转换参数错误". The call ends by `ctx`'s
  // deadline (kDefaultCallTimeout without one).
  // With `logId` the call is applied only as that entry.
  util::Status RedoSyncExec(std::string_view method, std::string_view sealedArg,
                            const util::Context& ctx = util::Context::background(),
                            std::optional<std::int64_t> logId = std::nullopt);

  // One `Transfer` call to one server under a deadline (5 s by default).
  template <class Arg, class Reply>
  util::Result<Reply> CallOneServer(TransferMethod<Arg, Reply> method, const std::string& clusterIP, const Arg& arg,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    Reply reply{};
    auto ctx = util::Context::background().withTimeout(timeout.value_or(kCallOneServerTimeout));
    auto st = d_.clients.getTransferRpcClient(clusterIP)->call(method.name, arg, reply, ctx);
    if (!st) {
      logs::cluster().printf("[ERROR][RPC] 调用失败 {} -> {} : {}", method.name, clusterIP, st.error().message());
      return util::fail(st.error());
    }
    return reply;
  }

  // One `Transfer` call whose argument and reply travel sealed inside
  // `TransferData` (15 s by default). An empty reply leaves `reply` as it
  // is.
  template <class Arg, class Reply>
  util::Status CallOneServerEncrypt(TransferMethod<TransferData, TransferData> method, const std::string& clusterIP,
                                    const Arg& arg, Reply& reply,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto sealed = codec::EncodeData(arg);
    if (!sealed) {
      logs::cluster().printf("[ERROR][RPC] 数据加密失败: {}", sealed.error().message());
      return util::fail(sealed.error());
    }
    TransferData in;
    in.Data.assign(sealed->begin(), sealed->end());
    TransferData out;
    auto ctx = util::Context::background().withTimeout(timeout.value_or(kCallOneServerEncryptTimeout));
    auto st = d_.clients.getTransferRpcClient(clusterIP)->call(method.name, in, out, ctx);
    if (!st) {
      logs::cluster().printf("[ERROR][RPC] 调用失败 {} -> {} : {}", method.name, clusterIP, st.error().message());
      return st;
    }
    return codec::DecodeData(std::string_view(reinterpret_cast<const char*>(out.Data.data()), out.Data.size()),
                             reply);
  }

 private:
  util::Status forward(const ServerStatus& sequencer, std::string_view method, std::string payload,
                       std::chrono::milliseconds perCall);

  Deps d_;
  std::mutex logMu_;    // serialises the configuration-log append
  std::mutex applyMu_;  // one `SyncExec` call at a time on this server (gate)
  std::mutex seqMu_;    // one fan-out at a time while this server sequences
  std::atomic<std::size_t> waitingForwards_{0};
};

// The argument text with every value under a key that names a password,
// private key or security code replaced by "******"; a text that is not
// JSON is returned whole unless `secret`, then masked whole. For log lines.
std::string maskArgumentText(std::string_view text, bool secret);

}  // namespace veyra::cluster
