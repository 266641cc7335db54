// One transport session: the two directional keys from a handshake, the send
// counter and the receive replay window. A peer holds up to three: the
// current one (used to send), the previous one (still accepted while the
// other side switches over) and the next one (a responder's new session,
// promoted once the initiator has used it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "wg/crypto.hpp"
#include "wg/noise.hpp"
#include "wg/replay.hpp"
#include "wg/timers.hpp"

namespace veyra::wg {

class Keypair {
 public:
  Keypair(const SessionKeys& keys, SteadyTime created)
      : sendKey(keys.sendKey), receiveKey(keys.receiveKey), created(created),
        isInitiator(keys.isInitiator), localIndex(keys.localIndex), remoteIndex(keys.remoteIndex) {}

  // Reserves the next send counter; false once the session may no longer
  // send (too old or too many messages). Thread-safe.
  bool reserveCounter(SteadyTime now, std::uint64_t& counter);
  // The session may still carry packets at `now`.
  bool usable(SteadyTime now) const { return !expired_.load() && now - created < kRejectAfterTime; }
  // An initiator's session should be renewed before the next send.
  bool wantsRekeyOnSend(SteadyTime now, std::uint64_t counter) const {
    return isInitiator && (now - created >= kRekeyAfterTime || counter >= kRekeyAfterMessages);
  }
  // Accepts a received counter once; thread-safe.
  bool acceptCounter(std::uint64_t counter) {
    std::lock_guard lock(replayMu_);
    return replay_.accept(counter);
  }
  void expire() { expired_ = true; }

  const SecretKey sendKey;
  const SecretKey receiveKey;
  const SteadyTime created;
  const bool isInitiator;
  const std::uint32_t localIndex;
  const std::uint32_t remoteIndex;

 private:
  std::atomic<std::uint64_t> sendCounter_{0};
  std::atomic<bool> expired_{false};
  std::mutex replayMu_;
  ReplayWindow replay_;
};

inline bool Keypair::reserveCounter(SteadyTime now, std::uint64_t& counter) {
  if (!usable(now)) return false;
  counter = sendCounter_.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) {
    expired_ = true;
    return false;
  }
  return true;
}

}  // namespace veyra::wg
