#include "sysinfo/detail/cpu_meter.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace veyra::sysinfo::detail {
namespace {

// user nice system idle iowait irq softirq steal; the guest columns that
// may follow are already counted in user and nice.
constexpr std::size_t kSummedColumns = 8;
constexpr std::size_t kMinColumns = 4;
constexpr std::size_t kIdle = 3;
constexpr std::size_t kIowait = 4;

std::optional<CpuTimes> parseAggregateLine(const std::string& line) {
  std::istringstream in(line);
  std::string label;
  in >> label;
  if (label != "cpu") return std::nullopt;
  std::vector<std::uint64_t> columns;
  std::string token;
  while (columns.size() < kSummedColumns && in >> token) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    columns.push_back(v);
  }
  if (columns.size() < kMinColumns) return std::nullopt;
  CpuTimes t;
  for (auto v : columns) t.total += v;
  // Waiting for I/O is idle time from the processor's point of view.
  std::uint64_t idle = columns[kIdle] + (columns.size() > kIowait ? columns[kIowait] : 0);
  t.busy = t.total - idle;
  return t;
}

}  // namespace

std::optional<CpuTimes> readCpuTimes(const std::string& procStat) {
  std::ifstream in(procStat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("cpu ")) return parseAggregateLine(line);
  }
  return std::nullopt;
}

CpuMeter::CpuMeter(std::string procStat)
    : procStat_(std::move(procStat)), previous_(readCpuTimes(procStat_)) {}

std::optional<double> CpuMeter::measure() {
  // Read under the lock so concurrent callers store readings in the order
  // they took them.
  std::lock_guard lock(mu_);
  auto now = readCpuTimes(procStat_);
  if (!now) return std::nullopt;
  auto before = previous_;
  previous_ = now;
  if (!before || now->total < before->total) return std::nullopt;
  std::uint64_t totalDelta = now->total - before->total;
  // No tick has passed since the last reading: nothing was used.
  if (totalDelta == 0) return 0.0;
  // Busy can shrink slightly when the kernel moves ticks between iowait and
  // idle; that is no use at all rather than a negative figure.
  std::uint64_t busyDelta = now->busy > before->busy ? now->busy - before->busy : 0;
  if (busyDelta > totalDelta) busyDelta = totalDelta;
  return static_cast<double>(busyDelta) / static_cast<double>(totalDelta) * 100.0;
}

}  // namespace veyra::sysinfo::detail
