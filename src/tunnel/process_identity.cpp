/*
 * Splits a process's command line from /proc into its arguments and judges from them whether it is
 * the tunnel service. The second argument must be "ts"; the program is then matched by path, by
 * the base name veyra, and last by the executable behind the pid.
 */
#include "tunnel/process_identity.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string_view>

#include "tunnel/tunnel_process.hpp"
#include "util/program.hpp"

namespace veyra::tunnel {

std::vector<std::string> processArguments(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return {};
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Arguments end in NUL: "veyra\0ts\0" yields "veyra" and "ts", and start then lands on the size,
  // so no empty argument follows.
  while (start < cmdline.size()) {
    auto end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool isTunnelServiceProcess(pid_t pid) {
  const std::vector<std::string> args = processArguments(pid);
  if (args.size() < 2 || args[1] != "ts") return false;
  const std::string& arg0 = args[0];
  auto exe = util::ownExecutable();
  if (exe && arg0 == *exe) return true;
  std::string_view base = arg0;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == "veyra") return true;
  // Started through a link or a relative path: compare the files.
  return exe && util::processExecutable(pid) == *exe;
}

}  // namespace veyra::tunnel
