// The socket side of the servers: the only translation unit with Beast and
// Asio. One I/O thread accepts, reads and writes; each parsed request is
// handed to the worker pool, whose reply is written back on the I/O thread.
#include "web/servers.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <fmt/format.h>

#include "log/logger.hpp"
#include "tunnel/wg_config.hpp"
#include "web/compression.hpp"
#include "web/connection_budget.hpp"

namespace veyra::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The largest legitimate request bodies are administrator JSON posts of a
// few kilobytes (a rule with its lists); 1 MiB leaves room and bounds
// memory per connection.
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// Browsers send 1-4 KiB of headers with cookies; 16 KiB refuses abuse.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
// A client has this long to send the request line and headers, also
// while a kept-alive connection waits for its next request: real clients
// send them in one packet, so a short bound reclaims idle and half-open
// sockets quickly.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// Then this long for the body (up to kMaxBodyBytes over a slow link).
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Open connections per server; beyond this new ones are closed at once, so
// a flood cannot exhaust the process's descriptors.
constexpr std::size_t kMaxConnections = 1024;
// After a failed accept (out of descriptors, for one) the listener waits
// this long before the next, instead of spinning on a socket that stays
// readable.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

struct Listener {
  Listener(asio::io_context& io, const Router& r, asio::thread_pool& p)
      : router(&r), pool(&p), acceptor(io), backoff(io) {}
  const Router* router;
  asio::thread_pool* pool;  // this server's handler threads
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  // Shared with the connections, which can outlive the listener when the
  // servers are torn down with handlers still queued.
  std::shared_ptr<ConnectionBudget> budget =
      std::make_shared<ConnectionBudget>(kMaxConnections, kMaxConnectionsPerAddress);
  std::shared_ptr<GzipMemo> gzipMemo = std::make_shared<GzipMemo>();
};

// The client's address as text, IPv4-mapped IPv6 written as IPv4; empty
// when the socket has no peer any more.
std::string remoteAddressOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

class Servers;

