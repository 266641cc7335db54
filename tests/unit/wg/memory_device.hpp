// Test fake: a device that only keeps its configuration, with the same
// apply() semantics as a real one (peer removal, update-only, replacing
// peers and allowed IPs, zero keys clearing). Lets the configuration
// socket be tested, and driven by wg(8), without any packets.
#pragma once

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "wg/uapi.hpp"

namespace veyra::wg::testing {

class MemoryDevice : public UapiTarget {
 public:
  util::Status apply(const DeviceConfig& change) override {
    std::lock_guard lock(mu_);
    ++applyCalls_;
    if (failWith_) return util::fail(util::Error("scripted failure", *failWith_));
    DeviceSnapshot next = state_;
    if (change.privateKey) next.privateKey = isZero(*change.privateKey) ? std::nullopt : change.privateKey;
    if (change.listenPort) next.listenPort = *change.listenPort;
    if (change.firewallMark) next.firewallMark = *change.firewallMark;
    if (change.replacePeers) next.peers.clear();
    for (const auto& p : change.peers) {
      auto it = std::find_if(next.peers.begin(), next.peers.end(),
                             [&](const PeerSnapshot& s) { return s.publicKey == p.publicKey; });
      if (p.remove) {
        if (it != next.peers.end()) next.peers.erase(it);
        continue;
      }
      if (it == next.peers.end()) {
        if (p.updateOnly) continue;
        it = next.peers.insert(next.peers.end(), PeerSnapshot{});
        it->publicKey = p.publicKey;
      }
      if (p.presharedKey) it->presharedKey = isZero(*p.presharedKey) ? std::nullopt : p.presharedKey;
      if (p.endpoint) it->endpoint = p.endpoint;
      if (p.persistentKeepaliveInterval) it->persistentKeepaliveInterval = *p.persistentKeepaliveInterval;
      if (p.replaceAllowedIps) it->allowedIps.clear();
      for (const auto& net : p.allowedIps)
        if (std::find(it->allowedIps.begin(), it->allowedIps.end(), net) == it->allowedIps.end())
          it->allowedIps.push_back(net);
    }
    state_ = std::move(next);
    return util::ok();
  }

  DeviceSnapshot snapshot() const override {
    std::lock_guard lock(mu_);
    return state_;
  }

  // Sets what get reports beyond the configuration (handshakes, counters).
  void setState(DeviceSnapshot s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // Makes every later apply() fail with this errno-style code.
  void failApplyWith(std::optional<int> code) {
    std::lock_guard lock(mu_);
    failWith_ = code;
  }
  int applyCalls() const {
    std::lock_guard lock(mu_);
    return applyCalls_;
  }

 private:
  static bool isZero(const Key& k) {
    return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
  }

  mutable std::mutex mu_;
  DeviceSnapshot state_;
  std::optional<int> failWith_;
  int applyCalls_ = 0;
};

}  // namespace veyra::wg::testing
