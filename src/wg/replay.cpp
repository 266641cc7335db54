/*
 * Marks each accepted counter as one bit in a ring of 64-bit blocks, clearing blocks as the
 * greatest counter moves forward.
 */
#include "wg/replay.hpp"

namespace veyra::wg {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t block = counter >> 6;
  if (counter > greatest_) {
    std::uint64_t current = greatest_ >> 6;
    std::uint64_t jump = block - current;
    if (jump > kBlocks) jump = kBlocks;
    // Going from 10 to 130 clears blocks 1 and 2, whose old bits would refuse fresh counters.
    for (std::uint64_t i = 1; i <= jump; ++i) bitmap_[(current + i) % kBlocks] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter >= kReplayWindow) {
    return false;
  }
  std::uint64_t& word = bitmap_[block % kBlocks];
  std::uint64_t bit = std::uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::reset() {
  greatest_ = 0;
  bitmap_.fill(0);
}

}  // namespace veyra::wg
