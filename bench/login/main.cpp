// veyra-login-bench: the login benchmark's driver, run by login_bench.sh
// against one lab server.
//
//   seed  (inside the server's mounts) adds the benchmark's users straight
//         into the daemon's database, which is in WAL mode and may be
//         written while the daemon runs.
//   run   (inside a client namespace) measures
//         1. logins per second and their latency with one worker per user:
//            each login makes the server generate a key pair and replace
//            the user's WireGuard peer, and logins of one user at the same
//            time conflict by design, so every worker has a user of its own;
//         2. the same route under the same load with an empty JSON object,
//            which request binding answers (status 51) without database or
//            keys: the server's floor for one request on that port;
//         3. the time from a login reply to the first echo reply through
//            the tunnel it provisioned, brought up exactly as `veyra-client
//            up` does (wireguard-go, then `wg` and `ip`).
//         and prints the figures; nothing is asserted.
//
// The users' password comes from VEYRA_BENCH_PASSWORD and is never printed.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmdline/command_line.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "echo.hpp"
#include "envelope.hpp"
#include "http_client.hpp"
#include "load.hpp"
#include "provisioning.hpp"
#include "store/dao.hpp"
#include "store/database.hpp"
#include "tunnel_control.hpp"
#include "util/ids.hpp"
#include "util/process.hpp"

namespace {

using namespace veyra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kLoginPort = 51920;
// The validation-failure status of the reply envelope: what an empty
// object earns on the login route.
constexpr int kValidationFailed = 51;
// A login waits for key generation and a device change; on a loaded
// two-core machine a few seconds are possible, more means a stuck server.
constexpr auto kRequestTimeout = 10s;
// The daemon lists itself online only after its first heartbeat, and
// logins fail with "no server online" until then.
constexpr auto kReadyTimeout = 30s;
constexpr auto kEchoInterval = 10ms;
constexpr auto kEchoTimeout = 10s;
constexpr char kPasswordVariable[] = "VEYRA_BENCH_PASSWORD";

void progress(const std::string& line) { std::fprintf(stderr, "login bench: %s\n", line.c_str()); }

int failWith(const util::Error& e) {
  std::fprintf(stderr, "login bench: error: %s\n", e.message().c_str());
  return 1;
}

util::Result<std::string> passwordDigest() {
  const char* password = std::getenv(kPasswordVariable);
  if (password == nullptr || *password == '\0') return util::fail(std::string("set ") + kPasswordVariable);
  return codec::sm3Hex(password);
}

// Users bench-1 .. bench-N with tunnel addresses 100.100.50.1 .. .N; the
// count stays below 255 so one /24 holds them all.
std::string userName(std::size_t index) { return "bench-" + std::to_string(index + 1); }
std::string tunnelAddress(std::size_t index) { return "100.100.50." + std::to_string(index + 1) + "/32"; }

// --- seed --------------------------------------------------------------------

int runSeed(const std::string& dbPath, std::size_t users) {
  auto digest = passwordDigest();
  if (!digest) return failWith(digest.error());
  auto db = store::Database::open(dbPath);
  if (!db) return failWith(db.error());
  auto st = (*db)->transaction(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    for (std::size_t i = 0; i < users; ++i) {
      store::User user;
      user.Id = util::newId();
      user.Username = userName(i);
      user.Password = *digest;
      user.NickName = "Bench " + std::to_string(i + 1);
      user.TunnelAddress = tunnelAddress(i);
      if (auto added = store::insert(conn, store::tables::user, store::Changes<store::User>::all(user)); !added) {
        return util::fail(added.error());
      }
    }
    return util::ok();
  });
  if (!st) return failWith(st.error());
  progress("seeded " + std::to_string(users) + " users");
  return 0;
}

// --- run ---------------------------------------------------------------------

struct RunOptions {
  std::string server;
  std::size_t users = 16;
  int seconds = 10;
  int warmUpMs = 1000;
  int rounds = 5;
  std::string dir;     // the client's files for the tunnel rounds
  std::string ifname = client::kDefaultInterface;  // its WireGuard interface
};

