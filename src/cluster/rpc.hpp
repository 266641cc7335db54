// RPC between the servers of one network: the two services `Transfer` and
// `SyncExec`, typed registration of their methods, the server that accepts
// only registry members, and one cached multiplexing client per peer and
// service. Asio stays inside rpc.cpp; this header is plain C++.
//
// Methods are named by typed descriptors (TransferMethod<Arg, Reply>,
// SyncMethod<Arg>), so calling or registering a method with the wrong
// argument or reply type does not compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cluster/detail/arg_text.hpp"
#include "codec/fields.hpp"
#include "codec/msgpack.hpp"
#include "store/server_config.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::cluster {

inline constexpr std::string_view kTransferService = "Transfer";
inline constexpr std::string_view kSyncExecService = "SyncExec";
// TCP (RPC) and UDP (heartbeat) port of every server in production.
inline constexpr std::uint16_t kClusterPort = 51921;

// A record with no fields: one byte, the empty MessagePack map.
struct NilStruct {
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const NilStruct&) const = default;
};

// A sealed value as argument or reply of a single `Transfer` call.
struct TransferData {
  codec::Bytes Data;
  static constexpr auto fields() { return std::tuple{codec::field("Data", "data", &TransferData::Data)}; }
};

template <class Arg, class Reply>
struct TransferMethod {
  std::string_view name;
};

// `secretArg`: the argument is itself a secret (a security code) and is
// never printed, not even in part.
template <class Arg>
struct SyncMethod {
  std::string_view name;
  bool secretArg = false;
};

template <class Arg, class Reply>
using Handler = std::function<util::Status(const util::Context&, const Arg&, Reply&)>;

// What a post-call plug-in sees of one handled call.
struct CallInfo {
  const util::Context& ctx;
  std::string_view service;
  std::string_view method;
  // The argument as the handler received it, in its text form (see
  // detail/arg_text.hpp); computed on demand; an error when a text in it is
  // not UTF-8.
  std::function<util::Result<std::string>()> argumentText;
  const util::Status& handlerResult;
};

// Returns the call's result: a plug-in that fails a successful call turns
// it into an error reply.
using PostCallPlugin = std::function<util::Status(const CallInfo&)>;

// Wraps every `SyncExec` call (handler and plug-ins: `run`) on this server;
// `logId` is the entry number the sequencer gave the call, when it gave
// one. The gate decides whether and when the call runs (see
// Replicator::gate); without a gate every call runs at once.
using SyncGate = std::function<util::Result<std::string>(std::optional<std::int64_t> logId,
                                                         const std::function<util::Result<std::string>()>& run)>;

// The method table of one process. Register everything before the server
// starts; afterwards the table is only read, from any thread.
class Services {
 public:
  template <class Arg, class Reply>
  void RegisterRpcFn(TransferMethod<Arg, Reply> m, Handler<Arg, Reply> fn) {
    add(kTransferService, m.name, makeEntry<Arg, Reply>(std::move(fn)));
  }

  // The same for a handler that waits for a long time (a whole fan-out):
  // the server runs it on threads of its own (kLongCallThreads), so that
  // waiting calls never hold the workers that executors and heartbeats
  // need.
  template <class Arg, class Reply>
  void RegisterLongRpcFn(TransferMethod<Arg, Reply> m, Handler<Arg, Reply> fn) {
    Entry e = makeEntry<Arg, Reply>(std::move(fn));
    e.longRunning = true;
    add(kTransferService, m.name, std::move(e));
  }

  // Also records the argument type for the replay of logged entries.
  template <class Arg>
  void RegisterSyncExecFn(SyncMethod<Arg> m, Handler<Arg, NilStruct> fn) {
    Entry e = makeEntry<Arg, NilStruct>(std::move(fn));
    e.payloadFromText = [](std::string_view text) -> util::Result<std::string> {
      Arg arg{};
      auto st = detail::argumentFromText(text, arg);
      if (!st) return util::fail(st.error());
      return codec::toMsgpackValue(arg);
    };
    e.secretArg = m.secretArg;
    add(kSyncExecService, m.name, std::move(e));
  }

  void addPostCall(PostCallPlugin plugin) { plugins_.push_back(std::move(plugin)); }
  void setSyncGate(SyncGate gate) { gate_ = std::move(gate); }

