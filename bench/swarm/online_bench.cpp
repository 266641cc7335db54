// What the listings of who is online cost as the number of online clients
// grows, in process: GET /dashboard/list through the router (servers with
// their online lists, the row counts, the online nodes), GetOnlineNodes
// and GetNumbers alone, a copy of the online-server cache with and without
// the peer lists (a reconciliation pass takes the first, a login the
// second), and the waiting list's add and lookup with that many keys held.
// Server 1 holds every client, as in the swarm lab. Prints a table with
// the growth factor per tenfold of clients; nothing is asserted.
//
// usage: veyra-online-bench [COUNTS...]   (100 1000 5000)
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/membership.hpp"
#include "common/admin_routes.hpp"
#include "common/figures.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "util/context.hpp"
#include "web/handlers/dashboard.hpp"
#include "web/middleware.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web/request_log.hpp"

namespace {

using namespace veyra;
using bench::percentile;
using bench::timeRounds;

std::string tunnelAddress(int i) {
  return "100.100." + std::to_string(60 + i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
}

// A 44-character Base64 text, distinct per client.
std::string clientKey(int i) {
  std::string key = std::to_string(i);
  return std::string(43 - key.size(), 'k') + key + "=";
}

std::string seedSql(int clients) {
  std::string sql = "BEGIN;\n";
  for (int u = 0; u < clients; ++u) {
    sql += "INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin) VALUES ('" +
           bench::id32('u', u) + "', 'user" + std::to_string(u) + "', 'x', 'U" + std::to_string(u) + "', '" +
           tunnelAddress(u) + "', 0);\n";
  }
  for (int a = 0; a < 50; ++a) {
    sql += "INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id) VALUES ('" +
           bench::id32('a', a) + "', 'asset" + std::to_string(a) + "', '10.50.0." + std::to_string(a + 1) +
           "', 'ssh', 22, 1, '100.100.200." + std::to_string(a + 1) + "/32', 0);\n";
  }
  return sql + "COMMIT;\n";
}

struct Row {
  const char* key;
  const char* label;
};
const Row kRows[] = {
    {"dash50", "GET /dashboard/list p50 ms"},     {"dash99", "GET /dashboard/list p99 ms"},
    {"dashkb", "GET /dashboard/list KiB"},        {"nodes50", "GetOnlineNodes p50 ms"},
    {"numbers50", "GetNumbers p50 ms"},           {"cachepeers50", "online cache copy with peers p50 ms"},
    {"cache50", "online cache copy, servers only p50 ms"}, {"waitadd", "waiting list add, us per key"},
    {"waithas", "waiting list lookup, us per key"},
};

using Figures = std::map<std::string, double>;

// One size: a fresh database in `dir`, the figures of every row.
bool measure(int clients, const std::filesystem::path& dir, Figures& out) {
  const auto bg = util::Context::background();
  const auto path = dir / ("online-" + std::to_string(clients) + ".db");
  std::ofstream(path).flush();  // the store opens existing files only
  auto opened = store::Database::open(path.string());
  if (!opened) {
    std::fprintf(stderr, "online bench: %s: %s\n", path.c_str(), opened.error().message().c_str());
    return false;
  }
  for (const auto& script : {std::string(store::schemaScript()), seedSql(clients)}) {
    if (auto st = (*opened)->execScript(bg, script); !st) {
      std::fprintf(stderr, "online bench: seeding %s: %s\n", path.c_str(), st.error().message().c_str());
      return false;
    }
  }
  store::Database& db = **opened;
  const int rounds = clients >= 5000 ? 30 : 100;

  std::vector<cluster::ServerStatus> servers(3);
  for (int s = 0; s < 3; ++s) {
    servers[s].Online = true;
    servers[s].ClusterId = s + 1;
    servers[s].Uuid = "uuid-" + std::to_string(s + 1);
  }
  for (int u = 0; u < clients; ++u) servers[0].OnlinePeers.push_back({clientKey(u), tunnelAddress(u)});
  cluster::OnlineCache cache;
  for (const auto& s : servers) cache.put(s);

  bench::AdminRoutes admin;
  web::ServerRoutes& routes = admin.routes;
  web::handlers::DashboardDeps dd;
  dd.db = &db;
  dd.onlineServers = [&]() -> util::Result<std::vector<cluster::ServerStatus>> { return cache.list(); };
  dd.registryServers = [] { return std::vector<cluster::RegistryServerInfo>{{1, "a"}, {2, "b"}, {3, "c"}}; };
  dd.securityCodes = [] { return web::handlers::SecurityCodes{"k", "s"}; };
  dd.applyPending = [] { return false; };
  dd.pages = web::templateTree();
  web::handlers::registerDashboardRoutes(routes.Admin, std::move(dd));

  web::Request request;
  request.method = "GET";
  request.target = "/dashboard/list";
  request.remoteIp = bench::kBenchAdmin;
  std::size_t bytes = 0;
  auto dash = timeRounds(rounds, [&] { bytes = web::serve(routes.user, {}, request).body.size(); });
  out["dash50"] = percentile(dash, 50);
  out["dash99"] = percentile(dash, 99);
  out["dashkb"] = static_cast<double>(bytes) / 1024;
  out["nodes50"] = percentile(timeRounds(rounds, [&] { (void)web::handlers::GetOnlineNodes(db, bg, servers); }), 50);
  out["numbers50"] = percentile(timeRounds(rounds, [&] { (void)web::handlers::GetNumbers(db, bg); }), 50);
  out["cachepeers50"] = percentile(timeRounds(rounds, [&] { (void)cache.list(); }), 50);
  out["cache50"] =
      percentile(timeRounds(rounds, [&] { (void)cache.list(std::nullopt, /*withPeers=*/false); }), 50);

  // Every client logged in within the last 15 s, then bursts of 1,000 more
  // (the median of five).
  cluster::WaitingList waiting;
  for (int u = 0; u < clients; ++u) waiting.add(clientKey(u));
  constexpr int kBurst = 1000;
  int added = clients;
  auto ms = timeRounds(5, [&] {
    for (int k = 0; k < kBurst; ++k) waiting.add(clientKey(added++));
  });
  out["waitadd"] = percentile(ms, 50) * 1000 / kBurst;
  int probe = 0;
  ms = timeRounds(5, [&] {
    for (int k = 0; k < kBurst; ++k) (void)waiting.contains(clientKey(probe++ * 7 % added));
  });
  out["waithas"] = percentile(ms, 50) * 1000 / kBurst;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000, 5000};
  const auto dir = std::filesystem::temp_directory_path() / ("veyra-online-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  web::requestLogSinks().set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  std::map<int, Figures> figures;
  int status = 0;
  for (int n : counts) {
    if (n <= 0 || !measure(n, dir, figures[n])) status = 1;
  }
  std::filesystem::remove_all(dir);
  if (status != 0) return status;

  std::printf("online bench: listings of who is online, in process (all clients at server 1 of three)\n");
  std::printf("  %-40s", "online clients");
  for (int n : counts) std::printf(" %10d", n);
  std::printf(" %14s\n", "x per tenfold");
  const int first = counts.front(), last = counts.back();
  for (const auto& row : kRows) {
    std::printf("  %-40s", row.label);
    for (int n : counts) std::printf(" %10.3f", figures[n][row.key]);
    const double a = figures[first][row.key], b = figures[last][row.key];
    if (a > 0 && b > 0 && last > first) {
      std::printf(" %14.2f\n", std::exp(std::log(b / a) / std::log10(static_cast<double>(last) / first)));
    } else {
      std::printf(" %14s\n", "-");
    }
  }
  return 0;
}
