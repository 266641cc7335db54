/*
 * Builds one Info record by running independent measurements in turn, each writing only its own
 * fields and returning early on failure. Raw numbers come from the detail probes and the processor
 * meter; this code turns them into display texts. One process-wide HostMetrics serves GetInfo, so
 * its processor baseline carries over from call to call.
 */
#include "sysinfo/metrics.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "sysinfo/detail/probes.hpp"

namespace veyra::sysinfo {
namespace {

constexpr std::array<const char*, 2> kDiskPaths = {"/", "/opt"};

std::string formatPercent(double percent) {
  char text[32];
  // 73.684 becomes "73.68 %"; snprintf never writes past the buffer.
  std::snprintf(text, sizeof text, "%.2f %%", percent);
  return text;
}

// Whole GiB, rounded down.
std::string formatGiB(std::uint64_t bytes) { return std::to_string(bytes >> 30) + " G"; }

void measureHost(Info& info) {
  struct utsname host {};
  // On failure OS, Kernel and Arch all stay empty.
  if (::uname(&host) != 0) return;
  info.OS = host.sysname;
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::ranges::transform(info.OS, info.OS.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  info.Kernel = host.release;
  info.Arch = host.machine;
}

void measureMemory(const MetricsSources& sources, Info& info) {
  auto memory = detail::readMemory(sources.procMeminfo);
  if (!memory) return;
  // Clamped to 0 because the unsigned subtraction would wrap to a huge value if more were
  // available than the total.
  std::uint64_t used =
      memory->totalBytes > memory->availableBytes ? memory->totalBytes - memory->availableBytes : 0;
  info.MemoryTotal = formatGiB(memory->totalBytes);
  info.MemoryFree = formatGiB(memory->availableBytes);
  info.MemoryUsedPercent =
      formatPercent(static_cast<double>(used) / static_cast<double>(memory->totalBytes) * 100.0);
}

void measureDisks(const MetricsSources& sources, Info& info) {
  for (const char* path : kDiskPaths) {
    struct statvfs fs {};
    // Testing the function first matters: calling an empty std::function throws, which would end
    // the whole measurement.
    if (!sources.statFileSystem || sources.statFileSystem(path, &fs) != 0) continue;
    auto disk = detail::diskSample(fs);
    // Mount points are not compared, so when "/opt" lies on the root file system both entries show
    // the same figures.
    info.DiskInfos.push_back(DiskInfo{path, formatGiB(disk.totalBytes), formatGiB(disk.freeBytes),
                                      formatPercent(disk.usedPercent)});
  }
}

void measureNetwork(const MetricsSources& sources, Info& info) {
  auto totals = detail::readNetTotals(sources.procNetDev, sources.virtualNetDir);
  if (!totals) return;
  info.NetTotalSent = totals->sent;
  info.NetTotalReceived = totals->received;
}

HostMetrics& processMetrics() {
  // A function-local static is built once, on first use, even with concurrent callers.
  static HostMetrics metrics;
  return metrics;
}

// Constructed during static initialisation so the processor baseline is
// the state at program start, not at the first heartbeat.
[[maybe_unused]] HostMetrics& gStartupMetrics = processMetrics();

}  // namespace

// cpu_ reads the path from the member, as the parameter has been moved from; this relies on
// sources_ being declared before cpu_.
HostMetrics::HostMetrics(MetricsSources sources)
    : sources_(std::move(sources)), cpu_(sources_.procStat) {}

Info HostMetrics::measure() {
  Info info;
  measureHost(info);
  info.SystemTime = static_cast<std::int64_t>(std::time(nullptr));
  if (auto percent = cpu_.measure()) info.CPUPercent = formatPercent(*percent);
  measureMemory(sources_, info);
  measureDisks(sources_, info);
  measureNetwork(sources_, info);
  return info;
}

Info GetInfo() { return processMetrics().measure(); }

}  // namespace veyra::sysinfo