class LoginClient {
 public:
  LoginClient(std::string server, std::string digest) : server_(std::move(server)), digest_(std::move(digest)) {}

  // The data of a successful login as user `index`.
  util::Result<codec::Json> login(std::size_t index) const {
    codec::Json body{{"username", userName(index)}, {"password", digest_}};
    return post(body.dump());
  }

  // The empty object: refused by request binding with status 51.
  util::Status trivial() const {
    auto data = post("{}");
    if (data) return util::fail("an empty login was accepted");
    if (data.error().code() != kValidationFailed) return util::fail(data.error());
    return util::ok();
  }

  const std::string& server() const { return server_; }

 private:
  util::Result<codec::Json> post(std::string body) const {
    auto reply = client::exchange({"POST", server_, kLoginPort, "/c/login", std::move(body)}, kRequestTimeout);
    if (!reply) return util::fail(reply.error());
    return client::envelopeData(*reply);
  }

  std::string server_;
  std::string digest_;
};

util::Status waitUntilLoginsWork(const LoginClient& client) {
  const auto deadline = Clock::now() + kReadyTimeout;
  while (true) {
    auto data = client.login(0);
    if (data) return util::ok();
    if (Clock::now() >= deadline) {
      return util::failWrap("no successful login within " + std::to_string(kReadyTimeout.count()) + " s: ",
                            data.error());
    }
    std::this_thread::sleep_for(200ms);
  }
}

struct TunnelRound {
  double upMs = 0;    // login reply to configured interface
  double pingMs = 0;  // login reply to first echo reply
};

std::string withoutPrefixLength(const std::string& address) { return address.substr(0, address.find('/')); }

