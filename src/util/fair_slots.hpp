// A bound on work in progress with a share per key: at most `total` holders
// at once, and at most `perKey` of them with the same key, so one key that
// asks in a loop cannot take the slots the others need.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace veyra::util {

class FairSlots {
 public:
  enum class Refusal { None, AllBusy, ShareUsed };

  // A held slot, given back when the lease ends. Empty when refused.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    bool held() const { return owner_ != nullptr; }
    // Why the slot was refused; None when held.
    Refusal refusal() const { return refusal_; }

   private:
    friend class FairSlots;
    struct Release {
      void operator()(FairSlots* slots) const;
      std::string key;
    };
    std::unique_ptr<FairSlots, Release> owner_;
    Refusal refusal_ = Refusal::None;
  };

  FairSlots(std::size_t total, std::size_t perKey) : total_(total), perKey_(perKey) {}
  FairSlots(const FairSlots&) = delete;
  FairSlots& operator=(const FairSlots&) = delete;

  // A slot for `key` if the key's share and the total allow one. The share
  // is checked first: a key over its share is told so even when the total
  // is used up too. Thread-safe; the FairSlots must outlive its leases.
  Lease acquire(const std::string& key);
  std::size_t inUse() const;

 private:
  void release(const std::string& key);

  const std::size_t total_;
  const std::size_t perKey_;
  mutable std::mutex mu_;
  std::size_t inUse_ = 0;
  std::unordered_map<std::string, std::size_t> byKey_;  // only keys holding slots
};

}  // namespace veyra::util
