// The client listings at installation size, in process (router,
// middleware, envelope, JSON text): p50/p99 of GET /c/assetGroup and
// GET /c/accounts for a user under 50 of 200 rules, with 2,000 users, 500
// assets (two accounts each) and 100 asset groups three levels deep,
// beside a trivial route on the same server. Prints figures; nothing is
// asserted.
//
// usage: veyra-access-bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/figures.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "web/handlers/client_access.hpp"
#include "web/servers.hpp"

namespace {

using namespace veyra;
using bench::ms;
using bench::percentile;
using bench::id32;
using bench::timeRounds;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 2000;
constexpr int kUserGroups = 20;
constexpr int kAssets = 500;
constexpr int kAssetGroups = 100;  // 10 top groups, 3 children each, 2 grandchildren each child
constexpr int kRules = 200;
constexpr int kApplying = 50;  // rules naming the measured user's group
constexpr double kTargetMs = 20;

// Asset group g's parent and level: groups 0-9 top, 10-39 children, 40-99
// grandchildren.
std::pair<std::string, std::string> parentAndLevel(int g) {
  if (g < 10) return {"0", "0"};
  if (g < 40) return {id32('a', (g - 10) / 3), "0," + id32('a', (g - 10) / 3)};
  int child = 10 + (g - 40) / 2;
  auto [_, childLevel] = parentAndLevel(child);
  return {id32('a', child), childLevel + "," + id32('a', child)};
}

std::string seedSql() {
  std::string sql = "BEGIN;\n";
  for (int g = 0; g < kUserGroups; ++g) {
    sql += "INSERT INTO user_group VALUES ('" + id32('g', g) + "', 'ug" + std::to_string(g) + "', '0', '0');\n";
  }
  for (int u = 0; u < kUsers; ++u) {
    sql += "INSERT INTO user (id, username, password, tunnel_address) VALUES ('" + id32('u', u) + "', 'user" +
           std::to_string(u) + "', 'x', '100.100." + std::to_string(10 + u / 250) + "." + std::to_string(1 + u % 250) +
           "/32');\n";
    sql += "INSERT INTO group_user (gid, uid) VALUES ('" + id32('g', u % kUserGroups) + "', '" + id32('u', u) + "');\n";
  }
  for (int g = 0; g < kAssetGroups; ++g) {
    auto [parent, level] = parentAndLevel(g);
    sql += "INSERT INTO asset_group VALUES ('" + id32('a', g) + "', 'ag" + std::to_string(g) + "', '" + level + "', '" +
           parent + "');\n";
  }
  for (int a = 0; a < kAssets; ++a) {
    const std::string id = id32('s', a);
    sql += "INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id) VALUES ('" + id +
           "', 'asset" + std::to_string(a) + "', '10.20." + std::to_string(a / 250) + "." + std::to_string(1 + a % 250) +
           "', 'ssh', 22, 0, '', 0);\n";
    sql += "INSERT INTO group_asset (gid, aid) VALUES ('" + id32('a', a % kAssetGroups) + "', '" + id + "');\n";
    for (int k = 0; k < 2; ++k) {
      sql += "INSERT INTO account (asset_id, username, password) VALUES ('" + id + "', 'acc" + std::to_string(k) +
             "', '00');\n";
    }
  }
  // Rules 0-49 name user group 0 (the measured user's) with one asset group
  // each, some recursive, some an asset or an account; the rest name other
  // user groups.
  for (int r = 0; r < kRules; ++r) {
    const std::string ug = id32('g', r < kApplying ? 0 : 1 + r % (kUserGroups - 1));
    std::string assetGroups = "[]", assets = "[]", accounts = "[]";
    switch (r % 4) {
      case 0: assets = "[\"" + id32('s', r * 7 % kAssets) + "\"]"; break;
      case 1: accounts = "[\"" + std::to_string(1 + r * 13 % (kAssets * 2)) + "\"]"; break;
      default: assetGroups = "[\"" + id32('a', r % kAssetGroups) + "\"]"; break;
    }
    sql += "INSERT INTO rule (user_group_id, user_recur, user_id, asset_group_id, asset_recur, asset_id, account_id, "
           "enable) VALUES ('[\"" + ug + "\"]', 0, '[]', '" + assetGroups + "', " + std::to_string(r % 3 == 0) + ", '" +
           assets + "', '" + accounts + "', 1);\n";
  }
  return sql + "COMMIT;\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  auto dir = std::filesystem::temp_directory_path() / ("veyra-access-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "bench.db").string();
  std::ofstream(path).flush();
  int status = 0;
  {
    auto opened = store::Database::open(path);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    auto& db = **opened;
    const auto ctx = util::Context::background();
    if (auto st = db.execScript(ctx, store::schemaScript()); !st) return 1;
    if (auto st = db.execScript(ctx, seedSql()); !st) {
      std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
      return 1;
    }
    web::WebOptions options;
    options.addresses.tunnelAddress = "100.100.100.1";
    web::ServerRoutes routes(options);
    web::handlers::registerClientAccessRoutes(routes, db);

    std::printf("client access listings: %d users, %d assets, %d asset groups, %d rules (%d applying), %d rounds\n",
                kUsers, kAssets, kAssetGroups, kRules, kApplying, rounds);
    double worst = 0;
    // user0 is in user group 0; /c/account with neither key is refused at
    // once: the trivial route of the same server.
    for (const std::string& target : std::vector<std::string>{"/c/account", "/c/assetGroup", "/c/accounts?groupId=" + id32('a', 2)}) {
      web::Request request;
      request.method = "GET";
      request.target = target;
      request.remoteIp = "100.100.10.1";
      std::size_t bytes = 0;
      auto times = timeRounds(rounds, [&] { bytes = web::serve(routes.user, {}, request).body.size(); });
      double p99 = percentile(times, 99);
      if (target != "/c/account") worst = std::max(worst, p99);
      std::printf("  GET %s%s: p50 %.2f ms, p99 %.2f ms (%zu bytes)\n", target.c_str(),
                  target == "/c/account" ? " (trivial, refused)" : "", percentile(times, 50), p99, bytes);
    }
    std::printf("  target p99 under %.0f ms: %s\n", kTargetMs, worst < kTargetMs ? "met" : "NOT met");
  }
  std::filesystem::remove_all(dir);
  return status;
}
