// veyra-swarm: N WireGuard clients in one process, for the scale tests and
// benchmarks.
//
//   seed  (inside a server's mounts) adds users swarm-1 .. swarm-N straight
//         into the daemon's database (WAL mode: safe while it runs), each
//         with its own tunnel address from 100.100.60.0 on.
//   run   (inside a client namespace) logs users FIRST .. FIRST+N-1 in at a
//         server's login port (WORKERS at a time), then brings every one of
//         them up as a live WireGuard peer of that server with our own
//         handshake code (see swarm.hpp) and keeps them live for SECONDS
//         (0: until SIGTERM). Prints the login and handshake figures; once
//         all are live it writes "live N" to the --ready file.
//         With --register DIR the clients skip the login port: the swarm
//         makes their key pairs and adds them as peers straight to the
//         server's device through its configuration socket in DIR (from
//         outside the server's mounts: /proc/PID/root/run/wireguard, not
//         .../var/run, a link that would resolve in our own mounts), for
//         runs larger than logins bring up in time.
//   login (inside a client namespace) logs users FIRST .. FIRST+N-1 in,
//         WORKERS at a time, without handshakes: a burst at a server that
//         already holds a swarm. Prints the login figures.
//
// The users' password comes from VEYRA_BENCH_PASSWORD and is never printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmdline/command_line.hpp"
#include "common/figures.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "envelope.hpp"
#include "http_client.hpp"
#include "provisioning.hpp"
#include "store/dao.hpp"
#include "store/database.hpp"
#include "swarm.hpp"
#include "tunnel/keys.hpp"
#include "util/ids.hpp"
#include "wg/config_client.hpp"
#include "wg/crypto.hpp"

namespace {

using namespace veyra;
using bench::percentile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kLoginPort = 51920;
// A login waits for key generation and a device change; under a burst of
// thousands on two cores some take seconds, more means a stuck server.
constexpr auto kLoginTimeout = 30s;
// Logins and handshakes of every client; beyond it the run goes on and reports how
// many are live.
constexpr auto kBringUpLimit = 300s;
// A server restarted just before the run may not list itself yet, or
// refuse the first login: the first login is tried this often, a second apart.
constexpr int kFirstLoginAttempts = 10;
constexpr char kPasswordVariable[] = "VEYRA_BENCH_PASSWORD";
// Tunnel addresses: 250 users per /24 of the pool from 100.100.60.0/24 up
// to 100.100.255.0/24, skipping the servers' 100.100.100.0/24.
constexpr std::size_t kUsersPerBlock = 250;
constexpr std::size_t kFirstBlock = 60;
constexpr std::size_t kServerBlock = 100;
constexpr std::size_t kLastBlock = 255;
constexpr std::size_t kMaxUsers = (kLastBlock - kFirstBlock) * kUsersPerBlock;  // 48,750
// The device the servers run.
constexpr char kDeviceName[] = "vy";
// Registered clients go to the device this many at a time, each step
// followed by their handshakes: a reconciliation pass drops a peer that has
// neither shaken hands nor been handed out by a login, so registration
// must not run far ahead of the paced initiations.
constexpr std::size_t kRegisterStep = 250;
// A registered client the device does not hold with a handshake this long
// after its last registration is registered again and shakes hands at
// once: a pass (every 3 s) drops a peer it read before the handshake,
// also when the handshake came while the pass ran.
constexpr auto kRegisterAgainAfter = 4s;
// How often the device is read for the registered clients until it holds
// them all with a handshake.
constexpr auto kRegisterCheckEvery = 3s;

// A logged-in client without a handshake this long after its login was
// dropped by the server (15 s, and the pass that notices runs every 3 s):
// it logs in again, at most kMaxRelogins times. Checked this often.
constexpr auto kReloginAfter = 20s;
constexpr unsigned kMaxRelogins = 3;
constexpr auto kReloginCheckEvery = 5s;

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }

void progress(const std::string& line) { std::fprintf(stderr, "swarm: %s\n", line.c_str()); }

int failWith(const util::Error& e) {
  std::fprintf(stderr, "swarm: error: %s\n", e.message().c_str());
  return 1;
}

