#include "cluster/rpc.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>

#include "cluster/detail/barrier.hpp"
#include "cluster/detail/runtime_impl.hpp"
#include "cluster/frame.hpp"
#include "log/log_limit.hpp"
#include "log/logger.hpp"
#include "util/net.hpp"

namespace veyra::cluster {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = util::Context::Clock;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(1);
constexpr int kKeepAliveSeconds = 60;
// One read takes what the kernel has, up to this much; the read buffer
// grows only by bytes that arrived, so a header announcing 64 MiB costs
// nothing until the bytes come.
constexpr std::size_t kReadChunk = 64 * 1024;
// A read buffer that grew for a big frame goes back to this size once it
// is drained, so one large call does not pin memory per connection.
constexpr std::size_t kReadBufferKeep = 256 * 1024;
// The accept loop's pause after a transient failure, doubling up to the
// maximum: short enough that a moment without descriptors costs little,
// long enough that a lasting shortage does not spin the I/O thread.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

std::string deadlineText() { return "context deadline exceeded"; }
std::string timeoutText(std::chrono::milliseconds t) { return fmt::format("rpc call timed out after {} ms", t.count()); }

void setKeepAlive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  s.set_option(tcp::no_delay(true), ec);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Bytes read off one connection and not yet taken as frames. Grows only by
// what arrived (plus one read's room), so memory follows the peer's actual
// sending, not the lengths it announces.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }

  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ < end_) return;
    begin_ = end_ = 0;
    if (capacity_ > kReadBufferKeep) {
      data_.reset();
      capacity_ = 0;
    }
  }

  // One read of whatever the socket has.
  asio::awaitable<boost::system::error_code> fill(tcp::socket& socket) {
    makeRoom();
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(data_.get() + end_, capacity_ - end_),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    end_ += n;
    co_return ec;
  }

 private:
  void makeRoom() {
    if (capacity_ - end_ >= kReadChunk / 4) return;
    if (begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (capacity_ - end_ >= kReadChunk / 4) return;
    }
    std::size_t grown = std::max(capacity_ * 2, end_ + kReadChunk);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), data_.get(), end_);
    data_ = std::move(bigger);
    capacity_ = grown;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

// The frame at the front of `buf` once it is complete: its body length, or
// nothing while bytes are missing, or the header's error.
util::Result<std::optional<std::uint32_t>> completeFrame(const ReadBuffer& buf) {
  if (buf.size() < kFrameHeaderSize) return std::optional<std::uint32_t>();
  auto total = parseFrameHeader(buf.view().substr(0, kFrameHeaderSize));
  if (!total) return util::fail(total.error());
  if (buf.size() - kFrameHeaderSize < *total) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(*total);
}

util::Result<Frame> takeFrame(ReadBuffer& buf, std::uint32_t total) {
  auto bytes = buf.view();
  auto frame = decodeFrame(bytes.substr(0, kFrameHeaderSize), bytes.substr(kFrameHeaderSize, total));
  buf.consume(kFrameHeaderSize + total);
  return frame;
}

// Writes queued frames in batches: everything queued while one write was
// under way goes out in the next single write, so pipelined calls cost a
// system call per batch rather than per frame.
struct WriteQueue {
  std::vector<std::string> queued;
  std::vector<std::string> inFlight;
  std::vector<asio::const_buffer> buffers;
  bool writing = false;

  // Moves the queue into the batch being written; empty when there is
  // nothing to write or a write is under way.
  bool startBatch() {
    if (writing || queued.empty()) return false;
    writing = true;
    inFlight.swap(queued);
    buffers.clear();
    for (const auto& f : inFlight) buffers.emplace_back(asio::buffer(f));
    return true;
  }
  void clear() {
    queued.clear();
    inFlight.clear();
    buffers.clear();
    writing = false;
  }
};

bool transientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Services ---------------------------------------------------------------

