// Cluster RPC on loopback: `HelloHandle` calls per second and latency over
// one cached client with 1 and 64 calls in flight, against a bare Asio echo
// that moves frames of exactly the same sizes over the same loopback. The
// echo does nothing but read a request and write a reply, so its figures
// are the limit of the socket path; the ratio shows what framing, the
// method table and the hop to a worker thread cost on top of it.
//
// The server is a whole Cluster (status methods, post-call hook, worker
// pool) on 127.0.0.1 with a temporary database; the client lives in its own
// runtime, as it would on another server. The echo gets the same thread
// layout: one I/O thread for its server, one for its client, and calls are
// posted to the client thread as RpcClient::callAsync does. Each case runs
// a bounded number of calls for a bounded time; nothing is asserted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Boost's awaitable needs <utility> ahead of it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cluster/cluster.hpp"
#include "cluster/frame.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/rpc.hpp"
#include "store/database.hpp"
#include "log/logger.hpp"
#include "store/paths.hpp"
#include "store/schema.hpp"
#include "store/server_config.hpp"

namespace {

using namespace veyra;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kCaseTime = 3s;
constexpr std::size_t kMaxCalls = 2'000'000;  // far above what 3 s allows here; only a safety bound
constexpr auto kWarmUpTime = 200ms;
constexpr std::size_t kWarmUpCalls = 5'000;
constexpr char kLoopback[] = "127.0.0.1";

// Starts one call; `done(ok)` runs once, always on one and the same thread.
using Issue = std::function<void(std::function<void(bool)>)>;

struct Figures {
  std::size_t calls = 0;
  std::size_t errors = 0;
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// Keeps `inFlight` calls going until the time or the call budget runs out.
// Completions all arrive on the client's one I/O thread, so the latency
// list needs no lock; only the budget is shared with the starting thread.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(Issue issue, std::size_t maxCalls, Clock::duration limit)
      : issue_(std::move(issue)), maxCalls_(maxCalls), limit_(limit) {
    latenciesNs_.reserve(std::min<std::size_t>(maxCalls, 4'000'000));
  }

  Figures run(std::size_t inFlight) {
    lanes_ = inFlight;
    start_ = Clock::now();
    deadline_ = start_ + limit_;
    last_ = start_;
    auto finished = done_.get_future();
    for (std::size_t k = 0; k < inFlight; ++k) lane();
    // The budget ends every lane; the margin only guards against a call
    // that never completes.
    if (finished.wait_for(limit_ + 10s) != std::future_status::ready) {
      std::fprintf(stderr, "calls did not complete; figures are partial\n");
      std::_Exit(1);
    }
    Figures f;
    f.calls = latenciesNs_.size();
    f.errors = errors_;
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    f.perSecond = seconds > 0 ? static_cast<double>(f.calls) / seconds : 0;
    f.p50us = percentile(0.50);
    f.p99us = percentile(0.99);
    return f;
  }

 private:
  void lane() {
    if (issued_.fetch_add(1) >= maxCalls_ || Clock::now() >= deadline_) {
      if (lanes_.fetch_sub(1) == 1) done_.set_value();
      return;
    }
    const auto t0 = Clock::now();
    issue_([self = shared_from_this(), t0](bool ok) {
      const auto t1 = Clock::now();
      if (ok) {
        self->latenciesNs_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      } else {
        ++self->errors_;
      }
      self->last_ = t1;
      self->lane();
    });
  }

  double percentile(double q) {
    if (latenciesNs_.empty()) return 0;
    auto at = latenciesNs_.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(latenciesNs_.size() - 1));
    std::nth_element(latenciesNs_.begin(), at, latenciesNs_.end());
    return static_cast<double>(*at) / 1000.0;
  }

  Issue issue_;
  const std::size_t maxCalls_;
  const Clock::duration limit_;
  Clock::time_point start_, deadline_, last_;
  std::atomic<std::size_t> issued_{0};
  std::atomic<std::size_t> lanes_{0};
  std::promise<void> done_;
  std::vector<std::int64_t> latenciesNs_;
  std::size_t errors_ = 0;
};

