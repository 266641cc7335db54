// The knock server's memory of nonces it has seen, so a captured datagram
// cannot be sent again. Entries are forgotten by the sweeper once they are
// older than kNonceMaxAge; the table also holds at most kMaxNonces entries
// and drops the oldest when a new one would pass that. Thread-safe: the
// receiving thread and the sweeper share it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace veyra::firewall {

using KnockClock = std::chrono::steady_clock;

// How long a nonce is remembered at least, and how often the sweeper looks:
// together a nonce stays between 600 and about 900 seconds.
inline constexpr std::chrono::seconds kNonceMaxAge{600};
inline constexpr std::chrono::seconds kNonceSweepInterval{300};

// Anyone holding the shared knock code can send valid knocks with fresh
// nonces as fast as the link allows, and every one of them stays for up to
// 900 s. A million entries (roughly 100 MB, each keyed by a fixed-size
// digest whatever nonce length the client chose) is far above any honest
// load (over 1,100 knocks per second sustained for the whole window) while
// keeping such a flood from exhausting memory. Past it, the oldest nonces
// go first: they are the ones closest to being forgotten anyway.
inline constexpr std::size_t kMaxNonces = 1'000'000;

class NonceTable {
 public:
  explicit NonceTable(std::size_t capacity = kMaxNonces) : capacity_(capacity > 0 ? capacity : 1) {}

  // Enters `nonce` as first seen at `now` and returns true, or returns false
  // when it is already present (a replay). When the table is full the oldest
  // entry makes room; the first such eviction after a sweep is logged.
  bool insert(std::string_view nonce, KnockClock::time_point now);

  // Forgets every nonce whose age at `now` exceeds kNonceMaxAge and re-arms
  // the eviction log line. Returns how many were forgotten.
  std::size_t sweep(KnockClock::time_point now);

  std::size_t size() const;
  std::uint64_t evictions() const;  // since construction

 private:
  using Key = std::array<std::uint8_t, 32>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    KnockClock::time_point seen;
    Key key;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_set<Key, KeyHash> keys_;
  std::deque<Entry> order_;  // first-seen order, which is age order
  std::uint64_t evictions_ = 0;
  bool evictionLogged_ = false;
};

}  // namespace veyra::firewall
