// The server's own share of the asset listing routes, without HTTP or the
// tunnel: reading 1,000 assets with their groups and 2,000 accounts and
// turning them into the reply's JSON text (POST /asset for group "0"), and
// the group tree with the web rules (GET /asset/group). Prints p50/p99 in
// ms; nothing is asserted.
//
// usage: veyra-assets-listing-bench SEED_SQL [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "web/handlers/assets.hpp"

namespace {

using namespace veyra;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  std::size_t k = std::min(v.size() - 1, (v.size() * p + 99) / 100 - 1);
  return v[k];
}

template <class F>
void timed(const char* name, int rounds, F body) {
  std::vector<double> ms;
  for (int k = 0; k < rounds; ++k) {
    auto t0 = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "%s failed\n", name);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("  in process, %s: p50 %.2f ms, p99 %.2f ms\n", name, percentile(ms, 50), percentile(ms, 99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_SQL [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::ifstream in(argv[1]);
  std::stringstream seed;
  seed << in.rdbuf();

  std::string dir = (std::filesystem::temp_directory_path() / "veyra-assets-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  auto path = dir + "/bench.db";
  std::ofstream(path).flush();
  auto bg = util::Context::background();
  int status = 0;
  {
    auto db = store::Database::open(path);
    if (!db || !(*db)->execScript(bg, store::schemaScript()) || !(*db)->execScript(bg, seed.str())) {
      std::fprintf(stderr, "cannot prepare the database\n");
      status = 1;
    } else {
      auto& d = **db;
      timed("POST /asset group \"0\" (read, JSON text)", rounds, [&] {
        auto assets = web::handlers::ListAssetsOfAssetGroup(d, bg, "0");
        if (!assets || assets->size() != 1000) return false;
        codec::Json list = codec::Json::array();
        for (const auto& a : *assets) list.push_back(codec::toJson(a));
        return !list.dump().empty();
      });
      timed("GET /asset/group (read, tree, JSON text)", rounds, [&] {
        auto groups = web::handlers::ListAssetGroupTree(d, bg);
        auto rules = web::handlers::WebRuleList(d, bg);
        if (!groups || !rules) return false;
        codec::Json tree = codec::Json::array();
        for (const auto& t : groups->forest) tree.push_back(codec::toJson(t));
        return !tree.dump().empty();
      });
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}