Figures measure(const Issue& issue, std::size_t inFlight) {
  std::make_shared<Driver>(issue, kWarmUpCalls, kWarmUpTime)->run(inFlight);
  return std::make_shared<Driver>(issue, kMaxCalls, kCaseTime)->run(inFlight);
}

// The byte sizes of one `HelloHandle` request and its reply, as the client
// and server put them on the wire.
struct FrameSizes {
  std::string request;
  std::string response;
};

FrameSizes helloFrames() {
  const std::string nil = codec::toMsgpackValue(cluster::NilStruct{});
  auto request = cluster::makeRequest(1, std::string(cluster::kTransferService),
                                      std::string(cluster::kHelloHandle.name), nil);
  FrameSizes f;
  f.request = cluster::encodeFrame(request);
  f.response = cluster::encodeFrame(cluster::makeResponse(request, nil));
  return f;
}

// ---- the limit: a bare echo of same-sized frames ----------------------------

// Reads one request-sized block and answers with one reply-sized block, in
// order, per connection.
class BareServer {
 public:
  explicit BareServer(const FrameSizes& sizes) : sizes_(sizes), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(kLoopback), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> echo(tcp::socket s) {
    std::string in(sizes_.request.size(), '\0');
    for (;;) {
      boost::system::error_code ec;
      co_await asio::async_read(s, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(sizes_.response), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  const FrameSizes& sizes_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One connection; replies come back in request order, so the oldest
// waiting call owns each reply. One write per request, as RpcClient does.
class BareClient {
 public:
  BareClient(const FrameSizes& sizes, std::uint16_t port) : sizes_(sizes), socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(kLoopback), port));
    socket_.set_option(tcp::no_delay(true));
    asio::co_spawn(io_, readReplies(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareClient() {
    io_.stop();
    thread_.join();
  }

  void call(std::function<void(bool)> done) {
    asio::post(io_, [this, done = std::move(done)]() mutable {
      waiting_.push_back(std::move(done));
      ++unsent_;
      flush();
    });
  }

 private:
  void flush() {
    if (writing_ || unsent_ == 0) return;
    writing_ = true;
    --unsent_;
    asio::async_write(socket_, asio::buffer(sizes_.request), [this](boost::system::error_code ec, std::size_t) {
      writing_ = false;
      if (!ec) flush();
    });
  }

  asio::awaitable<void> readReplies() {
    std::string in(sizes_.response.size(), '\0');
    for (;;) {
      boost::system::error_code ec;
      co_await asio::async_read(socket_, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || waiting_.empty()) co_return;
      auto done = std::move(waiting_.front());
      waiting_.pop_front();
      done(true);
    }
  }

  const FrameSizes& sizes_;
  asio::io_context io_;
  tcp::socket socket_;
  std::deque<std::function<void(bool)>> waiting_;
  std::size_t unsent_ = 0;
  bool writing_ = false;
  std::thread thread_;
};

// ---- ours: a Cluster serving `HelloHandle` -----------------------------------

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veyra-rpc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void print(const char* name, std::size_t inFlight, const Figures& f) {
  std::printf("  %-22s %3zu in flight  %10.0f calls/s   p50 %8.1f us   p99 %8.1f us   (%zu calls%s)\n", name,
              inFlight, f.perSecond, f.p50us, f.p99us, f.calls,
              f.errors ? (", " + std::to_string(f.errors) + " FAILED").c_str() : "");
}

}  // namespace

int main() {
  const std::size_t kInFlight[] = {1, 64};
  const FrameSizes frames = helloFrames();

  TempDir tmp;
  // Every fixed path of the store (and the log) stays inside the temporary
  // directory, never the machine's own.
  store::setPathRootForTesting(tmp.path.string());
  if (auto st = logs::openLogFile((tmp.path / "veyra.log").string()); !st) {
    std::fprintf(stderr, "cannot open the log: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string dbPath = (tmp.path / "veyra.db").string();
  std::ofstream(dbPath).close();
  auto db = store::Database::open(dbPath);
  if (!db) {
    std::fprintf(stderr, "cannot open the database: %s\n", db.error().message().c_str());
    return 1;
  }
  if (auto st = (*db)->execScript(util::Context::background(), store::schemaScript()); !st) {
    std::fprintf(stderr, "cannot create the schema: %s\n", st.error().message().c_str());
    return 1;
  }
  store::ConfigRecord<store::cServer> record(store::kServerConfigKey, store::cServer{});
  record.modify([](store::cServer& c) {
    c.ClusterId = 1;
    c.ClusterIP = kLoopback;
    c.Uuid = "uuid-bench";
    c.RegistryServers = {{1, kLoopback}};
  });

  std::printf("cluster RPC on loopback: HelloHandle over one cached client vs a bare Asio echo\n");
  std::printf("frames: request %zu bytes, reply %zu bytes; %lld ms per case after a %lld ms warm-up; %u cores\n",
              frames.request.size(), frames.response.size(),
              static_cast<long long>(std::chrono::milliseconds(kCaseTime).count()),
              static_cast<long long>(std::chrono::milliseconds(kWarmUpTime).count()),
              std::thread::hardware_concurrency());

  cluster::ClusterOptions o;
  o.db = db->get();
  o.server = &record;
  o.listenAddress = kLoopback;
  o.port = 0;  // any free port; the client is told the one the listener got
  cluster::Cluster server(std::move(o));
  // What RunRpcServer does, without blocking this thread.
  server.services().addPostCall(server.replicator().hook());
  if (auto st = server.rpcServer().start(); !st) {
    std::fprintf(stderr, "cannot start the RPC server: %s\n", st.error().message().c_str());
    return 1;
  }
  std::vector<Figures> ours, bare;
  {
    cluster::Runtime clientRuntime(1);
    cluster::ClientCache clients(clientRuntime, server.rpcServer().port());
    auto client = clients.getTransferRpcClient(kLoopback);
    const std::string nil = codec::toMsgpackValue(cluster::NilStruct{});
    cluster::NilStruct reply;
    if (auto st = client->call(cluster::kHelloHandle.name, cluster::NilStruct{}, reply,
                               util::Context::background().withTimeout(2s));
        !st) {
      std::fprintf(stderr, "HelloHandle failed: %s\n", st.error().message().c_str());
      return 1;
    }
    Issue hello = [&client, &nil](std::function<void(bool)> done) {
      client->callAsync(cluster::kHelloHandle.name, nil, std::nullopt,
                        [done = std::move(done)](util::Result<std::string> r) { done(r.has_value()); });
    };

    BareServer echoServer(frames);
    BareClient echoClient(frames, echoServer.port());
    Issue echo = [&echoClient](std::function<void(bool)> done) { echoClient.call(std::move(done)); };

    // Each pair runs back to back so that both see the same load on a
    // shared machine.
    for (std::size_t n : kInFlight) {
      ours.push_back(measure(hello, n));
      bare.push_back(measure(echo, n));
    }
  }
  server.rpcServer().stop();

  for (std::size_t k = 0; k < std::size(kInFlight); ++k) {
    print("HelloHandle", kInFlight[k], ours[k]);
    print("bare echo (limit)", kInFlight[k], bare[k]);
    std::printf("  %-22s %3zu in flight  %9.0f%% of the bare echo's calls/s\n", "ratio ours/bare", kInFlight[k],
                bare[k].perSecond > 0 ? 100.0 * ours[k].perSecond / bare[k].perSecond : 0.0);
  }
  std::printf("targets: >= 50%% of the bare echo at 64 in flight; HelloHandle p99 under 1000 us at 1 in flight\n");

  logs::closeLogFile();
  store::setPathRootForTesting("");
  return 0;
}
