// Replicated execution: the fan-out of one `SyncExec` call to every active
// online server (`SyncExec`), the post-call hook that appends every
// successful `SyncExec` call to this server's configuration log
// (`PostCall`), the replay of one logged entry (`RedoSyncExec`), and the
// single `Transfer` calls (`CallOneServer`, `CallOneServerEncrypt`).
//
// Every call here blocks its caller until the outcome is known; call them
// from request handlers, jobs or tests, never from the cluster's I/O thread.
#pragma once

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
#include "store/database.hpp"
#include "store/logger.hpp"
#include "store/server_config.hpp"
#include "util/error.hpp"

namespace veyra::cluster {

inline constexpr std::chrono::milliseconds kSyncExecCallTimeout{5000};
inline constexpr std::chrono::milliseconds kCallOneServerTimeout{5000};
inline constexpr std::chrono::milliseconds kCallOneServerEncryptTimeout{15000};

// The online servers, local one included (normally OnlineCache::list).
using OnlineServersFn = std::function<util::Result<std::vector<ServerStatus>>()>;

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
  util::Status syncExecRaw(std::string_view method, std::string payload, std::chrono::milliseconds perCall);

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
  util::Status RedoSyncExec(std::string_view method, std::string_view sealedArg,
                            const util::Context& ctx = util::Context::background());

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
  Deps d_;
  std::mutex logMu_;  // serialises the configuration-log append
};

// The argument text with every value under a key that names a password,
// private key or security code replaced by "******"; a text that is not
// JSON is returned whole unless `secret`, then masked whole. For log lines.
std::string maskArgumentText(std::string_view text, bool secret);

}  // namespace veyra::cluster