// One connection's place in its listener's budget, given back when the
// last holder (the connection, or a handler that took it over) lets go.
struct BudgetSlot {
  BudgetSlot(std::shared_ptr<ConnectionBudget> b, std::string ip) : budget(std::move(b)), remoteIp(std::move(ip)) {}
  ~BudgetSlot() { budget->release(remoteIp); }
  std::shared_ptr<ConnectionBudget> budget;
  std::string remoteIp;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `remoteIp` holds a slot of `listener`'s budget, which the connection
  // gives back when it ends.
  Connection(tcp::socket socket, std::string remoteIp, const Listener& listener, PackedTree files)
      : stream_(std::move(socket)), remoteIp_(remoteIp), router_(listener.router),
        slot_(std::make_shared<BudgetSlot>(listener.budget, std::move(remoteIp))), pool_(*listener.pool),
        files_(files), gzipMemo_(listener.gzipMemo) {}

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    parser_->header_limit(kMaxHeaderBytes);
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec || parser_->is_done()) {
      onRead(ec);
      return;
    }
    stream_.expires_after(kBodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      close();
      return;
    }
    if (ec) {
      Reply reply;
      reply.status = ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400;
      reply.body = std::string(reasonPhrase(reply.status));
      reply.headers["Content-Type"] = "text/plain; charset=utf-8";
      write(std::move(reply), false);
      return;
    }
    auto& msg = parser_->get();
    auto request = std::make_shared<Request>();
    request->method = std::string(msg.method_string());
    request->target = std::string(msg.target());
    for (const auto& field : msg) {
      std::string name(field.name_string());
      auto [it, inserted] = request->headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    request->body = std::move(msg.body());
    request->remoteIp = remoteIp_;
    bool keepAlive = msg.keep_alive();
    asio::post(pool_, [self = shared_from_this(), request, keepAlive] {
      Reply reply = serve(*self->router_, self->files_, *request, self->gzipMemo_.get());
      asio::post(self->stream_.get_executor(), [self, keepAlive, reply = std::move(reply)]() mutable {
        if (reply.upgrade) {
          self->handOff(std::move(reply.upgrade));
          return;
        }
        self->write(std::move(reply), keepAlive);
      });
    });
  }

  void write(Reply reply, bool keepAlive) {
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply.status == 0 ? 200 : reply.status));
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    if (!reply.body.empty() && response_.find(http::field::content_type) == response_.end()) {
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    response_.body() = std::move(reply.body);
    response_.keep_alive(keepAlive);
    // A 304 has no body, and a length would have to be the full reply's.
    if (response_.result() != http::status::not_modified) response_.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, response_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      if (ec || !keepAlive) {
        self->close();
        return;
      }
      self->read();
    });
  }

  // Gives the socket to the handler that takes the connection over. A
  // WebSocket client waits for the upgrade's answer before it sends, so
  // nothing read past the request is lost.
  void handOff(std::function<void(ConnectionHandoff)> take) {
    stream_.expires_never();
    beast::error_code ec;
    int fd = stream_.socket().release(ec);
    if (ec) {
      close();
      return;
    }
    try {
      take(ConnectionHandoff{util::UniqueFd(fd), slot_});
    } catch (const std::exception& e) {
      requestLog(std::string("请求处理异常: ") + e.what());
    }
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  const std::string remoteIp_;
  const Router* router_;
  std::shared_ptr<BudgetSlot> slot_;
  asio::thread_pool& pool_;
  PackedTree files_;
  std::shared_ptr<GzipMemo> gzipMemo_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

class Servers final : public WebServers {
 public:
  explicit Servers(WebOptions options)
      : options_(std::move(options)),
        routes_(options_),
        loginPool_(std::max<std::size_t>(1, options_.loginWorkers)),
        userPool_(std::max<std::size_t>(1, options_.userWorkers)),
        proxyPool_(std::max<std::size_t>(1, options_.proxyWorkers)) {}

  ~Servers() override {
    stop();
    for (auto* pool : {&loginPool_, &userPool_, &proxyPool_}) pool->join();
  }

  ServerRoutes& routes() override { return routes_; }

  util::Result<BoundPorts> listen() override {
    std::lock_guard lock(mu_);
    if (listening_) return ports_;
    const auto& a = options_.addresses;
    auto login = open("login", a.loginAddress, a.loginPort, routes_.login, loginPool_);
    if (!login) return util::fail(login.error());
    auto user = open("user", a.tunnelAddress, a.userPort, routes_.user, userPool_);
    if (!user) return util::fail(user.error());
    auto reflushed = options_.reflush ? options_.reflush() : util::ok();
    if (!reflushed) logs::manage().println("刷新管理员表失败:", reflushed.error());
    auto proxy = open("proxy", a.tunnelAddress, a.proxyPort, routes_.proxy, proxyPool_);
    if (!proxy) return util::fail(proxy.error());
    ports_ = BoundPorts{*login, *user, *proxy};
    listening_ = true;
    return ports_;
  }

  util::Status run() override {
    auto ports = listen();
    if (!ports) return util::fail(ports.error());
    for (auto& l : listeners_) accept(*l);
    io_.run();
    return {};
  }

  void stop() override {
    asio::post(io_, [this] {
      for (auto& l : listeners_) {
        beast::error_code ignored;
        l->acceptor.close(ignored);
        l->backoff.cancel();
      }
    });
    io_.stop();
  }

 private:
  util::Result<std::uint16_t> open(const std::string& name, const std::string& address, std::uint16_t port,
                                   const Router& router, asio::thread_pool& pool) {
    auto where = fmt::format("{}:{}", address, port);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return util::fail(fmt::format("{} server: listen tcp {}: invalid address", name, where));
    auto l = std::make_unique<Listener>(io_, router, pool);
    tcp::endpoint endpoint(ip, port);
    l->acceptor.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(endpoint, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      auto bound = l->acceptor.local_endpoint(ec).port();
      listeners_.push_back(std::move(l));
      return bound;
    }
    return util::fail(fmt::format("{} server: listen tcp {}: {}", name, where, ec.message()), ec.value());
  }

  void accept(Listener& l) {
    l.acceptor.async_accept([this, &l](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
      if (ec) {
        // EMFILE, ENFILE, ECONNABORTED and the like pass; try again soon.
        l.backoff.expires_after(kAcceptBackoff);
        l.backoff.async_wait([this, &l](beast::error_code waited) {
          if (!waited && l.acceptor.is_open()) accept(l);
        });
        return;
      }
      auto remoteIp = remoteAddressOf(socket);
      if (remoteIp.empty() || !l.budget->acquire(remoteIp)) {
        // Over the server's or this address's bound: closed before any
        // byte is read, so a flood costs no more than the accept.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        // A reply goes out in one write. With Nagle's algorithm its last
        // partial segment would wait for the ACK of the previous one, which
        // the client delays (up to 40 ms) when it holds an odd segment.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(std::move(socket), std::move(remoteIp), l, options_.files)->start();
      }
      accept(l);
    });
  }

  WebOptions options_;
  ServerRoutes routes_;
  asio::io_context io_{1};
  // One pool per server, so a server whose handlers all wait (an
  // administrator call toward a hung peer) cannot starve the others.
  asio::thread_pool loginPool_;
  asio::thread_pool userPool_;
  asio::thread_pool proxyPool_;
  std::mutex mu_;
  bool listening_ = false;
  BoundPorts ports_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace

std::unique_ptr<WebServers> makeWebServers(WebOptions options) {
  if (options.addresses.tunnelAddress.empty()) {
    options.addresses.tunnelAddress = tunnel::cWGConfig{}.TunnelIP.toText();
  }
  return std::make_unique<Servers>(std::move(options));
}

}  // namespace veyra::web
