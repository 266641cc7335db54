#include "cluster/rpc.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <future>
#include <set>

#include "cluster/detail/runtime_impl.hpp"
#include "cluster/frame.hpp"
#include "store/logger.hpp"
#include "util/net.hpp"

namespace veyra::cluster {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = util::Context::Clock;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(1);
constexpr int kKeepAliveSeconds = 60;

std::string deadlineText() { return "context deadline exceeded"; }

void setKeepAlive(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  s.set_option(tcp::no_delay(true), ec);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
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
                                           std::string_view method, std::string_view payload) const {
  auto s = services_.find(service);
  if (s == services_.end()) return util::fail(fmt::format("can not find service {}", service));
  auto m = s->second.find(method);
  if (m == s->second.end()) return util::fail(fmt::format("can not find method {}", method));
  return m->second.invoke(ctx, service, method, payload, plugins_);
}

util::Result<std::string> Services::payloadFromArgText(std::string_view method, std::string_view text) const {
  const Entry* e = find(kSyncExecService, method);
  if (!e || !e->payloadFromText) return util::fail("unknown method");
  return e->payloadFromText(text);
}

bool Services::isSyncMethod(std::string_view method) const { return find(kSyncExecService, method) != nullptr; }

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
  Impl(asio::io_context& io, std::string address, std::uint16_t port, std::string service)
      : io(io), address(std::move(address)), port(port), service(std::move(service)) {}

  struct Pending {
    Callback done;
    std::unique_ptr<asio::steady_timer> timer;
  };
  enum class State { Idle, Connecting, Connected };

  asio::io_context& io;
  const std::string address;
  const std::uint16_t port;
  const std::string service;

  State state = State::Idle;
  std::shared_ptr<tcp::socket> socket;
  std::uint64_t generation = 0;  // which connection the reader and writer belong to
  std::uint64_t nextSequence = 0;
  std::map<std::uint64_t, Pending> pending;
  std::deque<std::string> outbox;
  bool writing = false;