  // Runs one request: decodes the payload, calls the handler, runs the
  // plug-ins, encodes the reply. Blocking; call it on a worker thread.
  // Nothing escapes it: an exception thrown by the codec, the handler or a
  // plug-in becomes the error "internal error in <service>.<method>" and
  // one line in the cluster log that names the method, not the input.
  // `logId`: the sequencer's entry number of a `SyncExec` call, handed to
  // the gate.
  util::Result<std::string> invoke(const util::Context& ctx, std::string_view service, std::string_view method,
                                   std::string_view payload, std::optional<std::int64_t> logId = std::nullopt) const;

  // The argument-type table: the MessagePack payload of a `SyncExec`
  // method's argument rebuilt from its text form. An unknown method fails
  // with "unknown method"; a text that throws while being converted fails
  // with "转换参数错误".
  util::Result<std::string> payloadFromArgText(std::string_view method, std::string_view text) const;
  bool isSyncMethod(std::string_view method) const;
  bool isSecretArg(std::string_view method) const;
  bool isLongRunning(std::string_view service, std::string_view method) const;

 private:
  struct Entry {
    std::function<util::Result<std::string>(const util::Context&, std::string_view service, std::string_view method,
                                            std::string_view payload, const std::vector<PostCallPlugin>&)>
        invoke;
    std::function<util::Result<std::string>(std::string_view)> payloadFromText;
    bool secretArg = false;
    bool longRunning = false;
  };

  template <class Arg, class Reply>
  static Entry makeEntry(Handler<Arg, Reply> fn) {
    Entry e;
    e.invoke = [fn = std::move(fn)](const util::Context& ctx, std::string_view service, std::string_view method,
                                    std::string_view payload,
                                    const std::vector<PostCallPlugin>& plugins) -> util::Result<std::string> {
      Arg arg{};
      // An empty payload is the zero value (a peer may send nothing for
      // an empty record).
      if (!payload.empty()) {
        auto st = codec::fromMsgpackValue(payload, arg);
        if (!st) return util::fail(st.error());
      }
      Reply reply{};
      util::Status result = fn(ctx, arg, reply);
      for (const auto& plugin : plugins) {
        CallInfo info{ctx, service, method, [&arg] { return detail::argumentText(arg); }, result};
        auto st = plugin(info);
        if (result && !st) result = st;
      }
      if (!result) return util::fail(result.error());
      return codec::toMsgpackValue(reply);
    };
    return e;
  }

  void add(std::string_view service, std::string_view method, Entry e);
  const Entry* find(std::string_view service, std::string_view method) const;

  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> services_;
  std::vector<PostCallPlugin> plugins_;
  SyncGate gate_;
};

// Threads for the handlers registered with RegisterLongRpcFn. Each holds
// one waiting forwarded operation; more wait in the queue.
inline constexpr std::size_t kLongCallThreads = 8;

// One I/O thread (every socket of the cluster lives on it, so the cluster's
// asynchronous state needs no locks), a small pool of worker threads for
// handlers, which touch SQLite and may block, and kLongCallThreads for
// handlers that wait long.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4);
  ~Runtime();  // stops the I/O thread and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A call made without a deadline still ends: longer than any handler of
// the cluster runs (a fan-out call has 5 s), short enough that a hung peer
// does not hold a caller's thread for good.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};

// A client of one service on one peer. Calls share one TCP connection,
// matched by sequence number; each call makes exactly one attempt, and a
// broken connection is dropped so that the next call dials afresh
// (1 s connect time-out, TCP keep-alive every 60 s). Thread-safe.
class RpcClient {
 public:
  using Callback = std::function<void(util::Result<std::string>)>;

  struct Impl;
  explicit RpcClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Sends one call; `done` runs exactly once on the I/O thread with the
  // reply payload or the error. With a deadline the time left travels as
  // "__ServerTimeout" and the call ends with "context deadline exceeded"
  // when it passes. Without one nothing travels, but the call still ends
  // after the cache's default ("rpc call timed out after 30000 ms").
  // `logId` travels as kConfigLogIdKey (the sequencer's entry number).
  void callAsync(std::string_view method, std::string payload,
                 std::optional<util::Context::Clock::time_point> deadline, Callback done,
                 std::optional<std::int64_t> logId = std::nullopt);

