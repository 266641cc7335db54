// Test doubles for the device seams: a simulated clock, an in-memory TUN
// that carries real IP packets, and an in-memory UDP network that
// cross-wires binds and records every datagram.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "wg/bind.hpp"
#include "wg/timers.hpp"
#include "wg/tun.hpp"

namespace veyra::wg::testing {

using Bytes = std::vector<std::uint8_t>;
// Longest time waitCount() blocks before it returns false. A wait that succeeds ends as soon as
// the count is reached.
inline constexpr auto kWait = std::chrono::seconds(5);

// Time stands still until a test calls advance(), so timeouts can be crossed without sleeping.
// advance() wakes no thread; it only changes what later readings return.
class FakeClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SteadyTime steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

// A blocking queue of byte strings that can be closed.
class PacketQueue {
 public:
  void push(Bytes b) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(b));
    }
    cv_.notify_all();
  }
  // Blocks until an item arrives or the queue is closed.
  std::optional<Bytes> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // take() looks at the items and not at closed_, so whatever was queued before close() is still
    // handed out; nullopt means closed and empty.
    return take();
  }
  std::optional<Bytes> popFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // The caller must hold mu_. It must not be locked again here, as std::mutex is not recursive.
  std::optional<Bytes> take() {
    if (items_.empty()) return std::nullopt;
    Bytes b = std::move(items_.front());
    items_.pop_front();
    return b;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> items_;
  bool closed_ = false;
};

// The TUN fake: tests inject() what the kernel would route into the
// device and take what the device writes with written().
class MemoryTun final : public TunDevice {
 public:
  // read() takes from toDevice and write() appends to fromDevice. Shared ownership lets a test
  // keep both queues after the device owns the tun.
  struct Shared {
    PacketQueue toDevice;
    PacketQueue fromDevice;
  };
  explicit MemoryTun(std::shared_ptr<Shared> s, std::string name = "mem0") : s_(std::move(s)), name_(std::move(name)) {}
  util::Result<std::size_t> read(std::span<std::uint8_t> packet) override {
    auto p = s_->toDevice.pop();
    if (!p) return util::fail("closed");
    // A packet longer than the buffer is cut and its tail is lost: 1500 bytes read into 1420 give
    // 1420.
    std::size_t n = std::min(p->size(), packet.size());
    std::copy_n(p->begin(), n, packet.begin());
    return n;
  }
  util::Status write(std::span<const std::uint8_t> packet) override {
    s_->fromDevice.push(Bytes(packet.begin(), packet.end()));
    return {};
  }
  std::string name() const override { return name_; }
  int mtu() const override { return 1420; }
  // Only the reading side is closed: a blocked read() ends, while packets already written stay
  // available in fromDevice.
  void close() override { s_->toDevice.close(); }

 private:
  std::shared_ptr<Shared> s_;
  std::string name_;
};

// An in-memory UDP network on 127.0.0.1: binds find each other by port.
class MemoryNetwork {
 public:
  struct Datagram {
    Bytes data;
    UdpEndpoint from, to;
  };
  // Return false to drop a datagram in flight.
  using Filter = std::function<bool(const Datagram&)>;