// One login as the first user, its tunnel up, pings until one is answered,
// and the tunnel down again.
util::Result<TunnelRound> tunnelRound(const LoginClient& client, const RunOptions& o) {
  auto data = client.login(0);
  const auto replied = Clock::now();
  if (!data) return util::failWrap("login: ", data.error());
  client::LoginReply reply;
  if (auto st = codec::fromJson(*data, reply); !st) return util::failWrap("login reply: ", st.error());
  auto provision = client::provisionFromLogin(reply, client.server());
  if (!provision) return util::failWrap("login reply: ", provision.error());
  if (auto st = client::writeProvision(o.dir, *provision); !st) return util::fail(st.error());

  auto& runner = util::systemProcessRunner();
  if (auto st = client::tunnelUp(runner, o.dir, o.ifname); !st) return util::failWrap("tunnel up: ", st.error());
  const auto up = Clock::now();
  const auto target = withoutPrefixLength(provision->session.ServerTunnelIP);
  auto echoed = bench::firstEchoReply(target, kEchoInterval, kEchoTimeout);
  auto down = client::tunnelDown(runner, o.dir, o.ifname);
  // tunnelUp's wireguard-go is our child: collect it now that it ended.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (!echoed) return util::fail(echoed.error());
  if (!down) return util::failWrap("tunnel down: ", down.error());
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - replied).count(); };
  return TunnelRound{ms(up), ms(*echoed)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void printLoadRow(const char* name, const bench::LoadFigures& f) {
  std::printf("  %-26s %9zu %7zu %9.1f %9.2f %9.2f\n", name, f.requests, f.errors, f.perSecond, f.p50ms, f.p99ms);
}

void printErrors(const char* name, const bench::LoadFigures& f) {
  if (f.errors > 0) std::printf("  %s: first error: %s\n", name, f.firstError.c_str());
}

void printReport(const RunOptions& o, const bench::LoadFigures& logins, const bench::LoadFigures& trivial,
                 const std::vector<TunnelRound>& rounds, const std::string& roundsError) {
  std::printf("login bench: one server, %zu concurrent clients, %d s measured after %d ms warm-up\n", o.users,
              o.seconds, o.warmUpMs);
  std::printf("  %-26s %9s %7s %9s %9s %9s\n", "POST /c/login", "requests", "errors", "per s", "p50 ms", "p99 ms");
  printLoadRow("login (own user each)", logins);
  printLoadRow("empty object (status 51)", trivial);
  printErrors("login", logins);
  printErrors("empty object", trivial);
  if (trivial.p99ms > 0) {
    std::printf("  login p99 / empty-object p99: %.1f\n", logins.p99ms / trivial.p99ms);
  }
  if (rounds.empty()) {
    std::printf("  login reply to first ping: not measured (%s)\n", roundsError.c_str());
    return;
  }
  std::vector<double> ping, up;
  for (const auto& r : rounds) {
    ping.push_back(r.pingMs);
    up.push_back(r.upMs);
  }
  std::printf("  login reply to first ping through the tunnel, %zu rounds: min %.0f ms, median %.0f ms, max %.0f ms\n",
              rounds.size(), *std::min_element(ping.begin(), ping.end()), median(ping),
              *std::max_element(ping.begin(), ping.end()));
  std::printf("    of which wireguard-go start and configuration (median): %.0f ms\n", median(up));
  if (!roundsError.empty()) std::printf("  %s\n", roundsError.c_str());
}

int runBench(const RunOptions& o) {
  auto digest = passwordDigest();
  if (!digest) return failWith(digest.error());
  LoginClient client(o.server, *digest);

  progress("waiting until " + o.server + " accepts logins");
  if (auto st = waitUntilLoginsWork(client); !st) return failWith(st.error());

  bench::LoadPlan plan{o.users, std::chrono::milliseconds(o.warmUpMs), std::chrono::seconds(o.seconds)};
  progress(std::to_string(o.users) + " clients logging in, each as its own user, for " +
           std::to_string(o.seconds) + " s");
  auto logins = bench::runLoad(plan, [&](std::size_t worker) -> util::Status {
    auto data = client.login(worker);
    if (!data) return util::fail(data.error());
    return util::ok();
  });
  progress(std::to_string(o.users) + " clients posting an empty object to the login route for " +
           std::to_string(o.seconds) + " s");
  auto trivial = bench::runLoad(plan, [&](std::size_t) { return client.trivial(); });

  std::vector<TunnelRound> rounds;
  std::string roundsError;
  if (o.rounds > 0 && !o.dir.empty()) {
    for (int i = 0; i < o.rounds; ++i) {
      progress("tunnel round " + std::to_string(i + 1) + " of " + std::to_string(o.rounds) +
               ": login, wireguard-go up, ping the server's tunnel address");
      auto round = tunnelRound(client, o);
      if (!round) {
        roundsError = "round " + std::to_string(i + 1) + " failed: " + round.error().message();
        progress(roundsError);
        break;
      }
      rounds.push_back(*round);
    }
  } else {
    roundsError = "no tunnel directory given";
  }
  printReport(o, logins, trivial, rounds, roundsError);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cmdline::Program program("Login benchmark driver (password in $VEYRA_BENCH_PASSWORD)", "veyra-login-bench");
  program.requireOneSubcommand();

  std::string dbPath;
  std::size_t seedUsers = 16;
  auto seedCmd = program.subcommand("seed", "add the benchmark's users to a server's database");
  seedCmd.option("--db", dbPath, "the server's database file").required();
  seedCmd.option("--users", seedUsers, "number of users").range(1, 254).showDefault();

  RunOptions o;
  auto runCmd = program.subcommand("run", "measure logins against a server and print the figures");
  runCmd.option("--server", o.server, "the server's login address").required();
  runCmd.option("--users", o.users, "concurrent clients, one seeded user each")
      .range(1, 254)
      .showDefault();
  runCmd.option("--seconds", o.seconds, "measured seconds per load").range(1, 600)
      .showDefault();
  runCmd.option("--warm-up-ms", o.warmUpMs, "unmeasured start of each load").showDefault();
  runCmd.option("--rounds", o.rounds, "tunnel rounds (0: none)").showDefault();
  runCmd.option("--dir", o.dir, "directory for the tunnel rounds' client files");
  runCmd.option("--ifname", o.ifname, "WireGuard interface of the tunnel rounds").showDefault();

  if (auto status = program.parse(argc, argv)) return *status;
  if (seedCmd.parsed()) return runSeed(dbPath, seedUsers);
  return runBench(o);
}
