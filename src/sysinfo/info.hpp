// The host-metrics record every server puts into its heartbeat and the
// dashboard shows per server. Figures are display texts prepared by the
// sending server, so receivers show them exactly as they arrive.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"

namespace veyra::sysinfo {

// One measured mount point.
struct DiskInfo {
  std::string DiskName;         // the path measured ("/" or "/opt")
  std::string DiskTotal;        // "%d G"
  std::string DiskFree;         // "%d G"
  std::string DiskUsedPercent;  // "%.2f %%"

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("DiskName", "diskName", &DiskInfo::DiskName),
                      field("DiskTotal", "diskTotal", &DiskInfo::DiskTotal),
                      field("DiskFree", "diskFree", &DiskInfo::DiskFree),
                      field("DiskUsedPercent", "diskUsedPercent", &DiskInfo::DiskUsedPercent)};
  }
  bool operator==(const DiskInfo&) const = default;
};

// Host metrics. Every field is always written (no omit-empty): a receiver
// tells a failed measurement by its empty text or zero number. The time
// stamp and byte counters keep their 9-byte MessagePack form whatever their
// value, because peers decode them as fixed 64-bit integers.
struct Info {
  std::string OS;      // lower-case operating-system family, "linux"
  std::string Kernel;  // kernel release
  std::string Arch;    // machine architecture, "x86_64"
  std::int64_t SystemTime = 0;  // Unix seconds
  std::string CPUPercent;       // "%.2f %%"
  std::string MemoryTotal;      // "%d G"
  std::string MemoryFree;       // "%d G"
  std::string MemoryUsedPercent;  // "%.2f %%"
  std::vector<DiskInfo> DiskInfos;
  std::uint64_t NetTotalSent = 0;      // bytes, physical interfaces only
  std::uint64_t NetTotalReceived = 0;  // bytes, physical interfaces only

  static constexpr auto fields() {
    using codec::field;
    using codec::kFixed64;
    return std::tuple{field("OS", "OS", &Info::OS),
                      field("Kernel", "kernel", &Info::Kernel),
                      field("Arch", "arch", &Info::Arch),
                      field("SystemTime", "systemTime", &Info::SystemTime, kFixed64),
                      field("CPUPercent", "CPUPercent", &Info::CPUPercent),
                      field("MemoryTotal", "memoryTotal", &Info::MemoryTotal),
                      field("MemoryFree", "memoryFree", &Info::MemoryFree),
                      field("MemoryUsedPercent", "memoryUsedPercent", &Info::MemoryUsedPercent),
                      field("DiskInfos", "diskInfos", &Info::DiskInfos),
                      field("NetTotalSent", "netTotalSent", &Info::NetTotalSent, kFixed64),
                      field("NetTotalReceived", "netTotalReceived", &Info::NetTotalReceived,
                            kFixed64)};
  }
  bool operator==(const Info&) const = default;
};

}  // namespace veyra::sysinfo
