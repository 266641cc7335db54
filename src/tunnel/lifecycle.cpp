#include "tunnel/lifecycle.hpp"

#include <chrono>
#include <string_view>
#include <thread>

#include "log/logger.hpp"
#include "tunnel/convert.hpp"
#include "tunnel/hooks.hpp"
#include "tunnel/link.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/pid_file.hpp"
#include "tunnel/tunnel_process.hpp"
#include "util/fd.hpp"
#include "util/net.hpp"
#include "util/program.hpp"
#include "util/text.hpp"
#include "wg/tun_linux.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

// MTU of the TUN device we create for the user-space path.
constexpr int kUserTunMtu = 1420;

std::string tunnelName(const Tunnel& tunnel) { return tunnel.config().snapshot().TunnelName; }

// The user-space path: a TUN device, its configuration socket, and the
// tunnel process that drives both.
util::Status addUserInterface(store::Database& db, Tunnel& tunnel) {
  auto tun = wg::LinuxTun::create(tunnelName(tunnel), kUserTunMtu);
  if (!tun) return util::failWrap("failed to create TUN device: ", tun.error());
  const std::string name = (*tun)->name();
  // A name the kernel chose is stored too, so that other commands ("veyra
  // status") find the interface.
  if (name != tunnelName(tunnel)) {
    if (auto st = tunnel.config().update(db, [&](cWGConfig& c) { c.TunnelName = name; }); !st)
      logs::wg().println("save tunnel name err:", st.error());
  }

  auto listener = wg::listenUapiSocket(name);
  if (!listener) return util::failWrap("UAPI listen error: ", listener.error());
  util::UniqueFd uapiFd(*listener);

  auto exe = util::ownExecutable();
  if (!exe) return util::failWrap("failed to determine executable: ", exe.error());
  auto pid = spawnTunnelService(*exe, name, (*tun)->fd(), uapiFd.get());
  if (!pid) return util::failWrap("failed to daemonize: ", pid.error());
  // Our copies of the TUN descriptor and the socket close here, so the
  // interface lives exactly as long as the child.
  return writePidFile(*pid);
}

// The kernel link where ip can add one, otherwise the user-space path.
util::Status addInterface(store::Database& db, Tunnel& tunnel) {
  const std::string name = tunnelName(tunnel);
  if (ipPresent()) {
    if (linkExists(tunnel.runner(), name)) return util::fail("tunnel already exist");
    auto add = addKernelLink(tunnel.runner(), name);
    if (add && add->exitStatus == 0) {
      logs::wg().println("start tunnel by kernel interface");
      return util::ok();
    }
    // Trimmed: ip ends its message with a newline, which would split the
    // log line in two.
    std::string output(util::trim(add ? add->output : add.error().message()));
    logs::wg().printf("[warning]can not start kernel model: {}, try user interface\n", output);
  }
  if (auto st = addUserInterface(db, tunnel); !st) {
    logs::wg().printf("[err]can not start user interface:{}\n", st.error().message());
    return st;
  }
  logs::wg().println("start tunnel by user interface");
  return util::ok();
}

// The last resort before adding the interface again: whatever is left of
// it and of its tunnel process goes, failures ignored.
void forceRemove(Tunnel& tunnel) {
  (void)deleteLink(tunnel.runner(), tunnelName(tunnel));
  (void)killUserProcess();
}

// An interface of the same name goes first, by force when the orderly way
// fails.
void replaceExistingTunnel(Tunnel& tunnel) {
  if (!GetDevice(tunnel)) return;
  logs::wg().println("tunnel already exist, uninstalling first");
  if (auto st = UninstallTunnel(tunnel); !st) {
    logs::wg().println("failed to uninstall existing tunnel, trying force delete interface:", st.error());
    forceRemove(tunnel);
  }
}

