// Knock server throughput on loopback: datagrams handled per second for
// garbage, wrong-code, replayed and valid knocks, and a bare UDP receive
// loop on the same socket setup as the reference for the garbage path.
//
// One sender thread sends as fast as it can for a fixed time while the
// server (or the bare loop) receives; the figure is what the receiver
// handled in that time, so a receiver slower than the sender shows its own
// limit and drops the rest at the socket. Log lines go to a temporary file
// as they would to the service's log. Valid knocks run ipset through a
// counting fake runner: no process is started, so that figure is the
// server's own cost, not ipset's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "firewall/knock_server.hpp"
#include "log/logger.hpp"

namespace {

using namespace veyra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 1s;
constexpr auto kWarmUp = 100ms;
constexpr int kRounds = 3;
constexpr std::size_t kDistinct = 300'000;  // distinct datagrams per kind that needs fresh nonces
constexpr char kCode[] = "bench";

class CountingRunner : public util::ProcessRunner {
 public:
  util::Result<util::ProcessResult> run(const std::vector<std::string>&, const util::ProcessOptions&) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return util::ProcessResult{};
  }
  std::atomic<std::uint64_t> calls{0};
};

int loopbackSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Window {
  double handledPerSecond = 0;
  double sentPerSecond = 0;
  std::uint64_t handled = 0;  // over the whole run, to tell whether datagrams were reused
};

// Sends `datagrams` round-robin to `port` while `handled()` is sampled over
// the window after a warm-up.
Window measure(std::uint16_t port, const std::vector<std::string>& datagrams,
               const std::function<std::uint64_t()>& handled) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    int fd = loopbackSocket(port);
    if (fd < 0) return;
    std::size_t i = 0;
    std::uint64_t local = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto& d = datagrams[i];
      if (++i == datagrams.size()) i = 0;
      if (::send(fd, d.data(), d.size(), 0) >= 0) ++local;
      if ((local & 255) == 0) sent.store(local, std::memory_order_relaxed);
    }
    sent.store(local);
    ::close(fd);
  });
  const auto first = handled();
  std::this_thread::sleep_for(kWarmUp);
  // The best of a few windows: the machine is shared, and a window in which
  // another process took the core says nothing about the server.
  Window best;
  for (int round = 0; round < kRounds; ++round) {
    const auto h0 = handled();
    const auto s0 = sent.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto h1 = handled();
    const auto s1 = sent.load();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Window w{static_cast<double>(h1 - h0) / seconds, static_cast<double>(s1 - s0) / seconds, h1};
    if (w.handledPerSecond > best.handledPerSecond) best = w;
  }
  stop = true;
  sender.join();
  // Let the receiver drain what is still queued before the next run.
  for (auto last = handled();; ) {
    std::this_thread::sleep_for(50ms);
    auto now = handled();
    if (now == last) break;
    last = now;
  }
  best.handled = handled() - first;
  return best;
}

// The reference: the same socket setup as the server (IPv4, bound to
// loopback, blocking reads of 256 bytes with the sender's address) doing
// nothing but counting.
Window bareLoop(const std::vector<std::string>& datagrams) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::array<char, firewall::kMaxKnockDatagram> buf;
    while (!stop.load(std::memory_order_relaxed)) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) count.fetch_add(1, std::memory_order_relaxed);
    }
  });
  auto w = measure(ntohs(a.sin_port), datagrams, [&] { return count.load(); });
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  receiver.join();
  ::close(fd);
  return w;
}

std::vector<std::string> sealedKnocks(const std::string& code, std::size_t count, std::mt19937_64& rng) {
  std::vector<std::string> out;
  out.reserve(count);
  const auto key = firewall::knockKey(kCode);
  for (std::size_t i = 0; i < count; ++i) {
    firewall::knockMsg m;
    m.Scode = code;
    m.Proto = "tcp";
    m.Port = 51920;
    for (int b = 0; b < 2; ++b) {
      auto r = rng();
      for (int k = 0; k < 8; ++k) m.Nonce.push_back(static_cast<std::uint8_t>(r >> (8 * k)));
    }
    out.push_back(*firewall::sealKnock(key, m));
  }
  return out;
}

