// Starts the servers on loopback with one administrator JSON route, runs
// wrk (Debian's) against it and against an unrouted path, and prints the
// figures. The benchmark's own address is the administrator.
#include <spdlog/sinks/null_sink.h>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "util/process.hpp"
#include "web/servers.hpp"
#include "web/request_log.hpp"

using namespace veyra;

namespace {

// Starts a web server inside the process, then has the external wrk program load it over loopback.
// main() fills the administrator table, registers one route with a fixed answer, and binds the
// sockets before a second thread enters the server loop. The main thread then runs wrk twice, one
// run after the other, and finally stops and joins that loop.
struct Status {
  std::string Version;
  std::int64_t Users = 0;
  bool Alert = false;
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Version", "version", &Status::Version), field("Users", "users", &Status::Users),
                      field("Alert", "alert", &Status::Alert)};
  }
};
void runWrk(const std::string& name, const std::string& url) {
  // Each run lasts 5 s, so the 30 s timeout only ends a wrk that hangs.
  auto result = util::systemProcessRunner().run(
      {"wrk", "-t2", "-c64", "-d5s", "--latency", url}, util::ProcessOptions{.timeout = std::chrono::seconds(30)});
  if (!result || result->exitStatus != 0) {
    std::printf("%-28s wrk unavailable (install it with scripts/deps.sh)\n", name.c_str());
    return;
  }
  std::smatch rps, p99;
  const std::string& out = result->output;
  // The match results point into `out`, so `result` must outlive them. A line "Requests/sec:
  // 51234.56" yields "51234.56".
  std::regex_search(out, rps, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
  std::regex_search(out, p99, std::regex(R"(99%\s+([0-9.]+\w+))"));
  // A failed search leaves the match empty, and "?" is printed in its place.
  std::printf("%-28s %10s req/s   p99 %s\n", name.c_str(), rps.size() > 1 ? rps[1].str().c_str() : "?",
              p99.size() > 1 ? p99[1].str().c_str() : "?");
}

}  // namespace

int main() {
  // stderr logging would dominate
  web::requestLogSinks().set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  // Declared before `servers`, hence destroyed after it: the options and the callback below both
  // refer to this table.
  web::AdminTable admins;
  web::WebOptions options;
  options.addresses = web::ServerAddresses{"127.0.0.1", 0, "127.0.0.1", 0, 0};
  options.admins = &admins;
  options.reflush = [&] {
    admins.replace({{"127.0.0.1/32", true}});
    return util::ok();
  };
  auto servers = web::makeWebServers(options);
  servers->routes().Admin.get<web::NoInput>("/cluster/status", [](web::Exchange&, const web::NoInput&) -> util::Result<Status> {
    return Status{"0.6.1", 42, false};
  });
  auto ports = servers->listen();
  if (!ports) {
    std::fprintf(stderr, "web bench: %s\n", ports.error().message().c_str());
    return 1;
  }
  std::thread io([&] { servers->run(); });
  std::printf("web servers under wrk, 64 connections, 5 s each\n");
  // The configured ports are 0, so the system picks them and the real number is known only after
  // listen().
  std::string base = "http://127.0.0.1:" + std::to_string(ports->user);
  runWrk("admin JSON route", base + "/cluster/status");
  runWrk("404", base + "/no/such/path");
  servers->stop();
  io.join();
  return 0;
}