  void start(std::string method, std::string payload, std::optional<Clock::time_point> deadline, Callback done) {
    Frame frame = makeRequest(nextSequence++, service, std::move(method), std::move(payload));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        done(util::fail(deadlineText()));
        return;
      }
      frame.metadata.emplace_back(std::string(kServerTimeoutKey), std::to_string(left));
    }
    std::uint64_t seq = frame.sequence;
    Pending p{std::move(done), nullptr};
    if (deadline) {
      p.timer = std::make_unique<asio::steady_timer>(io, *deadline);
      p.timer->async_wait([self = shared_from_this(), seq](boost::system::error_code ec) {
        if (ec) return;
        self->finish(seq, util::fail(deadlineText()));
      });
    }
    pending.emplace(seq, std::move(p));
    outbox.push_back(encodeFrame(frame));
    if (state == State::Idle) {
      connect();
    } else if (state == State::Connected) {
      flush();
    }
  }

  void finish(std::uint64_t seq, util::Result<std::string> result) {
    auto it = pending.find(seq);
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    if (p.timer) p.timer->cancel();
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
    outbox.clear();
    writing = false;
    nextSequence = 0;
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [seq, p] : calls) {
      if (p.timer) p.timer->cancel();
      p.done(util::fail(error));
    }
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
    if (writing || outbox.empty() || state != State::Connected) return;
    writing = true;
    auto sock = socket;
    std::uint64_t gen = generation;
    auto buf = std::make_shared<std::string>(std::move(outbox.front()));
    outbox.pop_front();
    asio::async_write(*sock, asio::buffer(*buf),
                      [self = shared_from_this(), gen, buf](boost::system::error_code e, std::size_t) {
                        if (gen != self->generation) return;
                        self->writing = false;
                        if (e) {
                          self->drop(gen, "write: " + e.message());
                          return;
                        }
                        self->flush();
                      });
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::uint64_t gen) {
    auto sock = self->socket;
    std::string header(kFrameHeaderSize, '\0');
    std::string body;
    for (;;) {
      boost::system::error_code ec;
      co_await asio::async_read(*sock, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto total = parseFrameHeader(header);
      if (!total) {
        self->drop(gen, total.error().message());
        co_return;
      }
      body.resize(*total);
      co_await asio::async_read(*sock, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto frame = decodeFrame(header, body);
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
                          Callback done) {
  asio::post(impl_->io, [impl = impl_, method = std::string(method), payload = std::move(payload), deadline,
                         done = std::move(done)]() mutable {
    impl->start(std::move(method), std::move(payload), deadline, std::move(done));
  });
}

util::Result<std::string> RpcClient::callRaw(std::string_view method, std::string payload, const util::Context& ctx) {
  auto promise = std::make_shared<std::promise<util::Result<std::string>>>();
  auto future = promise->get_future();
  callAsync(method, std::move(payload), ctx.deadline(),
            [promise](util::Result<std::string> r) { promise->set_value(std::move(r)); });
  return future.get();
}

const std::string& RpcClient::address() const { return impl_->address; }

std::shared_ptr<RpcClient> ClientCache::get(std::map<std::string, std::shared_ptr<RpcClient>>& map,
                                            std::string_view service, const std::string& clusterIP) {
  std::lock_guard lock(mu_);
  auto& slot = map[clusterIP];
  if (!slot) {
    slot = std::make_shared<RpcClient>(
        std::make_shared<RpcClient::Impl>(runtime_.impl().io, clusterIP, port_, std::string(service)));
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
        acceptor(runtime.impl().io) {}

  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::deque<std::string> outbox;
    bool writing = false;
    bool closed = false;

    void close() {
      closed = true;
      boost::system::error_code ec;
      socket.close(ec);
      timer.cancel();
    }

    void send(std::string bytes) {
      if (closed) return;
      outbox.push_back(std::move(bytes));
      flush();
    }

    void flush() {
      if (writing || outbox.empty() || closed) return;
      writing = true;
      auto buf = std::make_shared<std::string>(std::move(outbox.front()));
      outbox.pop_front();
      asio::async_write(socket, asio::buffer(*buf),
                        [self = shared_from_this(), buf](boost::system::error_code e, std::size_t) {
                          self->writing = false;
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
  std::set<std::shared_ptr<Session>> sessions;  // I/O thread only
  std::promise<util::Status> ended;
  bool endedSet = false;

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

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) {
          self->end({});
        } else {
          logs::cluster().println("[ERROR][RPC] 服务启动失败:", ec.message());
          self->end(util::fail("accept: " + ec.message()));
        }
        co_return;
      }
      boost::system::error_code rec;
      auto remote = s.remote_endpoint(rec);
      if (rec || !self->admitted(remote.address())) {
        logs::cluster().println("RPC refused connection from",
                                rec ? std::string("unknown address") : remote.address().to_string());
        s.close(rec);
        continue;
      }
      auto session = std::make_shared<Session>(std::move(s));
      self->sessions.insert(session);
      asio::co_spawn(self->runtime.impl().io, readLoop(self, session), asio::detached);
    }
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<Impl> self, std::shared_ptr<Session> session) {
    std::string header(kFrameHeaderSize, '\0');
    std::string body;
    for (;;) {
      boost::system::error_code ec;
      // Idle time before a frame starts is unlimited (one long-lived
      // connection per peer); once it has started the rest is timed.
      co_await asio::async_read(session->socket, asio::buffer(header.data(), 1),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (static_cast<std::uint8_t>(header[0]) != kFrameMagic) {
        logs::cluster().printf("RPC dropped connection: invalid magic byte 0x{:02x}",
                               static_cast<std::uint8_t>(header[0]));
        break;
      }
      session->timer.expires_after(self->options.frameReadTimeout);
      session->timer.async_wait([weak = std::weak_ptr<Session>(session)](boost::system::error_code e) {
        if (e) return;
        if (auto s = weak.lock()) {
          boost::system::error_code ignored;
          s->socket.cancel(ignored);
        }
      });
      co_await asio::async_read(session->socket, asio::buffer(header.data() + 1, kFrameHeaderSize - 1),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto total = parseFrameHeader(header);
      if (!total) {
        logs::cluster().println("RPC dropped connection:", total.error().message());
        break;
      }
      body.resize(*total);
      co_await asio::async_read(session->socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      session->timer.cancel();
      if (ec) break;
      auto frame = decodeFrame(header, body);
      if (!frame) {
        logs::cluster().println("RPC dropped connection:", frame.error().message());
        break;
      }
      if (frame->isResponse()) continue;  // we never asked
      dispatch(self, session, std::move(*frame));
    }
    session->close();
    self->sessions.erase(session);
  }

  static void dispatch(std::shared_ptr<Impl> self, std::shared_ptr<Session> session, Frame request) {
    asio::post(self->runtime.impl().pool, [self, session, request = std::move(request)]() mutable {
      util::Context ctx = util::Context::background();
      if (auto left = request.serverTimeout()) ctx = ctx.withTimeout(*left);
      Frame response;
      if (request.codec() != kCodecMsgpack) {
        response = makeErrorResponse(request, fmt::format("can not find codec for {}", request.codec()));
      } else {
        auto reply = self->services.invoke(ctx, request.path, request.method, request.payload);
        response = reply ? makeResponse(request, std::move(*reply)) : makeErrorResponse(request, reply.error().message());
      }
      if (request.flags & 0x20) return;  // one-way: no reply wanted
      asio::post(self->runtime.impl().io,
                 [session, bytes = encodeFrame(response)]() mutable { session->send(std::move(bytes)); });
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
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (const auto& s : impl->sessions) s->close();
    impl->sessions.clear();
    done->set_value();
  });
  // The I/O thread may already be gone when the runtime stops first.
  f.wait_for(std::chrono::seconds(2));
}

std::uint16_t RpcServer::port() const { return impl_->port; }

}  // namespace veyra::cluster
