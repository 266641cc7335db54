#include "tunnel/lifecycle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "log/logger.hpp"
#include "store/paths.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/seams.hpp"
#include "tunnel/tunnel_process.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/program.hpp"
#include "util/text.hpp"
#include "wg/tun_linux.hpp"
#include "wg/tunnel_service.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

// MTU of the TUN device we create for the user-space path.
constexpr int kUserTunMtu = 1420;

std::string tunnelName() { return CWGConfig().snapshot().TunnelName; }

// Whether the ip program can be found on the search path. Asked again at
// every step, since a package may come or go while the service runs.
bool ipPresent() {
  const char* path = std::getenv("PATH");
  const char* dirs = path && *path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return util::findOnSearchPath("ip", dirs).has_value();
}

// Runs a command; a non-zero exit becomes an error whose text is the
// command's combined output.
util::Status runCommand(const std::vector<std::string>& argv) {
  auto r = util::runChecked(processRunner(), argv);
  if (!r) return util::fail(r.error());
  return util::ok();
}

util::Status execHook(const std::string& script) { return runCommand({"bash", "-c", script}); }

util::Status addUserInterface() {
  auto tun = wg::LinuxTun::create(tunnelName(), kUserTunMtu);
  if (!tun) return util::failWrap("failed to create TUN device: ", tun.error());
  const std::string name = (*tun)->name();
  if (name != tunnelName()) CWGConfig().modify([&](cWGConfig& c) { c.TunnelName = name; });

  auto listener = wg::listenUapiSocket(name);
  if (!listener) return util::failWrap("UAPI listen error: ", listener.error());
  util::UniqueFd uapiFd(*listener);

  // The child opens the database and reads the name from there.
  (void)Save();

  auto exe = ownExecutable();
  if (!exe) return util::failWrap("failed to determine executable: ", exe.error());
  auto pid = spawnTunnelService(*exe, (*tun)->fd(), uapiFd.get());
  if (!pid) return util::failWrap("failed to daemonize: ", pid.error());
  // Our copies of the TUN descriptor and the socket close here, so the
  // interface lives exactly as long as the child.
  return writePidFile(*pid);
}

util::Status delInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    (void)processRunner().run({"ip", "link", "delete", "dev", name});
    return util::ok();
  }
  const std::string socket = wg::uapiSocketPath(name);
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return util::fail(fileError("remove", socket, errno), errno);
  return util::ok();
}

util::Status addInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    auto probe = processRunner().run({"ip", "link", "show", "dev", name});
    if (probe && probe->exitStatus == 0) return util::fail("tunnel already exist");
    auto add = processRunner().run({"ip", "link", "add", name, "type", "wireguard"});
    if (add && add->exitStatus == 0) {
      logs::wg().println("start tunnel by kernel interface");
      return util::ok();
    }
    // Trimmed: ip ends its message with a newline, which would split the
    // log line in two.
    std::string output(util::trim(add ? add->output : add.error().message()));
    logs::wg().printf("[warning]can not start kernel model: {}, try user interface\n", output);
  }
  if (auto st = addUserInterface(); !st) {
    logs::wg().printf("[err]can not start user interface:{}\n", st.error().message());
    return st;
  }
  logs::wg().println("start tunnel by user interface");
  return util::ok();
}

util::Status upInterface() {
  const std::string name = tunnelName();
  if (ipPresent()) {
    auto probe = processRunner().run({"ip", "link", "show", "dev", name});
    if (!probe || probe->exitStatus != 0) return util::fail("tunnel did not exist");
    return runCommand({"ip", "link", "set", "up", "dev", name});
  }
  return runCommand({"ifconfig", name, "up"});
}

util::Status addTunnelAddr(const std::string& cidr) {
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::fail("wrong address");
  const std::string name = tunnelName();
  if (ipPresent()) {
    const char* family = cidr.find(':') != std::string::npos ? "-6" : "-4";
    return runCommand({"ip", family, "address", "add", cidr, "dev", name});
  }
  std::string address = cidr.substr(0, cidr.find('/'));
  return runCommand({"ifconfig", name, "inet", cidr, address, "alias"});
}

// Runs a hook script and wraps its failure in `prefix`.
util::Status runHook(const std::string& script, const char* prefix, const char* logLine) {
  if (script.empty()) return util::ok();
  if (auto st = execHook(script); !st) return util::failWrap(prefix, st.error());
  if (logLine) logs::wg().println(logLine, script);
  return util::ok();
}

}  // namespace

util::Status InstallTunnel(const WGConf& conf) {
  logs::wg().println("start install!");

  if (GetDevice()) {
    logs::wg().println("tunnel already exist, uninstalling first");
    if (auto st = UninstallTunnel(); !st) {
      logs::wg().println("failed to uninstall existing tunnel, trying force delete interface:", st.error());
      (void)delInterface();
      (void)killUserProcess();
    }
  }

  if (conf.Interface.Addresses.size() != 1) return util::fail("获取的安全网络地址数量不为1");
  const std::string& cidr = conf.Interface.Addresses.front();
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::failWrap("获取的安全网络地址解析错误: ", net.error());
  // The interface's own address, not the network number.
  auto address = util::IpAddr::parse(std::string_view(cidr).substr(0, cidr.find('/')));
  if (!address) return util::fail("获取的安全网络地址解析错误: invalid CIDR address: " + cidr);

  if (auto st = CWGConfig().update([&](cWGConfig& c) {
        c.TunnelIP = *address;
        c.InterfaceConf = conf.Interface;
      });
      !st)
    return st;

  auto device = ConvertConfig(&conf);
  if (!device) return util::failWrap("parse config err: ", device.error());

  if (auto st = runHook(conf.Interface.PreUp, "execute preup script err: ", "exec pre up hook:"); !st) return st;

  if (auto st = addInterface(); !st) {
    logs::wg().println("add interface failed, try force delete and retry:", st.error());
    (void)delInterface();
    (void)killUserProcess();
    if (auto again = addInterface(); !again) return util::failWrap("add interface err after cleanup: ", again.error());
  }
  logs::wg().println("add interface success");
  // Lets a freshly started tunnel process come up before it is configured.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  if (auto st = SetDevice(*device); !st) return util::failWrap("config interface err: ", st.error());
  logs::wg().println("set device success");

  for (const auto& a : conf.Interface.Addresses) {
    if (auto st = addTunnelAddr(a); !st) return util::failWrap("config interface address err: ", st.error());
    logs::wg().println("add addresses:", a);
  }

  if (auto st = upInterface(); !st) return util::failWrap("up dev err: ", st.error());
  logs::wg().println("up interface success");

  for (const auto& peer : device->peers) {
    if (auto r = AddRoutes(peer.allowedIps); !r) return util::failWrap("add allowed ip route err: ", r.error());
  }

  return runHook(conf.Interface.PostUp, "execute postup script err: ", "exec post up hook:");
}

util::Status UninstallTunnel() {
  const WGInterfaceConf stored = CWGConfig().snapshot().InterfaceConf;
  if (auto st = runHook(stored.PreDown, "execute predown script err:", nullptr); !st) return st;
  if (auto st = delInterface(); !st) return st;
  if (auto st = runHook(stored.PostDown, "execute postdown script err:", nullptr); !st) return st;
  (void)killUserProcess();
  return util::ok();
}

}  // namespace veyra::tunnel
