// Processor use as the busy share of the CPU time that passed between two
// readings of the aggregate "cpu" line of /proc/stat. Comparing with the
// previous reading instead of sampling over an interval keeps a measurement
// free of waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace veyra::sysinfo::detail {

// Clock ticks summed over all processors since boot.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The aggregate line of a /proc/stat file, or nothing when the file cannot
// be read or has no such line with at least the four classic columns.
std::optional<CpuTimes> readCpuTimes(const std::string& procStat);

class CpuMeter {
 public:
  // Takes the baseline reading now, so the first measure() covers the time
  // since construction.
  explicit CpuMeter(std::string procStat);

  // Busy percentage (0..100) since the previous successful reading. Nothing
  // when the file cannot be read now, when there is no earlier reading to
  // compare with, or when the counters went backwards; the next call then
  // compares with whatever reading succeeded last. Thread-safe.
  std::optional<double> measure();

 private:
  const std::string procStat_;
  std::mutex mu_;
  std::optional<CpuTimes> previous_;  // guarded by mu_
};

}  // namespace veyra::sysinfo::detail
