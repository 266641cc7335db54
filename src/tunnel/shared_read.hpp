// One full read of the device for the jobs that each want one every 3 s:
// the heartbeat (the online list it sends) and the reconciliation pass
// start at the same tick, and with 10,000 peers each read was about half
// of a pass (the tunnel process formats every peer, this process parses
// and indexes them). A caller takes a read that started at most `maxAge`
// before its call, and before which this process changed nothing on the
// device (the index's stamp is the same); while such a read is still
// running it waits for it. Otherwise it reads itself. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {

using SharedSnapshot = std::shared_ptr<const wg::DeviceSnapshot>;

class SharedDeviceRead {
 public:
  using Clock = std::chrono::steady_clock;
  using Read = std::function<util::Result<wg::DeviceSnapshot>()>;
  using Now = std::function<Clock::time_point()>;

  explicit SharedDeviceRead(std::chrono::milliseconds maxAge, Now now = Clock::now)
      : maxAge_(maxAge), now_(std::move(now)) {}

  // A read that started no more than maxAge ago with the index at `stamp`,
  // or `read` run now. A failed read is shared only with the callers that
  // waited for it; the next caller reads again.
  util::Result<SharedSnapshot> get(const Read& read, std::uint64_t stamp);

 private:
  struct Flight {
    Clock::time_point started;
    std::uint64_t stamp = 0;
    std::optional<util::Result<SharedSnapshot>> result;  // set when done
  };
  const std::chrono::milliseconds maxAge_;
  const Now now_;
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<Flight> last_;
};

}  // namespace veyra::tunnel
