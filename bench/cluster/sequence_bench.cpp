// One order for replicated operations, what it costs: three servers on
// 127.0.0.1-3 (each its own runtime, database, method table and RPC
// server, as three processes would have), every operation numbered by the
// sequencer (server 1). Figures:
//  - latency of one operation started on the sequencer against one
//    started on server 3, which forwards it there first (the extra hop),
//    p50 and p99 over 200 operations each, one at a time;
//  - throughput with three initiators at once (one per server).
// The operation writes one row and its log entry on every server, as a
// real one does. Nothing is asserted; the ratio is forwarded p50 over
// direct p50.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/figures.hpp"
#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "store/database.hpp"
#include "log/logger.hpp"
#include "store/paths.hpp"
#include "store/schema.hpp"
#include "store/server_config.hpp"

namespace {

using namespace veyra;
using bench::percentile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds three complete servers in one process and drives them through their replicators. An
// operation enters by SyncExec on one server and ends in the handler that each server registered
// for it, which inserts a row into that server's own database. After an untimed warm-up, one
// thread measures latency from two of the servers in turn, then one thread per server measures
// throughput. At the end the log number and digest in the servers' config records are compared,
// and a difference makes the exit code 1. All servers must be running before the first operation,
// since each replicator is told that all of them are online.
constexpr int kServers = 3;
constexpr int kLatencyOps = 200;
constexpr int kThroughputOpsPerInitiator = 100;
constexpr int kWarmUpOps = 20;
// Registration and SyncExec both use this constant, so the method name and the argument type
// cannot drift apart.
const cluster::SyncMethod<std::string> kBenchPut{"BenchPut"};

std::string ipOf(int n) { return "127.0.0." + std::to_string(n); }

// Binds a throwaway RPC server to port 0 and reads the port it was given; the server is gone again
// on return. One number serves for all servers because a ClientCache takes a single port, and only
// the address tells the servers apart. Returns 0 if the probe cannot start.
std::uint16_t freePort() {
  cluster::Runtime probe(1);
  store::ConfigRecord<store::cServer> record(store::kServerConfigKey, store::cServer{});
  cluster::Services none;
  cluster::RpcServer s(probe, none, record, "127.0.0.1", 0);
  if (!s.start()) return 0;
  return s.port();
}

struct Server {
  // Sets up the database, identity, replicator and methods first and starts listening last, so an
  // incoming call finds everything in place. A failure ends the process, so no half-built server
  // is left in use.
  Server(const std::filesystem::path& dir, int id, std::uint16_t port)
      : record(store::kServerConfigKey, store::cServer{}), clients(runtime, port) {
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "veyra.db").string();
    std::ofstream(path).close();
    auto opened = store::Database::open(path);
    if (!opened || !(*opened)->execScript(util::Context::background(), store::schemaScript())) {
      std::fprintf(stderr, "cannot make the database of server %d\n", id);
      std::exit(1);
    }
    db = std::move(*opened);
    record.modify([&](store::cServer& c) {
      c.ClusterId = id;
      c.ClusterIP = ipOf(id);
      c.Uuid = "uuid-" + std::to_string(id);
      for (int k = 1; k <= kServers; ++k) c.RegistryServers.push_back({k, ipOf(k)});
    });
    replicator = std::make_unique<cluster::Replicator>(cluster::Replicator::Deps{
        clients, services, *db, record, [] {
          // A fixed answer in place of real status checks: every server is reported online and
          // active, even if it has stopped responding.
          std::vector<cluster::ServerStatus> all;
          for (int k = 1; k <= kServers; ++k) {
            cluster::ServerStatus s;
            s.Online = s.Active = true;
            s.ClusterId = k;
            s.ClusterIP = ipOf(k);
            all.push_back(s);
          }
          return util::Result<std::vector<cluster::ServerStatus>>(all);
        }});
    // A plain pointer copied into the handler. The database is declared before the services, so it
    // is destroyed after them and outlives the handler.
    auto* rows = db.get();
    services.RegisterSyncExecFn(kBenchPut, cluster::Handler<std::string, cluster::NilStruct>(
                                               [rows](const util::Context& ctx, const std::string& name,
                                                      cluster::NilStruct&) {
                                                 auto r = rows->execute(
                                                     ctx, R"(INSERT INTO "web_rule" ("name", "rules") VALUES (?, '[]'))",
                                                     {name});
                                                 // An insert error becomes the method's own status,
                                                 // so the operation does not pass as done.
                                                 return r ? util::ok() : util::Status(util::fail(r.error()));
                                               }));
    services.addPostCall(replicator->hook());
    replicator->registerMethods(services);
    rpc = std::make_unique<cluster::RpcServer>(runtime, services, record, ipOf(id), port);
    if (auto st = rpc->start(); !st) {
      std::fprintf(stderr, "server %d: %s\n", id, st.error().message().c_str());
      std::exit(1);
    }
  }
  // Stops the listener while the database, handlers and replicator still exist; the members are
  // destroyed only after this body.
  ~Server() { rpc->stop(); }

  // The order of the members matters: they are built from the top and destroyed from the bottom.
  // The clients are built on the runtime, so it has to come first, and the RPC server goes before
  // everything it uses.
  cluster::Runtime runtime{4};
  std::unique_ptr<store::Database> db;
  store::ConfigRecord<store::cServer> record;
  cluster::Services services;
  cluster::ClientCache clients;
  std::unique_ptr<cluster::Replicator> replicator;
  std::unique_ptr<cluster::RpcServer> rpc;
};

