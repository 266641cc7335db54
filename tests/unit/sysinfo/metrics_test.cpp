/*
 * Checks how raw kernel counters become the formatted figures of the host record. The fixture
 * points the metrics object at files in a temporary directory and at a table of file systems, so a
 * test writes its input, measures and compares. Processor use needs two readings: constructing the
 * object takes the baseline and each measurement compares with the last good reading, so the order
 * of writing and constructing matters there. Memory, disk and network figures come from a single
 * reading. A source that fails leaves its own fields empty or zero, and the last test runs against
 * the real machine.
 */
#include "sysinfo/metrics.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace veyra::sysinfo {
namespace {

namespace fs = std::filesystem;

// A private directory standing in for /proc and /sys, plus a statvfs
// stand-in answering from a table of mount points.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and that same
    // string then holds the real path.
    std::string pattern = (fs::temp_directory_path() / "sysinfo_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Present but empty, the directory means that no interface is virtual. A test that needs it
    // missing points the source at another path.
    fs::create_directories(root_ / "virtual");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The temporary stream is closed at the end of the statement, so the content is on file before
  // the next measurement reads it. Truncating lets a test replace an earlier reading.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::trunc) << content;
  }
  // The name of the entry is what marks an interface; the file itself stays empty.
  void markVirtual(const std::string& interface) {
    std::ofstream(root_ / "virtual" / interface) << "";
  }

  MetricsSources sources() {
    MetricsSources s;
    s.procStat = (root_ / "stat").string();
    s.procMeminfo = (root_ / "meminfo").string();
    s.procNetDev = (root_ / "net_dev").string();
    s.virtualNetDir = (root_ / "virtual").string();
    // Answers like statvfs itself, with -1 and errno for an unknown path. It looks into the
    // fixture's table at the time of the call, so mounts may still change after the sources are
    // built, but the sources must not outlive the fixture.
    s.statFileSystem = [this](const char* path, struct statvfs* out) {
      auto it = mounts_.find(path);
      if (it == mounts_.end()) {
        errno = ENOENT;
        return -1;
      }
      *out = it->second;
      return 0;
    };
    return s;
  }

  fs::path root_;
  std::map<std::string, struct statvfs> mounts_;
};

// Per-processor lines follow the aggregate one; their figures would give a
// different answer if they were read instead.
std::string procStat(const std::string& aggregate) {
  // The arguments begin with a space, which gives the two spaces found after "cpu" in the real
  // file. The cpu0 line alone would read as 99.99 % busy.
  return "cpu " + aggregate + "\ncpu0 9999 0 0 1 0 0 0 0 0 0\nintr 12345 0 0\nctxt 777\n";
}

struct CpuCase {
  const char* name;
  std::string baseline;
  std::string next;
  std::string expected;
};

