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

  // Whatever way the read ends, those waiting for it are let go: a read
  // that threw leaves them an error instead of waiting for ever.
  util::Result<SharedSnapshot> result = util::fail("device read did not finish");
  struct Finish {
    SharedDeviceRead& self;
    Flight& flight;
    const util::Result<SharedSnapshot>& result;
    ~Finish() {
      std::lock_guard lock(self.mu_);
      flight.result = result;
      self.done_.notify_all();
    }
  };
  {
    Finish finish{*this, *flight, result};
    auto device = read();
    if (device) {
      result = std::make_shared<const wg::DeviceSnapshot>(std::move(*device));
    } else {
      result = util::fail(device.error());
    }
  }
  return result;
}

}  // namespace veyra::tunnel