void Services::add(std::string_view service, std::string_view method, Entry e) {
  services_[std::string(service)][std::string(method)] = std::move(e);
}

const Services::Entry* Services::find(std::string_view service, std::string_view method) const {
  auto s = services_.find(service);
  if (s == services_.end()) return nullptr;
  auto m = s->second.find(method);
  return m == s->second.end() ? nullptr : &m->second;
}

util::Result<std::string> Services::invoke(const util::Context& ctx, std::string_view service,
                                           std::string_view method, std::string_view payload,
                                           std::optional<std::int64_t> logId) const {
  auto s = services_.find(service);
  if (s == services_.end()) return util::fail(fmt::format("can not find service {}", service));
  auto m = s->second.find(method);
  if (m == s->second.end()) return util::fail(fmt::format("can not find method {}", method));
  // The barrier of every handler, executor and plug-in: whatever one of
  // them throws ends this call only. The reply names the method; the log
  // line gives the exception's own text, cut and stripped, never the input.
  try {
    if (gate_ && service == kSyncExecService) {
      return gate_(logId, [&] { return m->second.invoke(ctx, service, method, payload, plugins_); });
    }
    return m->second.invoke(ctx, service, method, payload, plugins_);
  } catch (...) {
    static logs::LineLimit lines;
    lines.printf(logs::cluster(), "RPC {}.{} failed: {}", service, method, detail::currentExceptionText());
    return util::fail(fmt::format("internal error in {}.{}", service, method));
  }
}

util::Result<std::string> Services::payloadFromArgText(std::string_view method, std::string_view text) const {
  const Entry* e = find(kSyncExecService, method);
  if (!e || !e->payloadFromText) return util::fail("unknown method");
  try {
    return e->payloadFromText(text);
  } catch (...) {
    logs::cluster().println("RPC", method, "argument text does not convert:", detail::currentExceptionText());
    return util::fail("转换参数错误");
  }
}

bool Services::isSyncMethod(std::string_view method) const { return find(kSyncExecService, method) != nullptr; }

bool Services::isLongRunning(std::string_view service, std::string_view method) const {
  const Entry* e = find(service, method);
  return e && e->longRunning;
}

bool Services::isSecretArg(std::string_view method) const {
  const Entry* e = find(kSyncExecService, method);
  return e && e->secretArg;
}

// ---- Runtime ----------------------------------------------------------------

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {}
Runtime::~Runtime() = default;

// ---- Client -----------------------------------------------------------------

// All members are touched only on the I/O thread.
struct RpcClient::Impl : std::enable_shared_from_this<RpcClient::Impl> {
  Impl(asio::io_context& io, std::string address, std::uint16_t port, std::string service,
       std::chrono::milliseconds defaultTimeout)
      : io(io),
        address(std::move(address)),
        port(port),
        service(std::move(service)),
        defaultTimeout(defaultTimeout),
        deadlineTimer(io) {}

  using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;
  struct Pending {
    Callback done;
    Deadlines::iterator deadline;
    bool callerDeadline = false;  // the caller's, or kDefaultCallTimeout
  };
  enum class State { Idle, Connecting, Connected };

  asio::io_context& io;
  const std::string address;
  const std::uint16_t port;
  const std::string service;
  const std::chrono::milliseconds defaultTimeout;

  State state = State::Idle;
  std::shared_ptr<tcp::socket> socket;
  std::uint64_t generation = 0;  // which connection the reader and writer belong to
  std::uint64_t nextSequence = 0;
  std::map<std::uint64_t, Pending> pending;
  WriteQueue out;
  // Every pending call's deadline, earliest first, and one timer for the
  // earliest: calls with the default deadline (always the latest) never
  // re-arm it.
  Deadlines deadlines;
  asio::steady_timer deadlineTimer;
  std::optional<Clock::time_point> armedFor;