struct Latency {
  double p50ms = 0, p99ms = 0;
  int failed = 0;
};

// Gives each operation its own row name. It is a plain int because only the main thread calls put;
// the throughput threads make their own names.
int counter = 0;
bool put(Server& via) { return static_cast<bool>(via.replicator->SyncExec(kBenchPut, "op-" + std::to_string(++counter))); }

// The two initiators take turns, so that disk and cache noise falls on
// both alike.
std::pair<Latency, Latency> latencies(Server& direct, Server& forwarding) {
  std::vector<double> ms[2];
  std::pair<Latency, Latency> out;
  // Pointers into the returned pair, so that index 0 is the direct server and index 1 the
  // forwarding one, as in the other two arrays.
  Latency* l[2] = {&out.first, &out.second};
  Server* via[2] = {&direct, &forwarding};
  // Even turns go to the direct server and odd ones to the forwarding one: 400 turns, 200 samples
  // each. A failed operation still adds its time.
  for (int k = 0; k < 2 * kLatencyOps; ++k) {
    auto start = Clock::now();
    if (!put(*via[k % 2])) ++l[k % 2]->failed;
    ms[k % 2].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < 2; ++i) {
    l[i]->p50ms = percentile(ms[i], 50);
    l[i]->p99ms = percentile(ms[i], 99);
  }
  return out;
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veyra-seq-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp = pattern;
  // Must come before the log and the servers are opened, so that the store's fixed paths already
  // point into the temporary directory.
  store::setPathRootForTesting(tmp.string());
  if (auto st = logs::openLogFile((tmp / "veyra.log").string()); !st) {
    std::fprintf(stderr, "cannot open the log: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::uint16_t port = freePort();
  int exitCode = 0;
  {
    // Lives in an inner block so that the servers are shut down before the log is closed and their
    // directory removed.
    std::vector<std::unique_ptr<Server>> servers;
    // Position k holds the server with id k + 1, so servers[0] is the sequencer.
    for (int k = 1; k <= kServers; ++k) servers.push_back(std::make_unique<Server>(tmp / std::to_string(k), k, port));
    // Takes the servers in turn, so 20 operations fall 7, 7 and 6. Their results are ignored.
    for (int k = 0; k < kWarmUpOps; ++k) put(*servers[k % kServers]);

    std::printf("replicated operations through the sequencer: %d servers on loopback, %u cores\n", kServers,
                std::thread::hardware_concurrency());
    // Index 2 is the third server, so kServers cannot go below 3.
    auto [direct, forwarded] = latencies(*servers[0], *servers[2]);
    std::printf("  started on the sequencer      p50 %7.2f ms   p99 %7.2f ms   (%d ops, %d failed)\n", direct.p50ms,
                direct.p99ms, kLatencyOps, direct.failed);
    std::printf("  started on another server     p50 %7.2f ms   p99 %7.2f ms   (%d ops, %d failed)\n",
                forwarded.p50ms, forwarded.p99ms, kLatencyOps, forwarded.failed);
    std::printf("  extra hop: forwarded / direct p50 = %.2f\n",
                direct.p50ms > 0 ? forwarded.p50ms / direct.p50ms : 0.0);

    std::vector<std::thread> initiators;
    // Each thread writes only its own element, and the sum is taken after the join, so no lock is
    // needed.
    std::vector<int> failed(kServers, 0);
    auto start = Clock::now();
    for (int k = 0; k < kServers; ++k) {
      initiators.emplace_back([&, k] {
        for (int n = 0; n < kThroughputOpsPerInitiator; ++n) {
          // The thread number in the name keeps rows apart: t0-5 and t2-5 come from different
          // initiators.
          if (!servers[k]->replicator->SyncExec(kBenchPut, "t" + std::to_string(k) + "-" + std::to_string(n))) {
            ++failed[k];
          }
        }
      });
    }
    for (auto& t : initiators) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int failures = 0;
    for (int f : failed) failures += f;
    const int total = kServers * kThroughputOpsPerInitiator;
    // The rate counts failed operations too: 300 operations in 1.5 s print as 200 ops/s, whatever
    // the failures beside them.
    std::printf("  three initiators at once      %7.0f ops/s   (%d ops in %.2f s, %d failed)\n", total / seconds,
                total, seconds, failures);
    // The first server's record is the yardstick. Both number and digest must match, because logs
    // of equal length could still differ in content.
    const auto last = servers[0]->record.snapshot();
    bool same = true;
    for (const auto& s : servers) {
      auto r = s->record.snapshot();
      same = same && r.ConfigLogNum == last.ConfigLogNum && r.ConfigLogDigest == last.ConfigLogDigest;
    }
    std::printf("  every log at entry %lld with one digest: %s\n", static_cast<long long>(last.ConfigLogNum),
                same ? "yes" : "NO");
    // Only diverging logs change the exit code; failed operations are just printed.
    if (!same) exitCode = 1;
  }
  logs::closeLogFile();
  store::setPathRootForTesting("");
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so a failed clean-up leaves the
  // exit code as it is.
  std::filesystem::remove_all(tmp, ec);
  return exitCode;
}