TEST_F(HostFixture, ProcessorUseIsTheBusyShareSinceTheBaseline) {
  // The columns are user, nice, system, idle, iowait, irq, softirq, steal, guest and guest nice.
  // In the first case user grows by 50 and idle by 150, so 50 / 200 gives 25.00 %. In the guest
  // case 10 / 40 gives the same, while adding the two guest columns again would give 110 / 140, or
  // 78.57 %. Equal readings give zero instead of a division by zero, and counters that shrink or
  // cannot be parsed give an empty text.
  const CpuCase cases[] = {
      {"quarter busy", procStat(" 100 0 100 800 0 0 0 0 0 0"),
       procStat(" 150 0 100 950 0 0 0 0 0 0"), "25.00 %"},
      {"iowait counts as idle", procStat(" 0 0 0 0 0 0 0 0"), procStat(" 10 0 0 20 10 0 0 0"),
       "25.00 %"},
      {"irq, softirq and steal count as busy", procStat(" 0 0 0 0 0 0 0 0"),
       procStat(" 0 0 0 30 0 4 3 3"), "25.00 %"},
      {"guest time is already in user time", procStat(" 0 0 0 0 0 0 0 0 0 0"),
       procStat(" 10 0 0 30 0 0 0 0 50 50"), "25.00 %"},
      {"kernel with only four columns", procStat(" 0 0 0 0"), procStat(" 1 1 1 1"), "75.00 %"},
      {"no tick elapsed", procStat(" 5 0 5 90"), procStat(" 5 0 5 90"), "0.00 %"},
      {"fully busy", procStat(" 0 0 0 0"), procStat(" 70 0 30 0"), "100.00 %"},
      {"counters went backwards", procStat(" 500 0 0 500"), procStat(" 100 0 0 100"), ""},
      {"no aggregate line", procStat(" 0 0 0 0"), "cpu0 1 2 3 4\n", ""},
      {"aggregate line too short", procStat(" 0 0 0 0"), procStat(" 1 2 3"), ""},
      {"garbage counter", procStat(" 0 0 0 0"), procStat(" 1 x 3 4"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("stat", c.baseline);
    // Has to stand between the two writes, since construction reads the baseline.
    HostMetrics metrics(sources());
    write("stat", c.next);
    EXPECT_EQ(metrics.measure().CPUPercent, c.expected);
  }
}

TEST_F(HostFixture, EachProcessorFigureComparesWithThePreviousReading) {
  write("stat", procStat(" 0 0 0 0"));
  HostMetrics metrics(sources());
  write("stat", procStat(" 50 0 0 50"));
  EXPECT_EQ(metrics.measure().CPUPercent, "50.00 %");
  // 10 busy ticks out of 100 since the previous measurement. Compared with the first baseline it
  // would be 60 / 200, or 30.00 %.
  write("stat", procStat(" 60 0 0 140"));
  EXPECT_EQ(metrics.measure().CPUPercent, "10.00 %");
}

TEST_F(HostFixture, WithoutABaselineTheFirstReadingBecomesOne) {
  HostMetrics metrics(sources());  // no stat file yet
  write("stat", procStat(" 10 0 0 10"));
  EXPECT_EQ(metrics.measure().CPUPercent, "");
  // 3 busy and 9 idle ticks since the reading before, which gave no figure but was kept: 3 / 12.
  write("stat", procStat(" 13 0 0 19"));
  EXPECT_EQ(metrics.measure().CPUPercent, "25.00 %");
}

TEST_F(HostFixture, FailedReadingKeepsTheLastGoodOne) {
  write("stat", procStat(" 0 0 0 0"));
  HostMetrics metrics(sources());
  write("stat", "cpu broken\n");
  EXPECT_EQ(metrics.measure().CPUPercent, "");
  // Measured from the zeros read at construction, 1 / 4, because the broken reading did not
  // replace them.
  write("stat", procStat(" 1 0 0 3"));
  EXPECT_EQ(metrics.measure().CPUPercent, "25.00 %");
}

struct MemoryCase {
  const char* name;
  std::string meminfo;
  std::string total, free, usedPercent;
};

TEST_F(HostFixture, MemoryInWholeGiBAndUsedShareOfAvailable) {
  // 1572864 kB are 1.5 GiB, shown as 1 G, and the 0.5 GiB available show as 0 G. The share comes
  // from the unrounded figures, 1048576 / 1572864. Using MemFree instead would give 99.93 %. If
  // either line is missing or unusable, all three fields stay empty, even when the other line
  // could be read.
  const MemoryCase cases[] = {
      {"1.5 GiB rounds down",
       "MemTotal:        1572864 kB\nMemFree:           1024 kB\nMemAvailable:     524288 kB\n",
       "1 G", "0 G", "66.67 %"},
      {"available listed before total",
       "MemAvailable:    4194304 kB\nBuffers:  12 kB\nMemTotal:       16777216 kB\n", "16 G", "4 G",
       "75.00 %"},
      {"no MemAvailable", "MemTotal:        1572864 kB\nMemFree:     1024 kB\n", "", "", ""},
      {"zero total", "MemTotal:  0 kB\nMemAvailable:  0 kB\n", "", "", ""},
      {"unparsable total", "MemTotal:  lots kB\nMemAvailable:  1 kB\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("meminfo", c.meminfo);
    Info info = HostMetrics(sources()).measure();
    EXPECT_EQ(info.MemoryTotal, c.total);
    EXPECT_EQ(info.MemoryFree, c.free);
    EXPECT_EQ(info.MemoryUsedPercent, c.usedPercent);
  }
}

// 10 GiB in 1 MiB fragments; 3 GiB not in use, of which 0.5 GiB is
// reserved for root. Like df, the used share leaves the reserve out:
// 7168 / (7168 + 2560), where used/total would give 70.00 %.
struct statvfs tenGiBDisk() {
  struct statvfs s {};
  // Block counts are in units of f_frsize. The smaller f_bsize is set apart on purpose of the
  // check: with it the disk would come to 40 MiB and read 0 G.
  s.f_frsize = 1u << 20;
  s.f_bsize = 1u << 12;
  s.f_blocks = 10240;
  s.f_bfree = 3072;
  s.f_bavail = 2560;
  return s;
}

TEST_F(HostFixture, OptOnTheRootFileSystemGivesTwoEqualEntries) {
  mounts_["/"] = tenGiBDisk();
  mounts_["/opt"] = tenGiBDisk();
  Info info = HostMetrics(sources()).measure();
  ASSERT_EQ(info.DiskInfos.size(), 2u);
  // The free figure is the 2560 MiB open to ordinary users, 2.5 GiB rounded down, and not the 3
  // GiB that include the reserve.
  EXPECT_EQ(info.DiskInfos[0], (DiskInfo{"/", "10 G", "2 G", "73.68 %"}));
  EXPECT_EQ(info.DiskInfos[1], (DiskInfo{"/opt", "10 G", "2 G", "73.68 %"}));
}

TEST_F(HostFixture, PathThatCannotBeMeasuredAddsNoEntry) {
  mounts_["/"] = tenGiBDisk();
  Info info = HostMetrics(sources()).measure();
  ASSERT_EQ(info.DiskInfos.size(), 1u);
  EXPECT_EQ(info.DiskInfos[0].DiskName, "/");

  // Now the other way round: a failure on "/" does not stop "/opt" from being measured.
  mounts_.clear();
  mounts_["/opt"] = tenGiBDisk();
  info = HostMetrics(sources()).measure();
  ASSERT_EQ(info.DiskInfos.size(), 1u);
  EXPECT_EQ(info.DiskInfos[0].DiskName, "/opt");
}

TEST_F(HostFixture, EmptyFileSystemReadsZeroPercent) {
  struct statvfs empty {};
  // The call succeeds with all counts zero, so there is an entry, unlike for a path that fails,
  // and the share must not divide by zero.
  mounts_["/"] = empty;
  Info info = HostMetrics(sources()).measure();
  ASSERT_EQ(info.DiskInfos.size(), 1u);
  EXPECT_EQ(info.DiskInfos[0], (DiskInfo{"/", "0 G", "0 G", "0.00 %"}));
}

constexpr const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST_F(HostFixture, NetworkTotalsLeaveVirtualInterfacesOut) {
  // The first number is bytes received and the ninth bytes sent: 5000 + 20 and 7000 + 30. In the
  // wlan0 line the count follows the colon directly, so the name ends at the colon and not at a
  // space.
  write("net_dev", std::string(kNetDevHeader) +
                       "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                       "  eth0: 5000 50 0 0 0 0 0 0 7000 70 0 0 0 0 0 0\n"
                       "    vy: 300000 9 0 0 0 0 0 0 400000 9 0 0 0 0 0 0\n"
                       " wlan0:20 1 0 0 0 0 0 0 30 1 0 0 0 0 0 0\n");
  markVirtual("lo");
  markVirtual("vy");
  Info info = HostMetrics(sources()).measure();
  EXPECT_EQ(info.NetTotalReceived, 5020u);
  EXPECT_EQ(info.NetTotalSent, 7030u);
}

TEST_F(HostFixture, NetworkTotalsStayZeroWhenASourceFails) {
  const std::string eth0 = "  eth0: 5000 50 0 0 0 0 0 0 7000 70 0 0 0 0 0 0\n";
  struct Case {
    const char* name;
    std::string netDev;  // "" leaves the file missing
    bool virtualDirPresent;
  };
  // The eth0 line is valid in each case that has a file, yet its 5000 and 7000 must not appear: a
  // bad line or a missing directory voids both totals instead of leaving a partial sum.
  const Case cases[] = {
      {"no counters file", "", true},
      {"no virtual directory", std::string(kNetDevHeader) + eth0, false},
      {"truncated interface line", std::string(kNetDevHeader) + eth0 + "  eth1: 1 2 3\n", true},
      {"garbage counter", std::string(kNetDevHeader) + eth0 + "  eth1: 1 2 3 4 5 6 7 8 x\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the previous case's file; removing a file that does not exist is no error.
    fs::remove(root_ / "net_dev");
    if (!c.netDev.empty()) write("net_dev", c.netDev);
    MetricsSources s = sources();
    if (!c.virtualDirPresent) s.virtualNetDir = (root_ / "missing").string();
    Info info = HostMetrics(s).measure();
    EXPECT_EQ(info.NetTotalReceived, 0u);
    EXPECT_EQ(info.NetTotalSent, 0u);
  }
}

TEST_F(HostFixture, UnreadableSourcesLeaveOnlyTheirFieldsEmpty) {
  // No source file is written and no mount is set, so all four kinds of source fail at once.
  // System name, kernel, architecture and time do not depend on them.
  MetricsSources s = sources();
  s.virtualNetDir = (root_ / "missing").string();
  std::int64_t before = std::time(nullptr);
  Info info = HostMetrics(s).measure();
  std::int64_t after = std::time(nullptr);

  EXPECT_EQ(info.OS, "linux");
  EXPECT_FALSE(info.Kernel.empty());
  EXPECT_FALSE(info.Arch.empty());
  EXPECT_GE(info.SystemTime, before);
  EXPECT_LE(info.SystemTime, after);
  EXPECT_EQ(info.CPUPercent, "");
  EXPECT_EQ(info.MemoryTotal, "");
  EXPECT_EQ(info.MemoryFree, "");
  EXPECT_EQ(info.MemoryUsedPercent, "");
  EXPECT_TRUE(info.DiskInfos.empty());
  EXPECT_EQ(info.NetTotalSent, 0u);
  EXPECT_EQ(info.NetTotalReceived, 0u);
}

// The live sources of this machine: the first call already has a baseline
// from program start, and "/" can always be measured.
TEST(GetInfo, MeasuresThisHost) {
  Info info = GetInfo();
  EXPECT_EQ(info.OS, "linux");
  // A failed reading would be an empty text, so the unit at the end shows that a figure was
  // produced without fixing its value.
  EXPECT_TRUE(info.CPUPercent.ends_with(" %")) << info.CPUPercent;
  EXPECT_TRUE(info.MemoryTotal.ends_with(" G")) << info.MemoryTotal;
  ASSERT_FALSE(info.DiskInfos.empty());
  EXPECT_EQ(info.DiskInfos[0].DiskName, "/");
}

}  // namespace
}  // namespace veyra::sysinfo