  void start(std::string method, std::string payload, std::optional<Clock::time_point> deadline, Callback done,
             std::optional<std::int64_t> logId) {
    Frame frame = makeRequest(nextSequence++, service, std::move(method), std::move(payload));
    if (logId) frame.metadata.emplace_back(std::string(kConfigLogIdKey), std::to_string(*logId));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        done(util::fail(deadlineText()));
        return;
      }
      frame.metadata.emplace_back(std::string(kServerTimeoutKey), std::to_string(left));
    }
    std::uint64_t seq = frame.sequence;
    auto until = deadline.value_or(Clock::now() + defaultTimeout);
    auto it = deadlines.emplace(until, seq);
    pending.emplace(seq, Pending{std::move(done), it, deadline.has_value()});
    if (!armedFor || until < *armedFor) arm(until);
    out.queued.push_back(encodeFrame(frame));
    if (state == State::Idle) {
      connect();
    } else if (state == State::Connected) {
      flush();
    }
  }

  void arm(Clock::time_point at) {
    armedFor = at;
    deadlineTimer.expires_at(at);
    deadlineTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // re-armed for an earlier deadline
      self->armedFor.reset();
      self->expire();
    });
  }

  void expire() {
    auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      std::uint64_t seq = deadlines.begin()->second;
      auto it = pending.find(seq);
      std::string why =
          it != pending.end() && !it->second.callerDeadline ? timeoutText(defaultTimeout) : deadlineText();
      if (it == pending.end()) deadlines.erase(deadlines.begin());
      finish(seq, util::fail(why));
    }
    if (!deadlines.empty()) arm(deadlines.begin()->first);
  }

  void finish(std::uint64_t seq, util::Result<std::string> result) {
    auto it = pending.find(seq);
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    deadlines.erase(p.deadline);
    p.done(std::move(result));
  }

  // Ends the connection and every call on it with `error`.
  void drop(std::uint64_t gen, const std::string& error) {
    if (gen != generation) return;
    ++generation;
    if (socket) {
      boost::system::error_code ec;
      socket->close(ec);
      socket.reset();
    }
    state = State::Idle;
    out.clear();
    nextSequence = 0;
    auto calls = std::move(pending);
    pending.clear();
    deadlines.clear();
    for (auto& [seq, p] : calls) p.done(util::fail(error));
  }

  void connect() {
    state = State::Connecting;
    std::uint64_t gen = generation;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) {
      // Defer so that the caller's start() returns before its callback runs.
      asio::post(io, [self = shared_from_this(), gen, text = "dial tcp: invalid address " + address] {
        self->drop(gen, text);
      });
      return;
    }
    socket = std::make_shared<tcp::socket>(io);
    auto timer = std::make_shared<asio::steady_timer>(io, kConnectTimeout);
    auto sock = socket;
    auto timedOut = std::make_shared<bool>(false);
    timer->async_wait([sock, timedOut](boost::system::error_code e) {
      if (e) return;
      *timedOut = true;
      boost::system::error_code ignored;
      sock->close(ignored);
    });
    tcp::endpoint ep(ip, port);
    sock->async_connect(ep, [self = shared_from_this(), gen, timer, timedOut, ep](boost::system::error_code e) {
      timer->cancel();
      if (gen != self->generation) return;
      if (e) {
        std::string why = *timedOut ? "i/o timeout" : e.message();
        self->drop(gen, fmt::format("dial tcp {}:{}: {}", ep.address().to_string(), ep.port(), why));
        return;
      }
      setKeepAlive(*self->socket);
      self->state = State::Connected;
      asio::co_spawn(self->io, readLoop(self, gen), asio::detached);
      self->flush();
    });
  }

  void flush() {
    if (state != State::Connected || !out.startBatch()) return;
    auto sock = socket;
    std::uint64_t gen = generation;
    asio::async_write(*sock, out.buffers, [self = shared_from_this(), gen](boost::system::error_code e, std::size_t) {
      if (gen != self->generation) return;
      self->out.writing = false;
      self->out.inFlight.clear();
      if (e) {
        self->drop(gen, "write: " + e.message());
        return;
      }
      self->flush();
    });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::uint64_t gen) {
    auto sock = self->socket;
    ReadBuffer buf;
    for (;;) {
      auto ready = completeFrame(buf);
      if (!ready) {
        self->drop(gen, ready.error().message());
        co_return;
      }
      if (!*ready) {
        if (co_await buf.fill(*sock)) break;
        continue;
      }
      auto frame = takeFrame(buf, **ready);
      if (!frame) {
        self->drop(gen, frame.error().message());
        co_return;
      }
      if (gen != self->generation) co_return;
      if (frame->isError()) {
        const std::string* text = frame->meta(kErrorKey);
        self->finish(frame->sequence, util::fail(text ? *text : std::string("unknown error")));
      } else {
        self->finish(frame->sequence, std::move(frame->payload));
      }
    }
    // The connection is gone: every call still on it fails and the next
    // call dials again.
    self->drop(gen, "connection shut down");
  }
};