  // Blocks until the call ends; never call it on the I/O thread.
  util::Result<std::string> callRaw(std::string_view method, std::string payload, const util::Context& ctx,
                                    std::optional<std::int64_t> logId = std::nullopt);

  template <class Arg, class Reply>
  util::Status call(std::string_view method, const Arg& arg, Reply& reply, const util::Context& ctx) {
    auto raw = callRaw(method, codec::toMsgpackValue(arg), ctx);
    if (!raw) return util::fail(raw.error());
    if (raw->empty()) return {};
    return codec::fromMsgpackValue(*raw, reply);
  }

  const std::string& address() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The two client maps (`Transfer`, `SyncExec`) keyed by cluster IP, under
// one lock. Entries are made on first use and kept. Thread-safe.
class ClientCache {
 public:
  // `defaultCallTimeout` ends the calls made without a deadline.
  ClientCache(Runtime& runtime, std::uint16_t port,
              std::chrono::milliseconds defaultCallTimeout = kDefaultCallTimeout)
      : runtime_(runtime), port_(port), defaultTimeout_(defaultCallTimeout) {}

  std::shared_ptr<RpcClient> getTransferRpcClient(const std::string& clusterIP);
  std::shared_ptr<RpcClient> getSyncExecClient(const std::string& clusterIP);

 private:
  std::shared_ptr<RpcClient> get(std::map<std::string, std::shared_ptr<RpcClient>>& map, std::string_view service,
                                 const std::string& clusterIP);

  Runtime& runtime_;
  std::uint16_t port_;
  std::chrono::milliseconds defaultTimeout_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RpcClient>> transfer_;
  std::map<std::string, std::shared_ptr<RpcClient>> syncExec_;
};

// Abuse limits of the RPC listener. Only registry members get past the
// accept, but a member may be compromised or broken, so none of them can
// take more than its share.
//
// A cluster has at most 254 servers (cluster ids 1..254), each holding two
// long-lived connections (`Transfer`, `SyncExec`) to every server, and a
// connection that is being re-dialled may briefly overlap the old one.
inline constexpr std::size_t kMaxRpcConnections = 1024;
// Two services per peer, plus re-dials and the odd tool: 16 from one
// address already means something is wrong there.
inline constexpr std::size_t kMaxRpcConnectionsPerAddress = 16;
// Requests read from one connection whose replies have not been written
// yet. The fan-out pipelines one call per operation and peer; 256 is four
// times what a benchmark with 64 calls in flight needs, and once it is
// reached the server stops reading that connection until replies drain.
inline constexpr std::size_t kMaxRequestsInFlightPerConnection = 256;
// The same bound in bytes (requests being handled plus replies not yet
// written): one frame may still be up to 64 MiB, but a peer cannot stack
// many of them.
inline constexpr std::size_t kMaxQueuedBytesPerConnection = 16u * 1024 * 1024;

struct RpcServerOptions {
  // Once the first byte of a frame has arrived, the rest must follow within
  // this time; a peer that stops half-way is dropped instead of holding the
  // connection forever. Idle time between frames is not limited.
  std::chrono::milliseconds frameReadTimeout{30000};
  std::size_t maxConnections = kMaxRpcConnections;
  std::size_t maxConnectionsPerAddress = kMaxRpcConnectionsPerAddress;
  std::size_t maxRequestsInFlight = kMaxRequestsInFlightPerConnection;
  std::size_t maxQueuedBytes = kMaxQueuedBytesPerConnection;
};

// The RPC listener. Accepts a connection only from the `ClusterIP` of an
// entry of `RegistryServers` in `server` (read at each accept, on a worker
// thread: a heartbeat may hold the record's lock during a database save,
// and the I/O thread never waits for it); every request runs its handler
// on a worker thread. Transient accept failures (out of descriptors or
// memory, aborted handshakes) pause the accept loop with a growing back-off
// instead of ending it.
class RpcServer {
 public:
  RpcServer(Runtime& runtime, const Services& services, store::ConfigRecord<store::cServer>& server,
            std::string listenAddress, std::uint16_t port, RpcServerOptions options = {});
  ~RpcServer();  // closes the listener and every connection

  // Opens the listener; fails with "listen <address>:<port>: <reason>".
  util::Status start();
  // Blocks until the listener fails or stop() is called; returns that
  // error (logged as "[ERROR][RPC] 服务启动失败: %s"), success after stop().
  util::Status wait();
  void stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::cluster