util::Result<std::string> passwordDigest() {
  const char* password = std::getenv(kPasswordVariable);
  if (password == nullptr || *password == '\0') return util::fail(std::string("set ") + kPasswordVariable);
  return codec::sm3Hex(password);
}

// User `number` (1-based).
std::string userName(std::size_t number) { return "swarm-" + std::to_string(number); }
std::string tunnelAddress(std::size_t number) {
  const std::size_t i = number - 1;
  std::size_t block = kFirstBlock + i / kUsersPerBlock;
  if (block >= kServerBlock) ++block;
  return "100.100." + std::to_string(block) + "." + std::to_string(i % kUsersPerBlock + 1) + "/32";
}

int runSeed(const std::string& dbPath, std::size_t first, std::size_t users) {
  auto digest = passwordDigest();
  if (!digest) return failWith(digest.error());
  auto db = store::Database::open(dbPath);
  if (!db) return failWith(db.error());
  auto st = (*db)->transaction(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    for (std::size_t n = first; n < first + users; ++n) {
      store::User user;
      user.Id = util::newId();
      user.Username = userName(n);
      user.Password = *digest;
      user.NickName = "Swarm " + std::to_string(n);
      user.TunnelAddress = tunnelAddress(n);
      if (auto added = store::insert(conn, store::tables::user, store::Changes<store::User>::all(user)); !added) {
        return util::fail(added.error());
      }
    }
    return util::ok();
  });
  if (!st) return failWith(st.error());
  progress("seeded " + std::to_string(users) + " users from " + userName(first));
  return 0;
}

struct RunOptions {
  std::string server;
  std::size_t first = 1;
  std::size_t users = 100;
  std::size_t workers = 16;
  std::size_t rate = bench::Swarm::kDefaultInitiationsPerSecond;
  int seconds = 0;
  std::string ready;
  std::string registerDir;  // empty: log in
};

struct Login {
  bench::SwarmClient client;  // holds the private key: never printed
  bench::SwarmTarget target;
};

util::Result<Login> login(const std::string& server, const std::string& digest, std::size_t number) {
  codec::Json body{{"username", userName(number)}, {"password", digest}};
  auto reply = client::exchange({"POST", server, kLoginPort, "/c/login", body.dump()}, kLoginTimeout);
  if (!reply) return util::fail(reply.error());
  auto data = client::envelopeData(*reply);
  if (!data) return util::fail(data.error());
  client::LoginReply r;
  if (auto st = codec::fromJson(*data, r); !st) return util::fail(st.error());
  Login out;
  auto priv = tunnel::parseKey(r.Interface.PrivateKey);
  auto pub = tunnel::parseKey(r.ServerPublicKey);
  if (!priv || !pub) return util::fail("login reply: keys do not parse");
  out.client.privateKey = *priv;
  out.client.user = number;
  out.client.tunnelAddress = r.Interface.Addresses.empty() ? "" : r.Interface.Addresses.front();
  out.target.serverPublicKey = *pub;
  // The endpoint of the server logged into; none (host left empty) while
  // that server is not yet among its own online servers, as just after a
  // restart.
  for (const auto& info : r.Servers.Infos) {
    if (info.ClusterIP != server) continue;
    auto colon = info.AdvertiseAddress.rfind(':');
    if (colon == std::string::npos) return util::fail("login reply: no endpoint for " + server);
    out.target.host = info.AdvertiseAddress.substr(0, colon);
    out.target.port = static_cast<std::uint16_t>(std::atoi(info.AdvertiseAddress.c_str() + colon + 1));
  }
  return out;
}

struct LoginFigures {
  std::vector<double> latencies;  // ms, of the logins that worked
  std::size_t errors = 0;
  std::string firstError;
};

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Logs the users numbered `users` in, WORKERS at a time, each once, and
// hands every reply to `onLogin` (on the workers' threads). `idle` runs on
// the calling thread until the last worker is done.
LoginFigures loginAll(const RunOptions& o, const std::string& digest, const std::vector<std::size_t>& users,
                      const std::function<void(Login&&)>& onLogin, const std::function<void()>& idle) {
  const std::size_t count = users.size();
  LoginFigures figures;
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(o.workers, count); ++w) {
    ++running;
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count && !stopRequested; i = next++) {
        const auto t0 = Clock::now();
        auto r = login(o.server, digest, users[i]);
        const double ms = msSince(t0);
        if (r) onLogin(std::move(*r));
        std::lock_guard lock(mu);
        if (r) {
          figures.latencies.push_back(ms);
        } else if (figures.errors++ == 0) {
          figures.firstError = userName(users[i]) + ": " + r.error().message();
        }
      }
      --running;
    });
  }
  while (running > 0) idle();
  for (auto& t : workers) t.join();
  return figures;
}