void RpcClient::callAsync(std::string_view method, std::string payload, std::optional<Clock::time_point> deadline,
                          Callback done, std::optional<std::int64_t> logId) {
  asio::post(impl_->io, [impl = impl_, method = std::string(method), payload = std::move(payload), deadline,
                         done = std::move(done), logId]() mutable {
    impl->start(std::move(method), std::move(payload), deadline, std::move(done), logId);
  });
}

util::Result<std::string> RpcClient::callRaw(std::string_view method, std::string payload, const util::Context& ctx,
                                             std::optional<std::int64_t> logId) {
  auto promise = std::make_shared<std::promise<util::Result<std::string>>>();
  auto future = promise->get_future();
  auto deadline = ctx.deadline();
  callAsync(
      method, std::move(payload), deadline,
      [promise](util::Result<std::string> r) { promise->set_value(std::move(r)); }, logId);
  // The I/O thread ends every call by its deadline; this wait has its own
  // limit only for a runtime that stopped with the call still queued.
  auto limit = deadline.value_or(Clock::now() + impl_->defaultTimeout) + std::chrono::seconds(1);
  if (future.wait_until(limit) != std::future_status::ready) {
    return util::fail(deadline ? deadlineText() : timeoutText(impl_->defaultTimeout));
  }
  return future.get();
}

const std::string& RpcClient::address() const { return impl_->address; }

std::shared_ptr<RpcClient> ClientCache::get(std::map<std::string, std::shared_ptr<RpcClient>>& map,
                                            std::string_view service, const std::string& clusterIP) {
  std::lock_guard lock(mu_);
  auto& slot = map[clusterIP];
  if (!slot) {
    slot = std::make_shared<RpcClient>(
        std::make_shared<RpcClient::Impl>(runtime_.impl().io, clusterIP, port_, std::string(service), defaultTimeout_));
  }
  return slot;
}

std::shared_ptr<RpcClient> ClientCache::getTransferRpcClient(const std::string& clusterIP) {
  return get(transfer_, kTransferService, clusterIP);
}

std::shared_ptr<RpcClient> ClientCache::getSyncExecClient(const std::string& clusterIP) {
  return get(syncExec_, kSyncExecService, clusterIP);
}

// ---- Server -----------------------------------------------------------------

struct RpcServer::Impl : std::enable_shared_from_this<RpcServer::Impl> {
  Impl(Runtime& runtime, const Services& services, store::ConfigRecord<store::cServer>& server, std::string address,
       std::uint16_t port, RpcServerOptions options)
      : runtime(runtime),
        services(services),
        server(server),
        address(std::move(address)),
        port(port),
        options(options),
        acceptor(runtime.impl().io),
        acceptBackoff(runtime.impl().io) {}

