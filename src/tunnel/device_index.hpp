// What this process knows of the device's peers without reading it whole:
// the keys and allowed networks of the last full read, kept current by
// every change this process makes through SetDevice. A login asks it
// whether its key or address is taken instead of reading thousands of
// peers twice; the full reads of the reconciliation pass (every 3 s) bring
// in whatever changed behind this process's back.
//
// Unknown until the first full read, and again after a change that failed
// (it may be half applied) or a tunnel restart: callers then read the
// device. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/net.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {

class DeviceIndex {
 public:
  // A stamp to take before a full read and hand to refresh() after it.
  std::uint64_t stamp() const;
  // Replaces what is known with `device`, unless a change was recorded
  // after `stamp` was taken: the read may have missed it.
  void refresh(const wg::DeviceSnapshot& device, std::uint64_t stamp);
  // Records a change the device accepted, as the device applies it.
  void applied(const wg::DeviceConfig& change);
  // Forgets everything until the next full read.
  void invalidate();

  // The device's public key with the peers holding `net` (as text), or
  // nothing while unknown.
  std::optional<wg::DeviceSnapshot> holding(const std::string& net) const;
  struct Peers {
    std::map<wg::Key, std::vector<util::IpNet>> allowed;  // by key
    std::map<std::string, wg::Key> holder;                // allowed network text -> key
  };
  // Runs `read` on the known peers under the index's lock; false while
  // unknown (then `read` is not run).
  template <typename Read>
  bool read(Read&& read) const {
    std::lock_guard lock(mu_);
    if (!known_) return false;
    read(peers_);
    return true;
  }

 private:
  void removeLocked(const wg::Key& key);

  mutable std::mutex mu_;
  bool known_ = false;
  std::uint64_t changes_ = 0;
  std::optional<wg::Key> publicKey_;
  Peers peers_;
};

}  // namespace veyra::tunnel
