/*
 * Turns reported packet and handshake events into deadlines, and expired deadlines into action
 * bits. Each timer is an optional time point that events set or clear; poll disarms the ones that
 * are due and returns what the caller must do. The caller carries out those actions and reports
 * their effects as new events, which is how a retransmission gets its next deadline. After stop,
 * no event arms a timer again.
 */
#include "wg/timers.hpp"

#include "wg/crypto.hpp"

namespace veyra::wg {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
};

bool due(std::optional<SteadyTime>& t, SteadyTime now) {
  if (!t || now < *t) return false;
  t.reset();
  return true;
}

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

void PeerTimers::setPersistentKeepalive(std::chrono::seconds interval, SteadyTime now) {
  persistentInterval_ = interval;
  if (interval.count() == 0) {
    persistent_.reset();
  } else if (!dead_) {
    persistent_ = now + interval;
  }
}

void PeerTimers::handshakeInitiated(SteadyTime now) {
  if (dead_) return;
  // Jitter keeps two peers that started together from retrying in lockstep.
  auto jitter = std::chrono::milliseconds(randomUint32() % kRekeyTimeoutJitterMax.count());
  retransmit_ = now + kRekeyTimeout + jitter;
}

void PeerTimers::handshakeComplete(SteadyTime) {
  retransmit_.reset();
  attempts_ = 0;
}

void PeerTimers::sessionDerived(SteadyTime now) {
  // Each new session moves this to 540 s from now, so the keys go only when no session has
  // followed for that long.
  if (!dead_) zeroKeys_ = now + 3 * kRejectAfterTime;
}

void PeerTimers::dataSent(SteadyTime now) {
  // Only the first unanswered packet arms it: data sent at 0 s and 8 s still fires at 15 s, unless
  // an authenticated packet arrives before.
  if (!dead_ && !newHandshake_) newHandshake_ = now + kKeepaliveTimeout + kRekeyTimeout;
}

void PeerTimers::dataReceived(SteadyTime now) {
  if (dead_) return;
  if (!keepalive_) {
    keepalive_ = now + kKeepaliveTimeout;
  } else {
    // Data at 0 s and 4 s leaves the deadline at 10 s; the flag makes poll arm another for 20 s,
    // which any authenticated send clears.
    anotherKeepalive_ = true;
  }
}

void PeerTimers::anyAuthenticatedPacketSent(SteadyTime) { keepalive_.reset(); }

void PeerTimers::anyAuthenticatedPacketReceived(SteadyTime) { newHandshake_.reset(); }

void PeerTimers::anyAuthenticatedPacketTraversal(SteadyTime now) {
  if (!dead_ && persistentInterval_.count() > 0) persistent_ = now + persistentInterval_;
}

unsigned PeerTimers::poll(SteadyTime now) {
  if (dead_) return 0;
  unsigned actions = 0;
  if (due(retransmit_, now)) {
    // The limit is 90 / 5 = 18, so eighteen expiries ask for a retry and the nineteenth gives up.
    if (attempts_ >= kMaxHandshakeAttempts) {
      actions |= kGiveUpHandshake;
      // Nothing will renew the keys now; make sure they are forgotten.
      if (!zeroKeys_) zeroKeys_ = now + 3 * kRejectAfterTime;
    } else {
      ++attempts_;
      actions |= kRetransmitHandshake;
    }
  }
  if (due(keepalive_, now)) {
    actions |= kSendKeepalive;
    if (anotherKeepalive_) {
      anotherKeepalive_ = false;
      keepalive_ = now + kKeepaliveTimeout;
    }
  }
  if (due(newHandshake_, now)) actions |= kNewHandshake;
  if (due(zeroKeys_, now)) actions |= kZeroKeys;
  if (due(persistent_, now)) actions |= kPersistentKeepalive;
  return actions;
}

std::optional<SteadyTime> PeerTimers::nextDeadline() const {
  std::optional<SteadyTime> best;
  for (const auto* t : {&retransmit_, &keepalive_, &newHandshake_, &zeroKeys_, &persistent_})
    if (*t && (!best || **t < *best)) best = **t;
  return best;
}

void PeerTimers::stop() {
  dead_ = true;
  retransmit_.reset();
  keepalive_.reset();
  newHandshake_.reset();
  zeroKeys_.reset();
  persistent_.reset();
}

}  // namespace veyra::wg