  // One admitted connection. Everything here lives on the I/O thread.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, asio::ip::address remote)
        : socket(std::move(s)), remote(std::move(remote)), timer(socket.get_executor()), gate(socket.get_executor()) {}
    tcp::socket socket;
    const asio::ip::address remote;
    asio::steady_timer timer;  // the frame-read deadline
    asio::steady_timer gate;   // the reader waits here while too much is queued
    WriteQueue out;
    bool closed = false;
    // Requests read and not yet answered on the wire, and their bytes
    // (request bodies while handled, replies while queued).
    std::size_t inFlight = 0;
    std::size_t queuedBytes = 0;

    bool full(const RpcServerOptions& o) const {
      return inFlight >= o.maxRequestsInFlight || queuedBytes >= o.maxQueuedBytes;
    }

    void close() {
      closed = true;
      boost::system::error_code ec;
      socket.close(ec);
      timer.cancel();
      gate.cancel();
    }

    // A request handled: its reply (if any) replaces its body in the count.
    void answered(std::size_t requestBytes, std::optional<std::string> reply) {
      queuedBytes -= requestBytes;
      if (!reply || closed) {
        --inFlight;
        gate.cancel();
        return;
      }
      queuedBytes += reply->size();
      out.queued.push_back(std::move(*reply));
      flush();
    }

