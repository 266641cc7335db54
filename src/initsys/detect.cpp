/*
 * Finds out which init system the host uses by probing files and tools under its root prefix.
 * Detect tries systemd, Upstart and OpenRC in that order and takes the first match. SysV is the
 * answer when none matches and has no probe of its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "initsys/detail/host_io.hpp"
#include "initsys/service.hpp"
#include "util/program.hpp"
#include "util/text.hpp"

namespace veyra::initsys {
namespace {

// A file that cannot be opened yields an empty string, so a missing /proc/1/comm counts as no
// match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool isSystemd(const Host& host) {
  if (detail::pathExists(detail::hostPath(host, "/run/systemd/system"))) return true;
  // The kernel ends comm with a newline, which trim removes before the comparison.
  return util::trim(readFile(detail::hostPath(host, "/proc/1/comm"))) == "systemd";
}

bool isUpstart(const Host& host) {
  if (detail::pathExists(detail::hostPath(host, "/sbin/upstart-udev-bridge"))) return true;
  std::string initctl = detail::hostPath(host, "/sbin/initctl");
  if (!detail::pathExists(initctl)) return false;
  // The path alone does not decide: the tool must run, exit with 0 and name upstart in its version
  // output.
  auto out = detail::runCommand(host, {initctl, "--version"});
  return out && out->find("initctl (upstart") != std::string::npos;
}

bool onSearchPath(const Host& host, const std::string& program) {
  const std::string path = host.searchPath.empty() ? util::programSearchPath() : host.searchPath;
  return util::findOnSearchPath(program, path, host.root).has_value();
}

bool isOpenRC(const Host& host) {
  if (onSearchPath(host, "openrc-init")) return true;
  std::ifstream inittab(detail::hostPath(host, "/etc/inittab"));
  // Matches an inittab line such as "::sysinit:/sbin/openrc sysinit"; a missing inittab gives no
  // lines and so false.
  static const std::regex sysinit("::sysinit:.*openrc.*sysinit");
  std::string line;
  while (std::getline(inittab, line)) {
    if (std::regex_search(line, sysinit)) return true;
  }
  return false;
}

}  // namespace

std::string_view systemName(System system) {
  switch (system) {
    case System::Systemd: return "linux-systemd";
    case System::Upstart: return "linux-upstart";
    case System::OpenRC: return "linux-openrc";
    case System::SysV: return "unix-systemv";
  }
  return "unix-systemv";
}

System Detect(const Host& host) {
  if (isSystemd(host)) return System::Systemd;
  if (isUpstart(host)) return System::Upstart;
  if (isOpenRC(host)) return System::OpenRC;
  return System::SysV;
}

}  // namespace veyra::initsys
