// The sliding window that rejects replayed transport counters. A bitmap of
// 2048 bits in 64-bit blocks: counters up to kReplayWindow behind the
// greatest one accepted are tracked exactly, older ones are refused.
// Not thread-safe; the keypair's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace veyra::wg {

inline constexpr std::size_t kReplayBitmapBits = 2048;
// One block is always being rotated in, so the exact window is one block
// shorter than the bitmap.
inline constexpr std::uint64_t kReplayWindow = kReplayBitmapBits - 64;
// Counters at or beyond this are never valid (REJECT_AFTER_MESSAGES).
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t(0) - (1ull << 13);

class ReplayWindow {
 public:
  // Accepts `counter` once: false if it was seen, is too old or too large.
  // Call only after the packet authenticated.
  bool accept(std::uint64_t counter);
  void reset();

 private:
  static constexpr std::size_t kBlocks = kReplayBitmapBits / 64;
  std::uint64_t greatest_ = 0;
  std::array<std::uint64_t, kBlocks> bitmap_{};
};

}  // namespace veyra::wg