void print(const char* name, const Window& w, std::size_t distinct = 0) {
  std::printf("  %-34s %10.0f /s   (sender offered %10.0f /s)%s\n", name, w.handledPerSecond, w.sentPerSecond,
              distinct && w.handled > distinct ? "  [datagrams reused: some counted as replays]" : "");
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("veyra-knock-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto logPath = (dir / "veyra.log").string();
  if (auto st = logs::openLogFile(logPath); !st) {
    std::fprintf(stderr, "cannot open %s: %s\n", logPath.c_str(), st.error().message().c_str());
    return 1;
  }
  auto truncateLog = [&] { std::filesystem::resize_file(logPath, 0); };

  std::mt19937_64 rng(20261215);
  std::vector<std::string> garbage(64);
  for (auto& g : garbage) {
    g.resize(64);
    for (auto& c : g) c = static_cast<char>(rng());
  }

  std::printf("knock server, datagrams handled per second on loopback (best of %d windows of %lld ms, 1 sender thread)\n",
              kRounds, static_cast<long long>(std::chrono::milliseconds(kWindow).count()));
  std::printf("preparing %zu wrong-code and %zu valid knocks...\n", kDistinct, kDistinct);
  const auto wrongCode = sealedKnocks("wrong", kDistinct, rng);
  const auto valid = sealedKnocks(kCode, kDistinct, rng);
  const std::vector<std::string> replay{valid.front()};

  const Window bare = bareLoop(garbage);

  CountingRunner runner;
  firewall::KnockOptions options;
  options.bindAddress = "127.0.0.1";
  options.port = 0;
  options.runner = &runner;
  firewall::KnockServer server(kCode, options);
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "cannot start the knock server: %s\n", st.error().message().c_str());
    return 1;
  }
  auto handled = [&] { return server.stats().handled(); };

  truncateLog();
  const Window garbageW = measure(server.port(), garbage, handled);
  truncateLog();
  const Window wrongW = measure(server.port(), wrongCode, handled);
  truncateLog();
  const Window validW = measure(server.port(), valid, handled);  // replay's datagram is valid.front(): now used
  truncateLog();
  const Window replayW = measure(server.port(), replay, handled);
  server.stop();

  // The same handling without the socket: the server's own cost per datagram.
  firewall::KnockServer direct(kCode, options);
  const auto from = util::IpAddr::v4(127, 0, 0, 1);
  truncateLog();
  const std::size_t directCount = 100'000;
  double directNs = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto d0 = Clock::now();
    for (std::size_t i = 0; i < directCount; ++i) direct.handleDatagram(garbage[i % garbage.size()], from);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - d0).count() / directCount;
    if (round == 0 || ns < directNs) directNs = ns;
    truncateLog();
  }

  // Where that time goes: the two log lines every datagram gets, and the
  // decryption.
  auto bestNs = [&](const std::function<void()>& step) {
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto d0 = Clock::now();
      for (std::size_t i = 0; i < directCount; ++i) step();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - d0).count() / directCount;
      if (round == 0 || ns < best) best = ns;
      truncateLog();
    }
    return best;
  };
  const double logNs = bestNs([] { logs::knock().printf("get Knock from {}", "127.0.0.1"); });
  const auto key = firewall::knockKey(kCode);
  const double openNs = bestNs([&] { (void)firewall::openKnock(key, garbage.front()); });

  std::printf("\n");
  print("bare UDP receive loop (reference)", bare);
  print("garbage", garbageW);
  print("wrong code", wrongW, kDistinct);
  print("replayed knock", replayW);
  print("valid knock (fake ipset runner)", validW, kDistinct);
  std::printf("\n  garbage / bare loop ratio: %.0f%%  (target >= 50%%)\n",
              bare.handledPerSecond > 0 ? 100.0 * garbageW.handledPerSecond / bare.handledPerSecond : 0.0);
  std::printf("  garbage handling without the socket: %.0f ns per datagram (two log lines, one SM4 pass)\n",
              directNs);
  std::printf("    of which one log line: %.0f ns (x2), opening the datagram: %.0f ns\n", logNs, openNs);
  std::printf("  fake ipset runner calls: %llu (two per valid knock)\n",
              static_cast<unsigned long long>(runner.calls.load()));

  logs::closeLogFile();
  std::filesystem::remove_all(dir);
  return 0;
}
