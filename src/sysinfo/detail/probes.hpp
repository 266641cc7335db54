// Readers of the host figures other than the processor: memory from
// /proc/meminfo, file-system sizes from statvfs results, network byte
// counters from /proc/net/dev. Each gives raw numbers or nothing; the
// display texts are made by the caller.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veyra::sysinfo::detail {

struct MemorySample {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};

// MemTotal and MemAvailable; nothing when either is missing or the total
// is 0.
std::optional<MemorySample> readMemory(const std::string& procMeminfo);

struct DiskSample {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;  // available to unprivileged users
  double usedPercent = 0;
};

// The figures `df` shows: free is what an ordinary user may still write,
// and the used share leaves the blocks reserved for root out of the
// denominator, so a full disk reads 100 % even with reserve left.
DiskSample diskSample(const struct statvfs& fs);

struct NetTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// Bytes over every interface of `procNetDev` whose name is not an entry of
// `virtualNetDir`. Nothing when either cannot be read or an interface line
// is malformed: a partial sum would look like a plausible figure.
std::optional<NetTotals> readNetTotals(const std::string& procNetDev,
                                       const std::string& virtualNetDir);

}  // namespace veyra::sysinfo::detail
