/*
 * Builds the command lines that create, remove, address and raise the tunnel interface and runs
 * them through the caller's runner. Each step that has an ifconfig or socket variant asks
 * ipPresent() again and picks its branch from the answer, so no choice is carried from one call to
 * the next.
 */
#include "tunnel/link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "tunnel/tunnel_process.hpp"
#include "util/net.hpp"
#include "util/program.hpp"
#include "wg/uapi.hpp"
#include "util/path.hpp"

namespace veyra::tunnel {
namespace {

// Runs a command; a non-zero exit becomes an error whose text is the
// command's combined output.
util::Status runCommand(util::ProcessRunner& runner, const std::vector<std::string>& argv) {
  auto r = util::runChecked(runner, argv);
  if (!r) return util::fail(r.error());
  return util::ok();
}

}  // namespace

bool ipPresent() {
  return util::findOnSearchPath("ip", util::programSearchPath()).has_value();
}

bool linkExists(util::ProcessRunner& runner, const std::string& name) {
  auto probe = runner.run({"ip", "link", "show", "dev", name});
  // Both a runner error and a non-zero exit count as no such link.
  return probe && probe->exitStatus == 0;
}

util::Result<util::ProcessResult> addKernelLink(util::ProcessRunner& runner, const std::string& name) {
  return runner.run({"ip", "link", "add", name, "type", "wireguard"});
}

util::Status deleteLink(util::ProcessRunner& runner, const std::string& name) {
  if (ipPresent()) {
    (void)runner.run({"ip", "link", "delete", "dev", name});
    return util::ok();
  }
  const std::string socket = wg::uapiSocketPath(name);
  // A socket that is already gone counts as removed, so deleting twice succeeds.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return util::fail(util::fileError("remove", socket, errno));
  return util::ok();
}

util::Status setLinkUp(util::ProcessRunner& runner, const std::string& name) {
  if (ipPresent()) {
    if (!linkExists(runner, name)) return util::fail("tunnel did not exist");
    return runCommand(runner, {"ip", "link", "set", "up", "dev", name});
  }
  return runCommand(runner, {"ifconfig", name, "up"});
}

util::Status addLinkAddress(util::ProcessRunner& runner, const std::string& name, const std::string& cidr) {
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::fail("wrong address");
  if (ipPresent()) {
    // Only IPv6 text contains a colon, so it decides the address family.
    const char* family = cidr.find(':') != std::string::npos ? "-6" : "-4";
    return runCommand(runner, {"ip", family, "address", "add", cidr, "dev", name});
  }
  std::string address = cidr.substr(0, cidr.find('/'));
  return runCommand(runner, {"ifconfig", name, "inet", cidr, address, "alias"});
}

}  // namespace veyra::tunnel
