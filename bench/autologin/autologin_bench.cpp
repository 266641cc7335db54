// Auto-logins per second and p50/p99 end to end (request to landing page)
// through the proxy server's /veyra-auto-login, at 1 and 8 concurrent
// users, beside the same login run directly in the browser by our DevTools
// client (no server in front) and by playwright-core (what browser
// automation of one's own would take for the same form). Chromium and the
// test asset run on loopback, started and ended here by pid; without
// Chromium it says so and prints nothing else.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "chromium_lab.hpp"
#include "codec/crypto.hpp"
#include "common/figures.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "web/handlers/auto_login.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"

namespace {

using namespace veyra;
using namespace std::chrono_literals;
// Times one form login along three paths that share a single Chromium: an HTTP request to the
// proxy server, a direct browser::runLogin call, and a node child process. The main function first
// starts the browser and the asset, then seeds a database with one user, one asset and one account
// per concurrent user, and brings the server up on its own thread. The first two paths are
// callables that measure runs on several threads, while the third gets its figures from the
// child's output. The server is stopped and its thread joined before the objects it points to go
// away.
const util::Context bg = util::Context::background();
// Both the number of seeded accounts and the higher concurrency level. Thread u logs in with
// account 100 + u, so measure must not be given more users than this.
constexpr int kUsers = 8;
constexpr const char* kNode = "/usr/bin/node";
// Stored in the web_rule row for the server's path. The direct path in main spells out the same
// four steps, and the two must stay alike for the ratio to mean anything.
constexpr const char* kRecipe =
    R"([{"action":"WaitVisibleByID","key":"user"},)"
    R"({"action":"SetValueByID","key":"user","value":"{{username}}"},)"
    R"({"action":"SetValueByID","key":"pass","value":"{{password}}"},)"
    R"({"action":"ClickByID","key":"go"}])";

// Times are in milliseconds. A negative failed count means that there are no figures at all, not
// that logins failed.
struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
  int failed = 0;
};

// `users` threads each running `once(user)` `rounds` times.
template <class Once>
Figures measure(int users, int rounds, Once once) {
  std::mutex mu;
  std::vector<double> times;
  int failed = 0;
  // Taken before the threads are created, so their start-up counts in the rate but not in the
  // single login times.
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int u = 0; u < users; ++u) {
    // The user number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, u] {
      for (int k = 0; k < rounds; ++k) {
        auto t = std::chrono::steady_clock::now();
        bool ok = once(u);
        double took = bench::ms(std::chrono::steady_clock::now() - t);
        // The lock comes after the time is taken, so waiting for another thread does not lengthen
        // a sample.
        std::lock_guard lock(mu);
        times.push_back(took);
        // A failed login keeps its sample, so it counts in the rate and the percentiles too.
        if (!ok) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  // With the threads joined, the results are read without the lock. For example, 8 users with 3
  // rounds give 24 samples, and 24 in 6 seconds is 4 logins/s.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return {static_cast<double>(times.size()) / wall, bench::percentile(times, 50), bench::percentile(times, 99), failed};
}

// The same login done by playwright-core (bench/autologin/playwright_login.js)
// over the benchmark's Chromium; zeros with `failed` = -1 when node or the
// package is missing or the script printed no figures.
Figures playwrightLogins(const std::string& devtools, const std::string& loginUrl, int users, int rounds) {
  Figures f;
  // Set first, so that each early return below reports a skipped run.
  f.failed = -1;
  if (access(kNode, X_OK) != 0 || !std::filesystem::exists(std::string(NODE_MODULES) + "/playwright-core")) return f;
  // Node also searches NODE_PATH for packages, so the script can load playwright-core from a
  // directory that is not above its own.
  setenv("NODE_PATH", NODE_MODULES, 1);
  testsupport::Child node;
  std::string line;
  if (!node.start({kNode, PLAYWRIGHT_LOGIN_SCRIPT, devtools, loginUrl, std::to_string(users), std::to_string(rounds)},
                  &line)) {
    return f;
  }
  // The line must hold the rate, p50, p99 and failures in that order. A partial match may have
  // filled some fields, so the count goes back to -1.
  if (std::sscanf(line.c_str(), "%lf %lf %lf %d", &f.perSecond, &f.p50, &f.p99, &f.failed) != 4) f.failed = -1;
  return f;
}

}  // namespace

