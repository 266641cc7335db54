/*
 * Turns kernel text files and a statvfs result into plain numbers for the caller to format. The
 * two file readers share one pattern: read line by line, split at the first colon, and parse
 * digits strictly through parseUnsigned. A value that cannot be parsed becomes nullopt rather than
 * a guess. The disk function is pure arithmetic and cannot fail. No state is kept between calls.
 */
#include "sysinfo/detail/probes.hpp"
#include "util/text.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace veyra::sysinfo::detail {
namespace {

std::optional<std::uint64_t> parseUnsigned(std::string_view token) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars stops at the first non-digit, so the end check is what rejects "12x"; empty text, a
  // minus sign and a value above 64 bits fail through ec.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// "MemTotal:       16318508 kB" -> bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view rest) {
  std::istringstream in{std::string(rest)};
  std::string number, unit;
  in >> number >> unit;
  auto v = parseUnsigned(number);
  if (!v) return std::nullopt;
  // 16318508 kB gives 16710152192 bytes; a unit other than kB yields nothing rather than a wrongly
  // scaled figure.
  if (unit == "kB") return *v * 1024;
  if (unit.empty()) return *v;
  return std::nullopt;
}

std::optional<std::set<std::string>> listNames(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.insert(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be tested again here or a partial listing would pass as complete.
  if (ec) return std::nullopt;
  return names;
}

// Receive columns come first (bytes is column 0), transmit columns follow
// the eight receive ones (bytes is column 8).
constexpr std::size_t kReceivedBytes = 0;
constexpr std::size_t kSentBytes = 8;

}  // namespace

std::optional<MemorySample> readMemory(const std::string& procMeminfo) {
  std::ifstream in(procMeminfo);
  std::optional<std::uint64_t> total, available;
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key(line.data(), colon);
    std::string_view rest = std::string_view(line).substr(colon + 1);
    if (key == "MemTotal") total = meminfoBytes(rest);
    else if (key == "MemAvailable") available = meminfoBytes(rest);
  }
  // A file that cannot be opened also ends here, since the loop never runs and both values stay
  // unset. The nonzero total lets the caller divide by it.
  if (!total || !available || *total == 0) return std::nullopt;
  return MemorySample{*total, *available};
}

DiskSample diskSample(const struct statvfs& fs) {
  std::uint64_t unit = fs.f_frsize;
  std::uint64_t used = fs.f_blocks >= fs.f_bfree ? fs.f_blocks - fs.f_bfree : 0;
  // With 1000 blocks, 300 free and 250 available, used is 700 and usable 950, giving 73.68 %; the
  // 50 reserved blocks count in neither.
  std::uint64_t usable = used + fs.f_bavail;
  DiskSample d;
  d.totalBytes = static_cast<std::uint64_t>(fs.f_blocks) * unit;
  d.freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * unit;
  d.usedPercent = usable == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(usable) * 100.0;
  return d;
}

std::optional<NetTotals> readNetTotals(const std::string& procNetDev,
                                       const std::string& virtualNetDir) {
  auto virtualNames = listNames(virtualNetDir);
  if (!virtualNames) return std::nullopt;
  std::ifstream in(procNetDev);
  if (!in) return std::nullopt;
  NetTotals totals;
  std::string line;
  // The two header lines carry no colon; every interface line does, and
  // older kernels leave no space between the colon and the first counter.
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(util::trim(std::string_view(line).substr(0, colon)));
    std::istringstream counters(line.substr(colon + 1));
    std::vector<std::uint64_t> columns;
    std::string token;
    // Reading stops after nine columns, enough to reach index 8, so later counters are never
    // parsed.
    while (columns.size() <= kSentBytes && counters >> token) {
      auto v = parseUnsigned(token);
      if (!v) return std::nullopt;
      columns.push_back(*v);
    }
    if (name.empty() || columns.size() <= kSentBytes) return std::nullopt;
    // Comes after the column checks, so a malformed line of a virtual interface also fails the
    // whole reading.
    if (virtualNames->contains(name)) continue;
    totals.received += columns[kReceivedBytes];
    totals.sent += columns[kSentBytes];
  }
  return totals;
}

}  // namespace veyra::sysinfo::detail