void printLogins(const RunOptions& o, std::size_t count, Clock::time_point started, const LoginFigures& f) {
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("swarm: %zu logins at %s in %.1f s (%zu workers): %zu ok, %zu errors, %.0f per s, p50 %.1f ms, p99 %.1f ms\n",
              count, o.server.c_str(), seconds, o.workers, f.latencies.size(), f.errors,
              static_cast<double>(f.latencies.size()) / seconds, percentile(f.latencies, 50),
              percentile(f.latencies, 99));
  if (f.errors > 0) std::printf("swarm: first login error: %s\n", f.firstError.c_str());
  std::fflush(stdout);  // the login figures are read while the swarm goes on
}

// Users FIRST .. FIRST+COUNT-1.
std::vector<std::size_t> usersFrom(std::size_t first, std::size_t count) {
  std::vector<std::size_t> users(count);
  for (std::size_t i = 0; i < count; ++i) users[i] = first + i;
  return users;
}

int keepLive(const RunOptions& o, bench::Swarm& swarm, Clock::time_point started, std::size_t errors,
             const std::function<void()>& mend);

int runSwarm(const RunOptions& o) {
  auto digest = passwordDigest();
  if (!digest) return failWith(digest.error());

  // The first login names the server's key and endpoint for all.
  const auto started = Clock::now();
  auto attemptAt = Clock::now();
  auto firstLogin = login(o.server, *digest, o.first);
  for (int attempt = 1; attempt < kFirstLoginAttempts && !(firstLogin && !firstLogin->target.host.empty()); ++attempt) {
    std::this_thread::sleep_for(1s);
    attemptAt = Clock::now();
    firstLogin = login(o.server, *digest, o.first);
  }
  if (!firstLogin) return failWith(util::Error::wrap(userName(o.first) + ": ", firstLogin.error()));
  if (firstLogin->target.host.empty()) return failWith(util::Error(o.server + " does not list itself online"));
  const double firstMs = msSince(attemptAt);
  bench::Swarm swarm(firstLogin->target, o.rate);
  if (auto st = swarm.open(); !st) return failWith(st.error());
  swarm.add(firstLogin->client);

  // Every client starts its handshake as soon as it is logged in: the
  // server drops a logged-in peer that has not shaken hands within 15 s.
  auto logins = loginAll(
      o, *digest, usersFrom(o.first + 1, o.users - 1), [&](Login&& l) { swarm.add(l.client); },
      [&] { swarm.run(100ms); });
  logins.latencies.push_back(firstMs);
  printLogins(o, o.users, started, logins);

  // Under heavy load a client can miss the server's handshake window and
  // be dropped; it logs in again, a bounded number of times.
  std::size_t reloginErrors = 0;
  auto lastCheck = Clock::now();
  auto relogin = [&] {
    if (Clock::now() - lastCheck < kReloginCheckEvery) return;
    lastCheck = Clock::now();
    auto stranded = swarm.stranded(kReloginAfter, kMaxRelogins);
    if (stranded.empty()) return;
    auto again = loginAll(
        o, *digest, stranded, [&](Login&& l) { swarm.renew(l.client); }, [&] { swarm.run(100ms); });
    reloginErrors += again.errors;
    progress(std::to_string(stranded.size()) + " clients without a handshake logged in again, " +
             std::to_string(again.errors) + " errors");
  };
  const int status = keepLive(o, swarm, started, logins.errors, relogin);
  std::printf("swarm: %zu logins again (%zu errors) for clients that missed the handshake window\n",
              swarm.figures().relogins, reloginErrors);
  return status;
}

