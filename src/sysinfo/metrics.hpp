// Host metrics for the heartbeat: measures this host into an `Info` record
// without waiting. A measurement that fails leaves its fields empty or zero
// and never stops the others; nothing is reported to the caller.
#pragma once

#include <sys/statvfs.h>

#include <functional>
#include <string>

#include "sysinfo/detail/cpu_meter.hpp"
#include "sysinfo/info.hpp"

namespace veyra::sysinfo {

// Where the figures come from. The defaults are the live kernel interfaces;
// tests point them at fixture files.
struct MetricsSources {
  std::string procStat = "/proc/stat";
  std::string procMeminfo = "/proc/meminfo";
  std::string procNetDev = "/proc/net/dev";
  // Its entries name the virtual interfaces (loopback, tunnels, bridges),
  // whose traffic is left out of the network totals.
  std::string virtualNetDir = "/sys/devices/virtual/net";
  // statvfs(2) or a stand-in: 0 and `out` filled on success.
  std::function<int(const char* path, struct statvfs* out)> statFileSystem = ::statvfs;
};

class HostMetrics {
 public:
  // Takes the processor baseline from `sources` now: the first measure()
  // reports the use since construction.
  explicit HostMetrics(MetricsSources sources = {});

  // A freshly measured record: host, time, processor, memory, disks "/"
  // then "/opt" (a path that cannot be measured adds no entry), network.
  // Thread-safe.
  Info measure();

 private:
  const MetricsSources sources_;
  detail::CpuMeter cpu_;
};

// Measures this host. The processor figure is the use since the previous
// call in this process; the first call covers the time since program start,
// because the baseline is taken while the program initialises its statics.
// Thread-safe.
Info GetInfo();

}  // namespace veyra::sysinfo
