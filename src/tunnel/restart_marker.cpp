/*
 * Keeps a small file holding the pid of the process that set it; readers treat it as a mark while
 * that pid still exists. Writer and reader derive its path from the pid file's, so both must
 * resolve the same one.
 */
#include "tunnel/restart_marker.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "util/text.hpp"
#include "wg/tunnel_service.hpp"

namespace veyra::tunnel {

std::string restartMarkerPath() {
  const std::string& pidFile = wg::pidFilePath();
  auto slash = pidFile.rfind('/');
  std::string dir = slash == std::string::npos ? "." : pidFile.substr(0, slash);
  return dir + "/veyra_tunnel.restarting";
}

void markTunnelRestarting(bool restarting) {
  const std::string path = restartMarkerPath();
  if (!restarting) {
    ::unlink(path.c_str());
    return;
  }
  std::ofstream out(path, std::ios::trunc);
  out << ::getpid();
}

bool tunnelRestartMarked() {
  std::ifstream in(restartMarkerPath());
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text(util::trim(content));
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return false;
  // Signal 0 delivers nothing and just tests existence; EPERM means the process exists but may not
  // be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace veyra::tunnel