int main() {
  // A missing browser is a skip and exits with 0; a browser that is there but does not start exits
  // with 1.
  if (!testsupport::ChromiumLab::available()) {
    std::printf("auto-login bench: chromium or python3 missing, skipped\n");
    return 0;
  }
  testsupport::ChromiumLab lab;
  if (!lab.start(WEB_ASSET_SCRIPT)) {
    std::printf("auto-login bench: chromium or the asset did not start\n");
    return 1;
  }
  auto dir = std::filesystem::path(lab.profile) / "db";
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "bench.db").string()).flush();
  auto db = store::Database::open((dir / "bench.db").string());
  if (!db || !(*db)->execScript(bg, store::schemaScript())) return 1;
  // The rows hang together by id: rule 1 joins user u1 to asset a1, whose web_rule_id 7 picks the
  // recipe. The user's tunnel address is loopback, where the benchmark's own requests come from.
  auto& d = **db;
  (void)d.execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                      "VALUES ('u1', 'bench', 'x', '127.0.0.1/32')");
  (void)d.execute(bg, "INSERT INTO \"asset\" (\"id\", \"name\", \"address\", \"app\", \"port\", \"is_mesh\", "
                      "\"web_rule_id\") VALUES ('a1', 'asset', '127.0.0.1', 'web', ?, 0, 7)",
                  {std::int64_t{lab.assetPort}});
  (void)d.execute(bg, "INSERT INTO \"web_rule\" (\"id\", \"name\", \"login_url\", \"redirect_url\", \"rules\") "
                      "VALUES (7, 'asset', '/login', '', ?)",
                  {std::string(kRecipe)});
  (void)d.execute(bg, "INSERT INTO \"rule\" (\"id\", \"user_id\", \"asset_id\", \"enable\") "
                      "VALUES (1, '[\"u1\"]', '[\"a1\"]', 1)");
  // Account 103, for example, is user3 with the password pw-user3, stored encoded. The direct path
  // below builds the same name and plain password from u.
  for (int u = 0; u < kUsers; ++u) {
    const std::string name = "user" + std::to_string(u);
    (void)d.execute(bg, "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\") VALUES (?, 'a1', ?, ?)",
                    {std::int64_t{100 + u}, name, *codec::Sm4EcbEncodeStr("pw-" + name)});
  }

  web::AdminTable admins;
  web::WebOptions options;
  // Port 0 leaves the choice to the system, so the requests use the port that listen() reports.
  options.addresses = {"127.0.0.1", 0, "127.0.0.1", 0, 0};
  options.admins = &admins;
  options.reflush = [] { return util::ok(); };
  auto servers = web::makeWebServers(std::move(options));
  web::handlers::AutoLoginDeps deps;
  deps.db = &d;
  deps.browserAddress = lab.devtools;
  deps.pages = web::templateTree();
  // Registered before listen(), so the route exists when the first request arrives.
  web::handlers::registerAutoLoginRoute(servers->routes().Proxy, std::move(deps));
  auto ports = servers->listen();
  if (!ports) return 1;
  // From here to the join there must be no early return: destroying a thread that is still
  // joinable terminates the process.
  std::thread serving([&] { (void)servers->run(); });

  auto viaServer = [&](int u) {
    auto answer = testsupport::rawGet(ports->proxy, "/veyra-auto-login?accountID=" + std::to_string(100 + u));
    // Status 200 is not enough; the answer must also contain the cookie text, or the login counts
    // as failed.
    return answer.starts_with("HTTP/1.1 200") && answer.find("-token;expires=") != std::string::npos;
  };
  const std::string loginUrl = "http://127.0.0.1:" + std::to_string(lab.assetPort) + "/login";
  auto direct = [&](int u) {
    const std::string name = "user" + std::to_string(u);
    // The steps are parsed anew in each call, so parsing is part of the direct time.
    auto steps = web::handlers::parseRule({{"WaitVisibleByID", "user", ""},
                                           {"SetValueByID", "user", "{{username}}"},
                                           {"SetValueByID", "pass", "{{password}}"},
                                           {"ClickByID", "go", ""}},
                                          name, "pw-" + name);
    auto r = browser::runLogin(lab.devtools, loginUrl, *steps);
    return r && !r->cookies.empty();
  };

  (void)measure(1, 2, viaServer);  // the browser's first pages are slower
  std::printf("auto-login (request to landing page, includes the 500 ms settle pause)\n");
  for (int users : {1, kUsers}) {
    // One user makes 10 logins and eight users make 24. The three paths run one after the other,
    // so they do not compete for the browser.
    const int rounds = users == 1 ? 10 : 3;
    auto s = measure(users, rounds, viaServer);
    auto b = measure(users, rounds, direct);
    auto p = playwrightLogins(lab.devtools, loginUrl, users, rounds);
    // The failed figure adds up the server's and the direct path's failures, while the rate is the
    // server's alone. A zero p50 prints a ratio of 0 instead of dividing by it.
    std::printf("  %d user(s): %.2f logins/s  p50 %.0f ms  p99 %.0f ms  failed %d | direct in browser: "
                "p50 %.0f ms  p99 %.0f ms | ratio p50 %.2f\n",
                users, s.perSecond, s.p50, s.p99, s.failed + b.failed, b.p50, b.p99, b.p50 > 0 ? s.p50 / b.p50 : 0);
    if (p.failed < 0) {
      std::printf("    playwright direct: skipped (node or playwright-core missing, or no figures)\n");
    } else {
      std::printf("    playwright direct: %.2f logins/s  p50 %.0f ms  p99 %.0f ms  failed %d | route/playwright "
                  "p50 %.2f  p99 %.2f\n",
                  p.perSecond, p.p50, p.p99, p.failed, p.p50 > 0 ? s.p50 / p.p50 : 0, p.p99 > 0 ? s.p99 / p.p99 : 0);
    }
  }
  // Ends run() on the serving thread, which the join then waits for.
  servers->stop();
  serving.join();
  return 0;
}
