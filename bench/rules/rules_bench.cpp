// The rule apply at installation size on the real packet filter (in a
// network namespace of its own): 200 rules over 2,000 users and 500 assets,
// applied the batched way (a set restore, one chain restore, a swap), against
// the one-program-per-entry way measured on a slice of the rules and scaled
// by the number of programs it starts. Then p50/p99 of GET /rule/list and
// GET /dashboard/list at that size in process, beside a trivial route.
// Prints figures; nothing is asserted.
//
// usage: veyra-rules-bench [ROUNDS]   (root; skips with status 77 otherwise)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/admin_routes.hpp"
#include "common/figures.hpp"
#include "firewall/firewall.hpp"
#include "firewall/rule_install.hpp"
#include "ops/access_rules.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "support/netns.hpp"
#include "web/handlers/dashboard.hpp"
#include "web/handlers/rules.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"

namespace {

using namespace veyra;
using bench::ms;
using bench::percentile;
using bench::id32;
using bench::timeRounds;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 2000;
constexpr int kUserGroups = 20;  // 4 top groups, 4 children each
constexpr int kAssets = 500;
constexpr int kAssetGroups = 25;
constexpr int kRules = 200;
constexpr int kSliceRules = 10;  // of the per-entry way

// Builds the whole data set as one script in a single transaction. Ids and addresses are computed
// from the loop counters, so every run seeds the same rows and main can work out a user's address
// again.
std::string seedSql() {
  std::string sql = "BEGIN;\n";
  auto group = [](int g) { return id32('g', g); };
  for (int g = 0; g < kUserGroups; ++g) {
    bool top = g < 4;
    // Groups 0 to 3 are the top ones; a later group g hangs under g % 4, so group 4 is a child of
    // 0 and group 19 a child of 3.
    std::string level = top ? "0" : "0," + group(g % 4);
    sql += "INSERT INTO user_group VALUES ('" + group(g) + "', 'ug" + std::to_string(g) + "', '" + level + "', '" +
           (top ? "0" : group(g % 4)) + "');\n";
  }
  for (int u = 0; u < kUsers; ++u) {
    sql += "INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin) VALUES ('" + id32('u', u) +
           "', 'user" + std::to_string(u) + "', 'x', 'U" + std::to_string(u) + "', '100.100." +
           std::to_string(10 + u / 250) + "." + std::to_string(1 + u % 250) + "/32', 0);\n";
    // Users join child groups only, 2000 / 16 = 125 in each. A top group therefore reaches its 500
    // users only through recursion.
    sql += "INSERT INTO group_user (gid, uid) VALUES ('" + group(4 + u % 16) + "', '" + id32('u', u) + "');\n";
  }
  for (int g = 0; g < kAssetGroups; ++g) {
    sql += "INSERT INTO asset_group VALUES ('" + id32('h', g) + "', 'ag" + std::to_string(g) + "', '0', '0');\n";
  }
  for (int a = 0; a < kAssets; ++a) {
    sql += "INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id) VALUES ('" +
           id32('a', a) + "', 'asset" + std::to_string(a) + "', '10.50." + std::to_string(a / 250) + "." +
           std::to_string(1 + a % 250) + "', '" + (a % 5 == 0 ? "udp" : "ssh") + "', " + std::to_string(22 + a % 3) +
           ", 0, '', 0);\n";
    // Spreads the assets evenly, 500 / 25 = 20 to a group.
    sql += "INSERT INTO group_asset (gid, aid) VALUES ('" + id32('h', a % kAssetGroups) + "', '" + id32('a', a) + "');\n";
    for (int k = 0; k < 2; ++k) {
      // Account ids run without gaps from 1 to 1000: asset 0 has 1 and 2, asset 499 has 999 and
      // 1000. The rules below pick their account by number and rely on this.
      sql += "INSERT INTO account (id, asset_id, username, password) VALUES (" + std::to_string(1 + 2 * a + k) + ", '" +
             id32('a', a) + "', 'acc', 'x');\n";
    }
  }
  for (int r = 0; r < kRules; ++r) {
    std::string users = "[\"" + group(r % 4) + "\"]";  // a top group: its four children through recursion
    std::string assets = "[\"" + id32('h', r % kAssetGroups) + "\"]";
    // Steps through the account ids by 7 and wraps at 1000: rule index 0 takes account 1, index
    // 199 takes 1 + 1393 % 1000 = 394.
    std::string accounts = "[\"" + std::to_string(1 + (r * 7) % (2 * kAssets)) + "\"]";
    sql += "INSERT INTO rule (id, user_group_id, user_recur, user_id, asset_group_id, asset_recur, asset_id, account_id, "
           "enable) VALUES (" + std::to_string(r + 1) + ", '" + users + "', 1, '[]', '" + assets + "', 0, '[]', '" +
           accounts + "', 1);\n";
  }
  return sql + "COMMIT;\n";
}

// Runs one program, drops its output and keeps only the error.
util::Status run(const std::vector<std::string>& argv) {
  auto out = util::runChecked(util::systemProcessRunner(), argv);
  if (!out) return util::fail(out.error());
  return util::ok();
}

// The way that starts one program per set, entry and chain command, on the
// first `count` compiled rules; returns the programs it started.
long perEntryWay(const std::vector<firewall::CompiledRule>& rules, std::size_t count) {
  long programs = 0;
  // Counts a program even when it fails, and a failure is printed without ending the slice, so the
  // count stays equal to what programsOf works out.
  auto step = [&](const std::vector<std::string>& argv) {
    ++programs;
    if (auto st = run(argv); !st) std::fprintf(stderr, "per-entry step failed: %s\n", st.error().message().c_str());
  };
  // Empties the chain of what the batched applies left there. This is the one program that does
  // not depend on the number of rules.
  step({"iptables", "-t", "filter", "-F", firewall::kRuleChain});
  for (std::size_t i = 0; i < count; ++i) {
    const auto& r = rules[i];
    std::vector<std::string> destinations;
    for (const auto& d : r.Destinations) destinations.push_back(firewall::destinationMember(d).value_or(d));
    // The member lists are held by pointer, so destinations has to stay alive and unchanged until
    // the loop below is done.
    const std::tuple<std::string, const char*, const std::vector<std::string>*> sets[] = {
        {firewall::ruleSrcSetName(r.Id), "hash:ip", &r.Sources},
        {firewall::ruleDstSetName(r.Id), "hash:ip,port", &destinations}};
    for (const auto& [name, type, members] : sets) {
      // With -exist a set that is already there is no error, but it keeps its members; the flush
      // that follows is what empties it.
      step({"ipset", "create", name, type, "timeout", "0", "-exist"});
      step({"ipset", "flush", name});
      for (const auto& m : *members) step({"ipset", "add", name, m, "-exist"});
    }
    // These three only read, yet each is a program start and belongs to the cost of a rule. With
    // the append below they make four per rule.
    step({"iptables", "--version"});
    step({"iptables", "-t", "filter", "-S", firewall::kRuleChain, "1"});
    step({"iptables", "-t", "filter", "-S"});
    auto words = firewall::ruleEntryText(r.Id);
    std::vector<std::string> argv{"iptables", "-t", "filter", "-A", firewall::kRuleChain};
    // Cuts the entry text at single spaces into separate arguments, as no shell does it here. For
    // "-m set", s = 0 and e = 2 give "-m", then s = 3 finds no space and e becomes 6, giving
    // "set"; s = 7 ends the loop.
    for (std::size_t s = 0, e; s < words.size(); s = e + 1) {
      e = words.find(' ', s);
      if (e == std::string::npos) e = words.size();
      argv.push_back(words.substr(s, e - s));
    }
    step(argv);
  }
  return programs;
}

// Foretells perEntryWay's count without running it: one flush, then for each rule a create and a
// flush for two sets, one add per member, and four iptables calls. A rule with 3 sources and 2
// destinations adds 4 + 3 + 2 + 4 = 13. A step added there must be added here, or the scaled time
// is off.
long programsOf(const std::vector<firewall::CompiledRule>& rules, std::size_t count) {
  long n = 1;
  for (std::size_t i = 0; i < count; ++i) n += 4 + rules[i].Sources.size() + rules[i].Destinations.size() + 4;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Sets only how often each listing is requested; the number of applies is fixed at three.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  // Has to come before the first ipset or iptables call, since those change whatever namespace the
  // process is in. An empty answer means the benchmark can go on.
  auto skip = test_support::enterOwnNetworkNamespace({{"iptables", "--version"}, {"ipset", "--version"}});
  if (!skip.empty()) return test_support::skipAll(skip);

  std::string dir = (std::filesystem::temp_directory_path() / "veyra-rules-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so dir holds the real name from here on.
  if (!mkdtemp(dir.data())) return 1;
  auto path = dir + "/bench.db";
  std::ofstream(path).flush();
  auto bg = util::Context::background();
  int status = 0;
  {
    auto opened = store::Database::open(path);
    if (!opened || !(*opened)->execScript(bg, store::schemaScript()) || !(*opened)->execScript(bg, seedSql())) {
      std::fprintf(stderr, "cannot prepare the database\n");
      return 1;
    }
    auto& db = **opened;
    // What the service start leaves: the black list set the chain's base
    // rule refers to, and the chain.
    (void)run({"ipset", "create", firewall::kBlackIPSet, "hash:ip", "timeout", "0", "-exist"});
    (void)run({"iptables", "-N", firewall::kRuleChain});

    ops::ApplyPending flag;
    ops::RuleOpsDeps deps{db, flag, firewall::Host{}};
    std::vector<double> applies;
    for (int k = 0; k < 3; ++k) {
      auto t0 = Clock::now();
      auto st = ops::RuleApplyExec(deps, bg);
      // Recorded before the result is looked at, so applies has three entries for the report,
      // which indexes 0 to 2. A failed apply sets the exit status but does not stop the run.
      applies.push_back(ms(Clock::now() - t0));
      if (!st) {
        std::fprintf(stderr, "apply failed: %s\n", st.error().message().c_str());
        status = 1;
      }
    }

    // The compiled rules, for the per-entry way and the entry count.
    auto compileStart = Clock::now();
    auto rules = ops::ListRules(db, bg);
    auto tables = ops::loadRuleTables(db, bg);
    std::vector<firewall::CompiledRule> compiled;
    long entries = 0;
    for (const auto& r : *rules) {
      // Compiles the same rules again outside the apply. This gives perEntryWay its input, and its
      // time stands in the report for the apply's own reading and compiling share.
      compiled.push_back({r.Id, ops::ruleSources(*tables, r), ops::ruleDestinations(*tables, r, ops::systemResolve4)});
      entries += static_cast<long>(compiled.back().Sources.size() + compiled.back().Destinations.size());
    }
    double compileMs = ms(Clock::now() - compileStart);
    auto t0 = Clock::now();
    // Runs after the timed applies because it flushes the chain they filled.
    long slicePrograms = perEntryWay(compiled, kSliceRules);
    double sliceMs = ms(Clock::now() - t0);
    // Scales by programs rather than by rules, as rules can differ in size: 100 programs in 200
    // ms, with 2000 needed in all, gives 4000 ms. The cast keeps the division from being done in
    // whole numbers.
    double scaledMs = sliceMs * static_cast<double>(programsOf(compiled, compiled.size())) / slicePrograms;
    double batched = percentile(applies, 50);
    std::printf("rule apply, %d rules over %d users and %d assets (%ld set entries):\n", kRules, kUsers, kAssets,
                entries);
    std::printf("  batched (restore, swap, one chain restore): %.0f ms median of 3 (%.0f / %.0f / %.0f), 4 programs\n",
                batched, applies[0], applies[1], applies[2]);
    std::printf("    of which reading and compiling the rules: %.0f ms\n", compileMs);
    std::printf("  one program per entry: %.0f ms for %d rules (%ld programs), scaled to all %d rules: %.0f ms "
                "(%ld programs)\n",
                sliceMs, kSliceRules, slicePrograms, kRules, scaledMs, programsOf(compiled, compiled.size()));
    // The ratio sets an extrapolated time against a measured one; the target is judged on the
    // batched median alone.
    std::printf("  ratio: %.0fx faster; target under 2000 ms: %s\n", scaledMs / batched,
                batched < 2000 ? "met" : "NOT met");

    // The listings in process (router, middleware, envelope, JSON text).
    bench::AdminRoutes admin;
    web::ServerRoutes& routes = admin.routes;
    web::handlers::RulesDeps rd;
    rd.db = &db;
    // Stubbed so that GET /rule/apply costs only the way through the router and back, the floor to
    // compare the listings with.
    rd.ops.apply = [](const util::Context&) { return util::ok(); };
    // A fixed answer keeps the packet filter out of the timing of the rule list.
    rd.firewallLists = []() -> util::Result<web::handlers::FirewallLists> {
      return web::handlers::FirewallLists{"router", {}, {"22"}, {}};
    };
    rd.applyPending = [] { return false; };
    rd.pages = web::templateTree();
    web::handlers::registerRuleRoutes(routes.Admin, std::move(rd));
    std::vector<cluster::ServerStatus> servers(3);
    for (int s = 0; s < 3; ++s) {
      servers[s].Online = true;
      servers[s].ClusterId = s + 1;
      // Deals the users out in turn: server 0 gets users 0, 3, 6 and so on. The three hold 667,
      // 667 and 666 peers, so all 2000 users are online.
      for (int u = s; u < kUsers; u += 3) {
        servers[s].OnlinePeers.push_back(
            {"key", "100.100." + std::to_string(10 + u / 250) + "." + std::to_string(1 + u % 250) + "/32"});
      }
    }
    web::handlers::DashboardDeps dd;
    dd.db = &db;
    // Captures servers by reference, so the vector must outlive the requests timed below.
    dd.onlineServers = [&]() -> util::Result<std::vector<cluster::ServerStatus>> { return servers; };
    dd.registryServers = [] { return std::vector<cluster::RegistryServerInfo>{{1, "a"}, {2, "b"}, {3, "c"}}; };
    dd.securityCodes = [] { return web::handlers::SecurityCodes{"k", "s"}; };
    dd.applyPending = [] { return false; };
    dd.pages = web::templateTree();
    web::handlers::registerDashboardRoutes(routes.Admin, std::move(dd));

    for (const char* target : {"/rule/apply", "/rule/list", "/dashboard/list"}) {
      web::Request request;
      request.method = "GET";
      request.target = target;
      request.remoteIp = bench::kBenchAdmin;
      std::size_t bytes = 0;
      // Calls the router directly, with no socket in between. bytes is overwritten each round, so
      // the size printed is that of the last reply.
      auto times = timeRounds(rounds, [&] { bytes = web::serve(routes.user, {}, request).body.size(); });
      std::printf("  GET %s%s: p50 %.2f ms, p99 %.2f ms (%zu bytes)\n", target,
                  std::string(target) == "/rule/apply" ? " (trivial, apply stubbed)" : "", percentile(times, 50),
                  percentile(times, 99), bytes);
    }
  }
  // The block above has ended, so the routes and the database are gone before their directory is
  // deleted.
  std::filesystem::remove_all(dir);
  return status;
}