// Brings the swarm's clients up, reports, and keeps them live as the
// options say.
int keepLive(const RunOptions& o, bench::Swarm& swarm, Clock::time_point started, std::size_t errors,
             const std::function<void()>& mend) {
  while (!stopRequested && Clock::now() - started < kBringUpLimit) {
    swarm.run(200ms, /*untilAllLive=*/true);
    if (swarm.figures().live == swarm.figures().clients) break;
    if (mend) mend();
  }
  auto f = swarm.figures();
  std::printf(
      "swarm: %zu of %zu clients live %.1f s after the start (%zu initiations, %zu cookie replies, %zu logins "
      "again)\n",
      f.live, f.clients, std::chrono::duration<double>(Clock::now() - started).count(), f.initiations,
      f.cookieReplies, f.relogins);
  std::fflush(stdout);
  if (!o.ready.empty()) std::ofstream(o.ready) << "live " << f.live << "\n";

  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  while (!stopRequested && (o.seconds == 0 || Clock::now() < end)) swarm.run(500ms);
  f = swarm.figures();
  std::printf("swarm: stopping with %zu of %zu live (%zu initiations, %zu keepalives)\n", f.live, f.clients,
              f.initiations, f.keepalives);
  return errors == 0 && f.live == o.users ? 0 : 1;
}

// A change of the device through a fresh connection to its configuration
// socket: the device closes connections left idle between the steps.
util::Status setDevice(const std::string& dir, const wg::DeviceConfig& change) {
  return wg::makeUapiConfigClient(dir)->SetDevice(kDeviceName, change);
}

// Clients registered straight on the device instead of logging in.
int runRegistered(const RunOptions& o) {
  const auto started = Clock::now();
  // A server restarted just before the run may still be setting its device
  // up: tried as often as the first login.
  auto device = wg::makeUapiConfigClient(o.registerDir)->GetDevice(kDeviceName);
  for (int attempt = 1; attempt < kFirstLoginAttempts && !(device && device->publicKey); ++attempt) {
    std::this_thread::sleep_for(1s);
    device = wg::makeUapiConfigClient(o.registerDir)->GetDevice(kDeviceName);
  }
  if (!device) return failWith(util::Error::wrap("device: ", device.error()));
  if (!device->publicKey) return failWith(util::Error("the device has no key"));
  bench::SwarmTarget target;
  target.serverPublicKey = *device->publicKey;
  target.host = o.server;
  target.port = device->listenPort;
  bench::Swarm swarm(target, o.rate);
  if (auto st = swarm.open(); !st) return failWith(st.error());

  std::vector<wg::PeerConfig> peers(o.users);  // position i: user FIRST + i
  std::vector<bench::SwarmClient> clients(o.users);
  for (std::size_t i = 0; i < o.users; ++i) {
    auto& c = clients[i];
    c.tunnelAddress = tunnelAddress(o.first + i);
    wg::generatePrivateKey(c.privateKey);
    if (!wg::publicKeyOf(c.privateKey, peers[i].publicKey)) return failWith(util::Error("key generation failed"));
    peers[i].allowedIps = {*util::IpNet::parseCidr(c.tunnelAddress)};
  }
  std::vector<Clock::time_point> registeredAt(o.users);
  auto registerAll = [&](const std::vector<std::size_t>& positions) -> util::Status {
    wg::DeviceConfig change;
    for (auto i : positions) change.peers.push_back(peers[i]);
    if (auto st = setDevice(o.registerDir, change); !st) return st;
    for (auto i : positions) registeredAt[i] = Clock::now();
    return util::ok();
  };
  const auto stepTime = std::chrono::milliseconds(kRegisterStep * 1000 / std::max<std::size_t>(o.rate, 1));
  for (std::size_t start = 0; start < o.users && !stopRequested; start += kRegisterStep) {
    std::vector<std::size_t> step;
    for (std::size_t i = start; i < std::min(o.users, start + kRegisterStep); ++i) step.push_back(i);
    if (auto st = registerAll(step); !st) return failWith(util::Error::wrap("register: ", st.error()));
    for (auto i : step) swarm.add(clients[i]);
    swarm.run(stepTime);
  }
  for (auto& c : clients) wg::secureZero(c.privateKey);
  std::printf("swarm: %zu clients registered at %s in %.1f s\n", o.users, o.server.c_str(),
              std::chrono::duration<double>(Clock::now() - started).count());
  std::fflush(stdout);

  // Until one read of the device finds every client there with a handshake.
  std::size_t missing = o.users;
  while (missing > 0 && !stopRequested && Clock::now() - started < kBringUpLimit) {
    swarm.run(std::chrono::duration_cast<std::chrono::milliseconds>(kRegisterCheckEvery));
    auto now = wg::makeUapiConfigClient(o.registerDir)->GetDevice(kDeviceName);
    if (!now) continue;
    std::set<wg::Key> shaken;
    for (const auto& p : now->peers)
      if (p.lastHandshake) shaken.insert(p.publicKey);
    std::vector<std::size_t> again;
    missing = 0;
    for (std::size_t i = 0; i < o.users; ++i) {
      if (shaken.contains(peers[i].publicKey)) continue;
      ++missing;
      if (Clock::now() - registeredAt[i] >= kRegisterAgainAfter) again.push_back(i);
    }
    if (!again.empty() && registerAll(again)) swarm.handshakeAgain(again);  // else the next round tries again
  }
  return keepLive(o, swarm, started, 0, {});
}