  class Bind final : public UdpBind {
   public:
    explicit Bind(MemoryNetwork& net) : net_(net) {}
    // Takes the network's mutex, which deliver() holds while it enqueues, so the inbox is not
    // destroyed during a delivery.
    ~Bind() override { net_.unregister(this); }
    util::Result<std::uint16_t> open(std::uint16_t port) override { return net_.registerBind(this, port); }
    util::Result<std::size_t> receive(std::span<std::uint8_t> buffer, UdpEndpoint& from) override {
      while (true) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
        // Checked before the inbox, so unlike PacketQueue a closed bind gives up datagrams still
        // waiting.
        if (closed_) return util::fail("closed");
        Datagram d = std::move(inbox_.front());
        inbox_.pop_front();
        std::size_t n = std::min(d.data.size(), buffer.size());
        std::copy_n(d.data.begin(), n, buffer.begin());
        from = d.from;
        return n;
      }
    }
    // Succeeds even if the filter drops the datagram or no bind has the target port, much as real
    // UDP does.
    util::Status send(std::span<const std::uint8_t> datagram, const UdpEndpoint& to) override {
      net_.deliver(Datagram{Bytes(datagram.begin(), datagram.end()), local(), to});
      return {};
    }
    util::Status setFirewallMark(std::uint32_t) override { return {}; }
    void close() override {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    }
    // Runs with the network's mutex held, so locks are taken in the order network, then bind. Code
    // in Bind must not call the network while holding its own mu_.
    void enqueue(Datagram d) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        inbox_.push_back(std::move(d));
      }
      cv_.notify_all();
    }
    UdpEndpoint local() const { return UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), port}; }
    std::uint16_t port = 0;

   private:
    MemoryNetwork& net_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Datagram> inbox_;
    bool closed_ = false;
  };

  std::unique_ptr<Bind> makeBind() { return std::make_unique<Bind>(*this); }

  // Sends a datagram into the network as if from `from` (a forged or
  // replayed packet).
  void inject(Bytes data, UdpEndpoint from, std::uint16_t toPort) {
    deliver(Datagram{std::move(data), std::move(from), UdpEndpoint{util::IpAddr::v4(127, 0, 0, 1), toPort}});
  }
  // The filter runs inside deliver() with mu_ held, so it must not call send(), log() or count(),
  // which lock mu_ again.
  void setFilter(Filter f) {
    std::lock_guard lock(mu_);
    filter_ = std::move(f);
  }
  // Every datagram sent so far, delivered or not.
  std::vector<Datagram> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::size_t count(std::uint8_t type, std::optional<std::uint16_t> fromPort = std::nullopt) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& d : log_)
      if (!d.data.empty() && d.data[0] == type && (!fromPort || d.from.port == *fromPort)) ++n;
    return n;
  }
  // Waits until count(type, fromPort) reaches `n`.
  bool waitCount(std::uint8_t type, std::size_t n, std::optional<std::uint16_t> fromPort = std::nullopt) {
    // The count is repeated here because count() would lock mu_ a second time while the predicate
    // already holds it.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      std::size_t c = 0;
      for (const auto& d : log_)
        if (!d.data.empty() && d.data[0] == type && (!fromPort || d.from.port == *fromPort)) ++c;
      return c >= n;
    });
  }

 private:
  util::Result<std::uint16_t> registerBind(Bind* b, std::uint16_t port) {
    std::lock_guard lock(mu_);
    // Releasing the old port first lets a bind reopen on the port it already holds. Port 0 then
    // takes the next number: 40000, 40001 and so on.
    if (b->port) binds_.erase(b->port);
    if (port == 0) port = nextPort_++;
    if (binds_.contains(port)) return util::fail("address in use", 98);
    binds_[port] = b;
    b->port = port;
    return port;
  }
  void unregister(Bind* b) {
    std::lock_guard lock(mu_);
    if (b->port && binds_[b->port] == b) binds_.erase(b->port);
  }
  void deliver(Datagram d) {
    Bind* target = nullptr;
    {
      std::lock_guard lock(mu_);
      // Logged and announced before the filter runs, so count() and waitCount() also see dropped
      // datagrams. The log gets a copy because d is moved into the inbox later.
      log_.push_back(d);
      cv_.notify_all();
      if (filter_ && !filter_(d)) return;
      auto it = binds_.find(d.to.port);
      if (it != binds_.end()) target = it->second;
      // Delivery under the lock keeps the target alive.
      if (target) target->enqueue(std::move(d));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint16_t, Bind*> binds_;
  std::uint16_t nextPort_ = 40000;
  std::vector<Datagram> log_;
  Filter filter_;
};

// A minimal IPv4/UDP packet from `src` to `dst` carrying `payload`.
inline Bytes ipv4Packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP. The zero fill leaves both ports 0 and the UDP checksum
  // 0, which over IPv4 means not computed.
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // Summed while bytes 10 and 11 are still zero, as the checksum field counts as zero. Folding
  // loops because a fold can carry again: 0x2fffe gives 0x10000, then 1.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8);
  p[11] = std::uint8_t(~sum);
  // The UDP length includes its own header: a 5-byte payload gives 13, in big-endian order.
  p[24] = std::uint8_t((8 + payload.size()) >> 8);
  p[25] = std::uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace veyra::wg::testing
