// A user-space WireGuard device: cryptokey routing between a TUN device and
// a UDP socket, configured through DeviceConfig and read back as a
// DeviceSnapshot (the configuration socket and the configuration clients
// speak in these two types). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "wg/bind.hpp"
#include "wg/device_config.hpp"
#include "wg/timers.hpp"
#include "wg/tun.hpp"

namespace veyra::wg {

// Datagrams the device dropped on the way in, by reason.
struct DeviceDrops {
  std::uint64_t invalidDatagrams = 0;   // unknown type, wrong length, no session for the receiver index
  std::uint64_t rejectedTransport = 0;  // failed authentication or a replayed counter
};

class Device {
 public:
  // Takes ownership of both ends; nothing runs until start().
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind);
  // The same with an injected clock (tests use a simulated one).
  Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind,
         std::shared_ptr<Clock> clock);
  ~Device();  // stops and zeroes all key material
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies one configuration change atomically with respect to snapshot().
  // Fails with an errno-style code on invalid changes (for example a listen
  // port that cannot be bound) and leaves the device running.
  util::Status apply(const DeviceConfig& change);
  DeviceSnapshot snapshot() const;

  // Starts the packet threads and timers; stop() ends them (also on
  // destruction).
  util::Status start();
  void stop();

  // Fires the peer timers that are due by the clock. The timer thread calls
  // it every few milliseconds; tests with a simulated clock call it after
  // advancing the clock.
  void runTimers();

  // Thread-safe; counts since construction.
  DeviceDrops drops() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::wg