// Logins only, with no handshakes: the load of a burst at a server that
// already holds a swarm. The server drops the peers 15 s later.
int runLogins(const RunOptions& o) {
  auto digest = passwordDigest();
  if (!digest) return failWith(digest.error());
  const auto started = Clock::now();
  auto logins = loginAll(o, *digest, usersFrom(o.first, o.users), [](Login&&) {},
                         [] { std::this_thread::sleep_for(50ms); });
  printLogins(o, o.users, started, logins);
  return logins.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  cmdline::Program program("WireGuard client swarm (password in $VEYRA_BENCH_PASSWORD)", "veyra-swarm");
  program.requireOneSubcommand();

  std::string dbPath;
  std::size_t seedFirst = 1, seedUsers = 100;
  auto seedCmd = program.subcommand("seed", "add swarm users to a server's database");
  seedCmd.option("--db", dbPath, "the server's database file").required();
  seedCmd.option("--first", seedFirst, "number of the first user").range(std::size_t{1}, kMaxUsers);
  seedCmd.option("--users", seedUsers, "number of users").range(std::size_t{1}, kMaxUsers);

  RunOptions o;
  auto runCmd = program.subcommand("run", "log the users in and keep them live as WireGuard peers");
  runCmd.option("--server", o.server, "the server's login address").required();
  runCmd.option("--first", o.first, "number of the first user").range(std::size_t{1}, kMaxUsers);
  runCmd.option("--users", o.users, "number of clients").range(std::size_t{1}, kMaxUsers);
  runCmd.option("--workers", o.workers, "logins at a time").range(std::size_t{1}, std::size_t{256});
  runCmd.option("--rate", o.rate, "handshake initiations per second at most");
  runCmd.option("--seconds", o.seconds, "how long to keep them live (0: until SIGTERM)");
  runCmd.option("--ready", o.ready, "file that gets \"live N\" once the clients are up");
  runCmd.option("--register", o.registerDir,
                     "add the clients straight to the device through its configuration socket in this "
                     "directory instead of logging them in");

  auto loginCmd = program.subcommand("login", "log the users in, without handshakes (a burst)");
  loginCmd.option("--server", o.server, "the server's login address").required();
  loginCmd.option("--first", o.first, "number of the first user").range(std::size_t{1}, kMaxUsers);
  loginCmd.option("--users", o.users, "number of logins").range(std::size_t{1}, kMaxUsers);
  loginCmd.option("--workers", o.workers, "logins at a time").range(std::size_t{1}, std::size_t{256});

  if (auto status = program.parse(argc, argv)) return *status;
  if (seedCmd.parsed()) {
    if (seedFirst + seedUsers - 1 > kMaxUsers) return failWith(util::Error("more users than addresses"));
    return runSeed(dbPath, seedFirst, seedUsers);
  }
  if (o.first + o.users - 1 > kMaxUsers) return failWith(util::Error("more users than addresses"));
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  if (loginCmd.parsed()) return runLogins(o);
  return o.registerDir.empty() ? runSwarm(o) : runRegistered(o);
}
