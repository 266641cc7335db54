// Time in the device: an injectable clock, the protocol's time and message
// limits, and the per-peer timers. Code reports what happened through the
// named events (handshakeInitiated, dataSent, sessionDerived, ...); poll()
// then says which actions are due, so tests drive the rules with a
// simulated clock instead of sleeping. Not thread-safe; the peer's lock
// guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace veyra::wg {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for every timer and age.
  virtual SteadyTime now() const = 0;
  // Wall-clock time for handshake time stamps and last-handshake reports.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};
std::shared_ptr<Clock> systemClock();

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::milliseconds kRekeyTimeoutJitterMax{334};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// The initiator rekeys on receive this long into a session, before the
// responder would have to reject it.
inline constexpr std::chrono::seconds kRekeyOnReceiveAge =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr int kMaxHandshakeAttempts = int(kRekeyAttemptTime / kRekeyTimeout);
// No event arms a timer closer than this to its own time (the shortest is
// a persistent keepalive of 1 s). A timer thread that sleeps until the
// earliest deadline it saw, but never longer than this from the start of
// its scan, therefore never misses one armed while it sleeps: that one is
// due at or after the wake-up, and the next scan sees it.
inline constexpr std::chrono::seconds kShortestTimerDelay{1};
static_assert(kRekeyTimeout >= kShortestTimerDelay && kKeepaliveTimeout >= kShortestTimerDelay &&
              kRejectAfterTime >= kShortestTimerDelay);

// Bits returned by PeerTimers::poll().
enum TimerAction : unsigned {
  kRetransmitHandshake = 1u << 0,  // resend an initiation (a retry)
  kGiveUpHandshake = 1u << 1,      // drop staged packets, stop retrying
  kSendKeepalive = 1u << 2,        // passive keepalive
  kNewHandshake = 1u << 3,         // sent data but heard nothing back
  kZeroKeys = 1u << 4,             // forget every session
  kPersistentKeepalive = 1u << 5,
};

class PeerTimers {
 public:
  void setPersistentKeepalive(std::chrono::seconds interval, SteadyTime now);

  void handshakeInitiated(SteadyTime now);
  void handshakeComplete(SteadyTime now);
  void sessionDerived(SteadyTime now);
  void dataSent(SteadyTime now);
  void dataReceived(SteadyTime now);
  void anyAuthenticatedPacketSent(SteadyTime now);
  void anyAuthenticatedPacketReceived(SteadyTime now);
  void anyAuthenticatedPacketTraversal(SteadyTime now);
  // A handshake started for a reason other than a retry.
  void handshakeRequested() { attempts_ = 0; }

  // The actions due at `now`; each due timer fires once.
  unsigned poll(SteadyTime now);
  // The earliest armed deadline, for a timer thread that sleeps until then.
  std::optional<SteadyTime> nextDeadline() const;
  // The peer is going away: disarm everything and refuse to arm again.
  void stop();
  int attempts() const { return attempts_; }

 private:
  bool dead_ = false;
  int attempts_ = 0;
  bool anotherKeepalive_ = false;
  std::chrono::seconds persistentInterval_{0};
  std::optional<SteadyTime> retransmit_, keepalive_, newHandshake_, zeroKeys_, persistent_;
};

}  // namespace veyra::wg