// Checks the one interface address and keeps it, with the interface
// settings, in the tunnel configuration record (and its stored copy).
util::Status recordInterface(store::Database& db, Tunnel& tunnel, const WGConf& conf) {
  if (conf.Interface.Addresses.size() != 1) return util::fail("获取的安全网络地址数量不为1");
  const std::string& cidr = conf.Interface.Addresses.front();
  auto net = util::IpNet::parseCidr(cidr);
  if (!net) return util::failWrap("获取的安全网络地址解析错误: ", net.error());
  // The interface's own address, not the network number.
  auto address = util::IpAddr::parse(std::string_view(cidr).substr(0, cidr.find('/')));
  if (!address) return util::fail("获取的安全网络地址解析错误: invalid CIDR address: " + cidr);

  return tunnel.config().update(db, [&](cWGConfig& c) {
    c.TunnelIP = *address;
    c.InterfaceConf = conf.Interface;
  });
}

// Adds the interface, once more after a forced clean-up when the first try
// fails.
util::Status addInterfaceWithRetry(store::Database& db, Tunnel& tunnel) {
  if (auto st = addInterface(db, tunnel); !st) {
    logs::wg().println("add interface failed, try force delete and retry:", st.error());
    forceRemove(tunnel);
    if (auto again = addInterface(db, tunnel); !again) return util::failWrap("add interface err after cleanup: ", again.error());
  }
  logs::wg().println("add interface success");
  return util::ok();
}

// The added interface gets its keys and peers, its addresses, its link
// state and the routes of the peers' allowed addresses, in that order.
util::Status configureInterface(Tunnel& tunnel, const WGConf& conf, const wg::DeviceConfig& device) {
  if (auto st = SetDevice(tunnel, device); !st) return util::failWrap("config interface err: ", st.error());
  logs::wg().println("set device success");

  const std::string name = tunnelName(tunnel);
  for (const auto& a : conf.Interface.Addresses) {
    if (auto st = addLinkAddress(tunnel.runner(), name, a); !st) return util::failWrap("config interface address err: ", st.error());
    logs::wg().println("add addresses:", a);
  }

  if (auto st = setLinkUp(tunnel.runner(), name); !st) return util::failWrap("up dev err: ", st.error());
  logs::wg().println("up interface success");

  for (const auto& peer : device.peers) {
    if (auto r = AddRoutes(tunnel, peer.allowedIps); !r) return util::failWrap("add allowed ip route err: ", r.error());
  }
  return util::ok();
}

}  // namespace

util::Status InstallTunnel(store::Database& db, Tunnel& tunnel, const WGConf& conf) {
  logs::wg().println("start install!");
  replaceExistingTunnel(tunnel);
  if (auto st = recordInterface(db, tunnel, conf); !st) return st;

  auto device = ConvertConfig(&conf);
  if (!device) return util::failWrap("parse config err: ", device.error());

  if (auto st = runHook(tunnel.runner(), conf.Interface.PreUp, "execute preup script err: ", "exec pre up hook:"); !st) return st;
  if (auto st = addInterfaceWithRetry(db, tunnel); !st) return st;
  // Lets a freshly started tunnel process come up before it is configured.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (auto st = configureInterface(tunnel, conf, *device); !st) return st;
  return runHook(tunnel.runner(), conf.Interface.PostUp, "execute postup script err: ", "exec post up hook:");
}

util::Status UninstallTunnel(Tunnel& tunnel) {
  const WGInterfaceConf stored = tunnel.config().snapshot().InterfaceConf;
  if (auto st = runHook(tunnel.runner(), stored.PreDown, "execute predown script err:", nullptr); !st) return st;
  if (auto st = deleteLink(tunnel.runner(), tunnelName(tunnel)); !st) return st;
  if (auto st = runHook(tunnel.runner(), stored.PostDown, "execute postdown script err:", nullptr); !st) return st;
  (void)killUserProcess();
  return util::ok();
}

}  // namespace veyra::tunnel
