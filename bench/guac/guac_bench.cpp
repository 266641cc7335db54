// The bridge's relay against the guacd stand-in, all on loopback:
//  1. instructions per second and p99 latency (stand-in time stamp to
//     arrival) through the bridge, against the same client reading the
//     stand-in directly; the ratio;
//  2. WebSocket messages per 1,000 small instructions (batching);
//  3. 200 sessions drawing 20 instructions per second each for
//     GUAC_BENCH_SECONDS (10 unless set): the slowest and fastest session,
//     memory and descriptors before, during and after.
#include <spdlog/sinks/null_sink.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/figures.hpp"
#include "guac/bridge.hpp"
#include "guac/connect_route.hpp"
#include "guacd_standin.hpp"
#include "web/middleware.hpp"
#include "web/servers.hpp"
#include "ws_client.hpp"
#include "web/request_log.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace veyra;

namespace {

// Microseconds on the steady clock. Subtracting a stamp from this is meaningful only if the stamp
// was taken from the same clock, so it suits a sender and receiver on one machine.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts instructions in `bytes` and records the age of each sync stamp.
void account(std::string_view bytes, std::int64_t& instructions, std::vector<double>& latenciesMs) {
  // Each ';' ends one instruction, so counting them stays right when an instruction is split over
  // two calls: only the call that gets the ';' counts it.
  std::size_t at = 0;
  while ((at = bytes.find(';', at)) != std::string_view::npos) {
    ++instructions;
    ++at;
  }
  // A stamp is the text between the dot of its length prefix and the ';'. In
  // "4.sync,10.1234567890;" the search from offset 7 finds the dot at 9 and the ';' at 20, which
  // leaves the ten digits in between.
  for (std::size_t s = 0; (s = bytes.find("4.sync,", s)) != std::string_view::npos; s += 7) {
    auto dot = bytes.find('.', s + 7);
    auto end = bytes.find(';', dot);
    // A sync cut off by the end of `bytes` gives no sample. The count above is unaffected, so a
    // split costs one latency figure at most.
    if (dot == std::string_view::npos || end == std::string_view::npos) break;
    auto stamp = std::strtoll(std::string(bytes.substr(dot + 1, end - dot - 1)).c_str(), nullptr, 10);
    // Stamps of a million microseconds or less are left out of the latencies; the rest become an
    // age in milliseconds.
    if (stamp > 1000000) latenciesMs.push_back((nowMicros() - stamp) / 1000.0);
  }
}

// Reads the resident size from the kernel's status text. The offset 6 skips "VmRSS:", and atol
// passes over the blanks and stops before the unit. Gives 0 if the line is not found.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  // The 2 taken off are the entries "." and "..", which readdir lists too.
  return n - 2;
}

struct Rig {
  std::unique_ptr<testing::GuacdStandIn> guacd;
  std::unique_ptr<guac::Bridge> bridge;
  std::unique_ptr<web::WebServers> servers;
  web::AdminTable admins;
  std::uint16_t port = 0;
  std::thread thread;

  explicit Rig(testing::StandInBehaviour b) {
    guacd = std::make_unique<testing::GuacdStandIn>(std::move(b));
    guac::BridgeOptions options;
    options.guacdAddress = guacd->address();
    bridge = std::make_unique<guac::Bridge>(options);
    web::WebOptions w;
    w.addresses = web::ServerAddresses{"127.0.0.1", 0, "127.0.0.1", 0, 0};
    // The servers get a pointer to `admins`, so the table must outlive them. It is declared after
    // `servers` and would be destroyed first by default, which is why the destructor resets
    // `servers` explicitly.
    w.admins = &admins;
    w.reflush = [] { return util::ok(); };
    // Request log lines go to a null sink, so writing them out does not add to the timings.
    web::requestLogSinks().set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    servers = web::makeWebServers(std::move(w));
    // The lookup answers every account with the same fixed RDP details, so opening a session needs
    // no stored data. The route is given the bridge itself, which therefore has to stay alive as
    // long as the servers.
    guac::registerConnectRoute(
        servers->routes(),
        [](const util::Context&, const std::string&, const std::string&) {
          ops::AccountInfoForConnectOutput info;
          info.App = "rdp";
          info.Address = "10.0.0.5";
          info.Port = 3389;
          info.Username = "bench";
          return util::Result<ops::AccountInfoForConnectOutput>(info);
        },
        *bridge);
    // Port 0 was asked for, so the real port is known only from what listen() returns. It is
    // stored before the thread starts.
    port = servers->listen()->user;
    thread = std::thread([this] { servers->run(); });
  }
  ~Rig() {
    // run() occupies `thread`, so it has to be stopped and joined before the objects it uses are
    // released.
    servers->stop();
    thread.join();
    servers.reset();
    bridge.reset();
    guacd.reset();
  }
};

// A browser: the WebSocket from `source` (a loopback address).
struct Browser {
  testing::WsClient ws;
  // True only if both the TCP connect and the WebSocket upgrade succeed; both calls return
  // something that tests true on failure.
  bool open(std::uint16_t port, const std::string& source = "127.0.0.1") {
    if (ws.connect("127.0.0.1", port, source)) return false;
    return !ws.handshake("127.0.0.1", "/c/connect?accountID=1", "guacamole");
  }
};

// All zero when the session could not be opened.
struct RelayFigures {
  double perSecond = 0, p99 = 0;
  std::int64_t messages = 0, instructions = 0;
};

// Both relay runs draw this same number, which makes their rates comparable.
constexpr std::int64_t kInstructions = 200000;