    void flush() {
      if (closed || !out.startBatch()) return;
      asio::async_write(socket, out.buffers, [self = shared_from_this()](boost::system::error_code e, std::size_t) {
        for (const auto& f : self->out.inFlight) self->queuedBytes -= f.size();
        self->inFlight -= self->out.inFlight.size();
        self->out.inFlight.clear();
        self->out.writing = false;
        self->gate.cancel();
        if (e) {
          self->close();
          return;
        }
        self->flush();
      });
    }
  };

  Runtime& runtime;
  const Services& services;
  store::ConfigRecord<store::cServer>& server;
  const std::string address;
  std::uint16_t port;
  const RpcServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer acceptBackoff;
  bool stopped = false;                            // I/O thread only
  std::set<std::shared_ptr<Session>> sessions;     // I/O thread only
  std::size_t connections = 0;                     // admitted or being admitted
  std::map<asio::ip::address, std::size_t> byAddress;
  std::promise<util::Status> ended;
  bool endedSet = false;
  // Per-connection lines: a flood of connections or bad frames writes a
  // bounded number of them.
  logs::LineLimit refusals;
  logs::LineLimit drops;

  // Reads the server record: may wait for its lock, so never on the I/O
  // thread.
  bool admitted(const asio::ip::address& remote) {
    auto peer = util::IpAddr::parse(remote.to_string());
    if (!peer) return false;
    for (const auto& entry : server.snapshot().RegistryServers) {
      auto ip = util::IpAddr::parse(entry.ClusterIP);
      if (ip && *ip == *peer) return true;
    }
    return false;
  }

  void end(util::Status st) {
    if (endedSet) return;
    endedSet = true;
    ended.set_value(std::move(st));
  }

  // Counts a connection against the limits; false when it is over one.
  bool reserve(const asio::ip::address& remote) {
    auto& mine = byAddress[remote];
    if (connections >= options.maxConnections || mine >= options.maxConnectionsPerAddress) {
      if (mine == 0) byAddress.erase(remote);
      return false;
    }
    ++connections;
    ++mine;
    return true;
  }

  void release(const asio::ip::address& remote) {
    --connections;
    auto it = byAddress.find(remote);
    if (it != byAddress.end() && --it->second == 0) byAddress.erase(it);
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || self->stopped) {
        self->end({});
        co_return;
      }
      if (ec && transientAcceptError(ec)) {
        // The pending connection stays queued in the kernel; try again
        // after a pause instead of spinning or giving up the port.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(kAcceptBackoffMin),
                             std::chrono::milliseconds(kAcceptBackoffMax));
        self->refusals.printf(logs::cluster(), "RPC accept failed: {}; retrying in {} ms", ec.message(),
                              backoff.count());
        self->acceptBackoff.expires_after(backoff);
        co_await self->acceptBackoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (self->stopped) {
          self->end({});
          co_return;
        }
        continue;
      }
      if (ec) {
        logs::cluster().println("[ERROR][RPC] 服务启动失败:", ec.message());
        self->end(util::fail("accept: " + ec.message()));
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code rec;
      auto remote = s.remote_endpoint(rec);
      if (rec) {  // gone before we looked
        s.close(rec);
        continue;
      }
      auto peer = remote.address();
      if (!self->reserve(peer)) {
        self->refusals.printf(logs::cluster(), "RPC refused connection from {}: too many connections",
                              peer.to_string());
        s.close(rec);
        continue;
      }
      self->admit(std::make_shared<tcp::socket>(std::move(s)), peer);
    }
  }

  // The registry check runs on a worker; the verdict comes back to the I/O
  // thread, which then serves or closes the connection.
  void admit(std::shared_ptr<tcp::socket> socket, asio::ip::address peer) {
    asio::post(runtime.impl().pool, [self = shared_from_this(), socket, peer] {
      bool ok = false;
      try {
        ok = self->admitted(peer);
      } catch (...) {
        ok = false;
      }
      asio::post(self->runtime.impl().io, [self, socket, peer, ok] {
        if (!ok || self->stopped) {
          if (!ok) self->refusals.printf(logs::cluster(), "RPC refused connection from {}", peer.to_string());
          boost::system::error_code ignored;
          socket->close(ignored);
          self->release(peer);
          return;
        }
        auto session = std::make_shared<Session>(std::move(*socket), peer);
        self->sessions.insert(session);
        asio::co_spawn(self->runtime.impl().io, readLoop(self, session), asio::detached);
      });
    });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::shared_ptr<Session> session) {
    // Out of memory while reading or decoding ends this connection only,
    // and its slot is given back like any other.
    try {
      co_await serve(self, session);
    } catch (...) {
      self->drops.printf(logs::cluster(), "RPC dropped connection: {}", detail::currentExceptionText());
    }
    session->close();
    if (self->sessions.erase(session) > 0) self->release(session->remote);
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Session> session) {
    ReadBuffer buf;
    while (!session->closed) {
      boost::system::error_code ec;
      // Back-pressure: a peer that does not read its replies stops being
      // read until they drain, so its pipelined requests wait in its own
      // socket buffers rather than in our memory.
      if (session->full(self->options)) {
        session->gate.expires_at(asio::steady_timer::time_point::max());
        co_await session->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Idle time before a frame starts is unlimited (one long-lived
      // connection per peer); once it has started the rest is timed.
      if (buf.size() == 0 && co_await buf.fill(session->socket)) break;
      if (static_cast<std::uint8_t>(buf.view()[0]) != kFrameMagic) {
        self->drops.printf(logs::cluster(), "RPC dropped connection: invalid magic byte 0x{:02x}",
                           static_cast<std::uint8_t>(buf.view()[0]));
        break;
      }
      auto ready = completeFrame(buf);
      if (ready && !*ready) {
        session->timer.expires_after(self->options.frameReadTimeout);
        session->timer.async_wait([weak = std::weak_ptr<Session>(session)](boost::system::error_code e) {
          if (e) return;
          if (auto s = weak.lock()) {
            boost::system::error_code ignored;
            s->socket.cancel(ignored);
          }
        });
        while (ready && !*ready) {
          if (co_await buf.fill(session->socket)) break;
          ready = completeFrame(buf);
        }
        session->timer.cancel();
        if (ready && !*ready) break;  // the read failed or timed out
      }
      if (!ready) {
        self->drops.printf(logs::cluster(), "RPC dropped connection: {}", ready.error().message());
        break;
      }
      auto frame = takeFrame(buf, **ready);
      if (!frame) {
        self->drops.printf(logs::cluster(), "RPC dropped connection: {}", frame.error().message());
        break;
      }
      if (frame->isResponse()) continue;  // we never asked
      ++session->inFlight;
      session->queuedBytes += **ready;
      dispatch(self, session, std::move(*frame), **ready);
    }
  }

  // The reply to one request; never throws (the caller is a worker thread
  // of a pool that would end the process on an escaped exception).
  static std::optional<std::string> answer(const Impl& self, const Frame& request) noexcept {
    try {
      util::Context ctx = util::Context::background();
      if (auto left = request.serverTimeout()) ctx = ctx.withTimeout(*left);
      Frame response;
      if (request.codec() != kCodecMsgpack) {
        response = makeErrorResponse(request, fmt::format("can not find codec for {}", request.codec()));
      } else {
        auto reply = self.services.invoke(ctx, request.path, request.method, request.payload, request.configLogId());
        response = reply ? makeResponse(request, std::move(*reply)) : makeErrorResponse(request, reply.error().message());
      }
      if (request.flags & 0x20) return std::nullopt;  // one-way: no reply wanted
      return encodeFrame(response);
    } catch (...) {
      try {
        static logs::LineLimit lines;
        lines.printf(logs::cluster(), "RPC dispatch failed: {}", detail::currentExceptionText());
        if (request.flags & 0x20) return std::nullopt;
        return encodeFrame(makeErrorResponse(request, "internal error"));
      } catch (...) {
        return std::nullopt;  // out of memory: the call goes unanswered
      }
    }
  }

  static void dispatch(std::shared_ptr<Impl> self, std::shared_ptr<Session> session, Frame request,
                       std::size_t requestBytes) {
    auto& pool = self->services.isLongRunning(request.path, request.method) ? self->runtime.impl().longPool
                                                                             : self->runtime.impl().pool;
    asio::post(pool, [self, session, request = std::move(request), requestBytes]() mutable {
      auto reply = answer(*self, request);
      try {
        asio::post(self->runtime.impl().io, [session, requestBytes, reply = std::move(reply)]() mutable {
          session->answered(requestBytes, std::move(reply));
        });
      } catch (...) {
        // Out of memory even for the hand-back: the call goes unanswered
        // and the worker lives on.
      }
    });
  }
};

RpcServer::RpcServer(Runtime& runtime, const Services& services, store::ConfigRecord<store::cServer>& server,
                     std::string listenAddress, std::uint16_t port, RpcServerOptions options)
    : impl_(std::make_shared<Impl>(runtime, services, server, std::move(listenAddress), port, options)) {}

RpcServer::~RpcServer() { stop(); }

util::Status RpcServer::start() {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(impl_->address.empty() ? "0.0.0.0" : impl_->address, ec);
  auto failed = [&](const boost::system::error_code& e) {
    return util::fail(fmt::format("listen {}:{}: {}", impl_->address, impl_->port, e.message()));
  };
  if (ec) return failed(ec);
  tcp::endpoint ep(ip, impl_->port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  impl_->port = a.local_endpoint(ec).port();
  asio::co_spawn(impl_->runtime.impl().io, Impl::acceptLoop(impl_), asio::detached);
  return {};
}

util::Status RpcServer::wait() { return impl_->ended.get_future().get(); }

void RpcServer::stop() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(impl_->runtime.impl().io, [impl = impl_, done] {
    impl->stopped = true;
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptBackoff.cancel();
    for (const auto& s : impl->sessions) {
      s->close();
      impl->release(s->remote);
    }
    impl->sessions.clear();
    done->set_value();
  });
  // The I/O thread may already be gone when the runtime stops first.
  f.wait_for(std::chrono::seconds(2));
}

std::uint16_t RpcServer::port() const { return impl_->port; }

}  // namespace veyra::cluster
