#include "firewall/nonce_table.hpp"

#include <cstring>

#include "codec/crypto.hpp"
#include "log/logger.hpp"

namespace veyra::firewall {

std::size_t NonceTable::KeyHash::operator()(const Key& k) const noexcept {
  // The key is already a cryptographic digest: any 8 of its bytes hash well.
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

bool NonceTable::insert(std::string_view nonce, KnockClock::time_point now) {
  // Keyed by digest so that every entry costs the same whatever the nonce
  // length (a client may send up to ~200 bytes).
  Key key;
  const std::string digest = codec::sha256(nonce);
  std::memcpy(key.data(), digest.data(), key.size());

  std::lock_guard lock(mu_);
  if (keys_.contains(key)) return false;
  bool evicted = false;
  while (order_.size() >= capacity_) {
    keys_.erase(order_.front().key);
    order_.pop_front();
    ++evictions_;
    evicted = true;
  }
  if (evicted && !evictionLogged_) {
    evictionLogged_ = true;
    logs::knock().printf("nonce table full at {} entries, forgetting the oldest nonces", capacity_);
  }
  keys_.insert(key);
  order_.push_back(Entry{now, key});
  return true;
}

std::size_t NonceTable::sweep(KnockClock::time_point now) {
  std::lock_guard lock(mu_);
  evictionLogged_ = false;
  std::size_t removed = 0;
  while (!order_.empty() && now - order_.front().seen > kNonceMaxAge) {
    keys_.erase(order_.front().key);
    order_.pop_front();
    ++removed;
  }
  return removed;
}

std::size_t NonceTable::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::uint64_t NonceTable::evictions() const {
  std::lock_guard lock(mu_);
  return evictions_;
}

}  // namespace veyra::firewall