RelayFigures throughBridge() {
  testing::StandInBehaviour b;
  b.drawPerSecond = -1;
  b.drawCount = kInstructions;
  Rig rig(b);
  Browser browser;
  RelayFigures f;
  if (!browser.open(rig.port)) return f;
  std::vector<double> latencies;
  // The clock starts once the WebSocket is open, so connection set-up is not part of the rate.
  auto start = std::chrono::steady_clock::now();
  std::string message;
  // The handshake's instructions stay between the bridge and guacd: the
  // browser sees only the drawing.
  std::int64_t total = 0;
  while (total < kInstructions) {
    // A failed read ends the run early; the rate is then worked out from what arrived so far.
    if (browser.ws.read(message)) break;
    ++f.messages;
    account(message, total, latencies);
  }
  f.instructions = total;
  f.perSecond = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.p99 = bench::percentile(latencies, 99);
  return f;
}

RelayFigures direct() {
  testing::StandInBehaviour b;
  b.drawPerSecond = -1;
  b.drawCount = kInstructions;
  testing::GuacdStandIn guacd(b);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), guacd.port()));
  // The buffer only points at the encoded temporary. That holds because the write blocks until all
  // bytes are sent, before the temporary is destroyed.
  auto send = [&](const std::vector<std::string>& e) { asio::write(s, asio::buffer(testing::encodeInstruction(e))); };
  // The client's side of the guacd handshake is sent without waiting for the answers, which are
  // read and counted in the loop below.
  send({"select", "rdp"});
  send({"size", "1024", "768", "96"});
  send({"connect", "", "", "", "", "", "", ""});
  RelayFigures f;
  std::vector<double> latencies;
  std::int64_t total = 0;
  auto start = std::chrono::steady_clock::now();
  char chunk[16384];
  while (total < kInstructions + 2) {  // args and ready as well
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    account(std::string_view(chunk, n), total, latencies);
  }
  f.instructions = total;
  f.perSecond = total / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.p99 = bench::percentile(latencies, 99);
  return f;
}

void manySessions(int sessions, int seconds) {
  testing::StandInBehaviour b;
  b.drawPerSecond = 20;
  long rssStart = rssKiB();
  int fdsStart = openFds();
  // One slot per session, each written only by its own thread and read here after the joins, so no
  // lock is needed. The vector must not be resized while the threads run.
  std::vector<std::int64_t> counts(static_cast<std::size_t>(sessions));
  long rssDuring = 0, rssIdle = 0;
  int fdsDuring = 0;
  {
    // The inner scope destroys the rig before the "after" figures are taken.
    Rig rig(b);
    long rssRig = rssKiB();
    std::atomic<int> opened{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      threads.emplace_back([&, i] {
        Browser browser;
        // 50 sessions per source address: the server's per-address bound is 64.
        if (!browser.open(rig.port, "127.0.0." + std::to_string(2 + i / 50))) return;
        ++opened;
        std::string message;
        std::vector<double> ignored;
        // The flag is looked at only between reads, so a thread leaves once its next message
        // arrives or its read fails.
        while (!stop) {
          if (browser.ws.read(message)) break;
          account(message, counts[static_cast<std::size_t>(i)], ignored);
        }
        browser.ws.close();
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    rssDuring = rssKiB();
    fdsDuring = openFds();
    // Growth since the rig was built but had no sessions, so the servers' base cost is not spread
    // over the per-session figure.
    rssIdle = rssDuring - rssRig;
    stop = true;
    // The threads use `rig`, `stop` and `counts` by reference, so they must end before this scope
    // does.
    for (auto& t : threads) t.join();
    std::printf("  sessions opened: %d of %d\n", opened.load(), sessions);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A session that never opened keeps its 0 and shows up as the slowest.
  auto [mn, mx] = std::minmax_element(counts.begin(), counts.end());
  std::printf("  instructions per session in %d s at 20/s: slowest %lld, fastest %lld\n", seconds,
              static_cast<long long>(*mn), static_cast<long long>(*mx));
  std::printf("  RSS: start %ld KiB, with %d sessions %ld KiB (%.1f KiB per session, bridge + client + stand-in "
              "threads), after %ld KiB\n",
              rssStart, sessions, rssDuring, static_cast<double>(rssIdle) / sessions, rssKiB());
  std::printf("  descriptors: start %d, during %d, after %d\n", fdsStart, fdsDuring, openFds());
}

}  // namespace

int main() {
  std::printf("guac relay (loopback, %lld small drawing instructions)\n", static_cast<long long>(kInstructions));
  auto d = direct();
  auto r = throughBridge();
  std::printf("  direct from the stand-in: %.0f instructions/s, p99 latency %.2f ms\n", d.perSecond, d.p99);
  std::printf("  through the bridge:       %.0f instructions/s, p99 latency %.2f ms\n", r.perSecond, r.p99);
  std::printf("  ratio bridge/direct: %.2f of the throughput, p99 +%.2f ms\n", r.perSecond / d.perSecond, r.p99 - d.p99);
  // Avoids dividing by zero when nothing came through. As an example, 400 messages for 200,000
  // instructions print as 2.0.
  if (r.instructions > 0) {
    std::printf("  WebSocket messages per 1,000 instructions: %.1f\n", 1000.0 * r.messages / r.instructions);
  }
  int seconds = 10;
  // Text that is not a number reads as 0 and is raised to 1 second, as are 0 and negative values.
  if (const char* s = std::getenv("GUAC_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  std::printf("200 concurrent sessions\n");
  manySessions(200, seconds);
  return 0;
}
