// The server's own time for the user and asset listings: each request runs
// through serve(), the function the listener hands it to (binding, the
// envelope, the handler's reads and JSON text, and gzip where the request
// allows it), on a database seeded like the lab's. No sockets, no tunnel.
// Prints p50/p99 in ms and the reply size of each route with and without
// "Accept-Encoding: gzip", beside the p99 of a trivial route (a request the
// binding refuses before any handler runs). Listings are kept while the
// database is unchanged, so each listing is timed twice: as sent again
// unchanged, and right after a write (built afresh). Nothing is asserted.
//
// usage: veyra-listing-bench users|assets SEED_SQL GROUP_ID [ROUNDS]
#include <spdlog/sinks/null_sink.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/figures.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "web/handlers/assets.hpp"
#include "web/compression.hpp"
#include "web/handlers/users.hpp"
#include "web/servers.hpp"
#include "web/request_log.hpp"

namespace {

using namespace veyra;
using bench::percentile;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0;
  std::size_t bytes = 0;
};

// `rounds` requests through serve(); exits when one is not answered with
// the expected envelope status.
// `before`, when given, runs ahead of each request, outside the timing.
Figures timed(const web::Router& router, const std::string& method, const std::string& path,
              const std::string& body, bool gzip, int rounds, int wantStatus,
              const std::function<void()>& before = {}) {
  web::Request request;
  request.method = method;
  request.target = path;
  request.body = body;
  request.remoteIp = "100.100.0.2";
  request.headers["Content-Type"] = "application/json";
  if (gzip) request.headers["Accept-Encoding"] = "gzip, deflate";
  std::vector<double> ms;
  Figures f;
  web::GzipMemo memo;  // as each listener keeps one
  for (int k = 0; k < rounds; ++k) {
    if (before) before();
    auto t0 = Clock::now();
    web::Reply reply = web::serve(router, {}, request, &memo);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.bytes = reply.body.size();
    bool packed = reply.headers.count("Content-Encoding") != 0;
    std::string want = "{\"status\":" + std::to_string(wantStatus) + ",";
    if ((packed && !gzip) || (!packed && reply.body.compare(0, want.size(), want) != 0)) {
      std::fprintf(stderr, "%s %s: unexpected reply %.120s\n", method.c_str(), path.c_str(), reply.body.c_str());
      std::exit(1);
    }
  }
  f.p50 = percentile(ms, 50);
  f.p99 = percentile(ms, 99);
  return f;
}

struct Route {
  std::string name, method, path, body;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string(argv[1]) != "users" && std::string(argv[1]) != "assets")) {
    std::fprintf(stderr, "usage: %s users|assets SEED_SQL GROUP_ID [ROUNDS]\n", argv[0]);
    return 2;
  }
  const bool users = std::string(argv[1]) == "users";
  const std::string group = argv[3];
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 200;
  std::ifstream in(argv[2]);
  std::stringstream seed;
  seed << in.rdbuf();

  std::string dir = (std::filesystem::temp_directory_path() / "veyra-listing-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  auto path = dir + "/bench.db";
  std::ofstream(path).flush();
  auto bg = util::Context::background();
  // The request log's lines cost a write each in the daemon; they are not
  // what is measured here.
  web::requestLogSinks().set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  int status = 0;
  {
    auto db = store::Database::open(path);
    if (!db || !(*db)->execScript(bg, store::schemaScript()) || !(*db)->execScript(bg, seed.str())) {
      std::fprintf(stderr, "cannot prepare the database\n");
      status = 1;
    } else {
      web::Router router;
      auto admin = router.group({web::handlerResponse()});
      // The listing routes of one kind read nothing but the database.
      auto registerReads = [&](auto deps, auto registerRoutes) {
        deps.db = db->get();
        deps.applyPending = [] { return false; };
        registerRoutes(admin, std::move(deps));
      };
      const std::string what = users ? "user" : "asset";
      if (users) {
        registerReads(web::handlers::UsersDeps{}, web::handlers::registerUserRoutes);
      } else {
        registerReads(web::handlers::AssetsDeps{}, web::handlers::registerAssetRoutes);
      }
      Route trivial{"POST /" + what + "/del {} (refused by binding)", "POST", "/" + what + "/del", "{}"};
      std::vector<Route> routes = {
          {users ? "POST /user group \"0\" (all 1,000 users)" : "POST /asset group \"0\" (1,000 assets, 2,000 accounts)",
           "POST", "/" + what, R"({"id":"0"})"},
          {"GET /" + what + "/group (100 groups)", "GET", "/" + what + "/group", ""},
          {"POST /" + what + " one group", "POST", "/" + what, "{\"id\":\"" + group + "\"}"}};
      auto t = timed(router, trivial.method, trivial.path, trivial.body, false, rounds, 51);
      std::printf("  server's own time (in process, %d rounds; trivial route %s: p50 %.3f ms, p99 %.3f ms):\n",
                  rounds, trivial.name.c_str(), t.p50, t.p99);
      // A write the listings do not read, as any change elsewhere would be.
      (void)(*db)->execScript(bg, "CREATE TABLE bench_touch (x INTEGER);");
      auto touch = [&] { (void)(*db)->execute(bg, "INSERT INTO bench_touch (x) VALUES (1)"); };
      for (const auto& r : routes) {
        std::printf("    %s:\n", r.name.c_str());
        for (bool changed : {false, true}) {
          auto before = changed ? std::function<void()>(touch) : std::function<void()>();
          auto plain = timed(router, r.method, r.path, r.body, false, rounds, 0, before);
          auto packed = timed(router, r.method, r.path, r.body, true, rounds, 0, before);
          for (const auto& [label, f] : {std::pair{"plain", plain}, std::pair{"gzip ", packed}}) {
            std::printf("      %s, %s: p50 %6.2f ms, p99 %6.2f ms, %7zu bytes\n",
                        changed ? "after a change" : "unchanged     ", label, f.p50, f.p99, f.bytes);
          }
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
