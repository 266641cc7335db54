#include "tunnel/shared_read.hpp"

namespace veyra::tunnel {

util::Result<SharedSnapshot> SharedDeviceRead::get(const Read& read, std::uint64_t stamp) {
  std::unique_lock lock(mu_);
  const auto now = now_();
  if (last_ && last_->stamp == stamp && now - last_->started <= maxAge_) {
    auto flight = last_;
    const bool doneBefore = flight->result.has_value();
    // A read in flight ends within the device call's own deadline.
    done_.wait(lock, [&] { return flight->result.has_value(); });
    if (*flight->result || !doneBefore) return *flight->result;
  }
  auto flight = std::make_shared<Flight>();
  flight->started = now;
  flight->stamp = stamp;
  last_ = flight;
  lock.unlock();

  auto device = read();
  util::Result<SharedSnapshot> result =
      device ? util::Result<SharedSnapshot>(std::make_shared<const wg::DeviceSnapshot>(std::move(*device)))
             : util::Result<SharedSnapshot>(util::fail(device.error()));
  lock.lock();
  flight->result = result;
  done_.notify_all();
  return result;
}

}  // namespace veyra::tunnel
