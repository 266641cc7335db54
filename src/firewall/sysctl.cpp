#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "firewall/firewall.hpp"
#include "util/text.hpp"

namespace veyra::firewall {

namespace {

constexpr std::string_view kIPForwardKey = "net.ipv4.ip_forward";

bool isSectionHeader(std::string_view line) { return util::trim(line).starts_with('['); }

bool setsIPForward(std::string_view line) {
  auto t = util::trim(line);
  if (t.empty() || t.front() == '#' || t.front() == ';') return false;
  auto eq = t.find('=');
  return eq != std::string_view::npos && util::trim(t.substr(0, eq)) == kIPForwardKey;
}

// Every assignment of the key in the unnamed top section gets `value`, so
// sysctl -p ends with it; without one, a line is added at the end of that
// section. Everything else, comments included, stays as it was.
std::vector<std::string> withIPForward(std::vector<std::string> lines, bool on) {
  const std::string assignment = std::string(kIPForwardKey) + " = " + (on ? "1" : "0");
  bool found = false;
  std::size_t sectionEnd = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isSectionHeader(lines[i])) {
      sectionEnd = i;
      break;
    }
    if (setsIPForward(lines[i])) {
      lines[i] = assignment;
      found = true;
    }
  }
  if (!found) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), assignment);
  return lines;
}

}  // namespace

util::Status SetSystemIPForward(bool on, const Host& host) {
  std::error_code ec;
  if (!std::filesystem::exists(host.sysctlConf, ec)) return util::fail("can not find ip forward config");

  std::vector<std::string> lines;
  {
    std::ifstream in(host.sysctlConf);
    if (!in) return util::fail("read the ip forward config error");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (in.bad()) return util::fail("read the ip forward config error");
  }

  lines = withIPForward(std::move(lines), on);
  {
    std::ofstream out(host.sysctlConf, std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    out.flush();
    if (!out) return util::fail("edit the ip forward config error");
  }

  // sysctl -p reads /etc/sysctl.conf by itself; any other file is named.
  std::vector<std::string> argv{"sysctl", "-p"};
  if (host.sysctlConf != kSysctlConfPath) argv.push_back(host.sysctlConf);
  auto out = util::runChecked(*host.runner, argv);
  if (!out) return util::fail(out.error());
  return util::ok();
}

}  // namespace veyra::firewall
