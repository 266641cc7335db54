/*
 * Turns a login reply into two files and reads one of them back. provisionFromLogin touches no
 * file: it checks the reply, picks the peer and builds the configuration text and the Session in
 * memory. writeProvision then stores both, and readSession loads the Session again for tunnelUp.
 * The route list is built once and feeds both AllowedIPs and the Session, so WireGuard and the
 * routing table name the same networks.
 */
#include "provisioning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "codec/json.hpp"
#include "tunnel/keys.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace veyra::client {
namespace {

constexpr char kWgConfFile[] = "wg.conf";
constexpr char kSessionFile[] = "session.json";

util::Status checkKey(std::string_view what, const std::string& key) {
  if (!tunnel::parseKey(key)) return util::fail(std::string(what) + " is not a Base64 WireGuard key");
  return util::ok();
}

util::Status checkNetwork(std::string_view what, const std::string& text) {
  if (!util::IpNet::parseCidr(text)) return util::fail(std::string(what) + " is not a network: " + util::quoted(text));
  return util::ok();
}

// host:port with a numeric port; the host an IPv4 address, a name or a
// bracketed IPv6 address.
util::Status checkEndpoint(const std::string& endpoint) {
  auto bad = [&] { return util::fail("advertise address is not host:port: " + util::quoted(endpoint)); };
  // The last colon splits host from port, so "[fd00::1]:51820" gives "[fd00::1]" and "51820". With
  // no colon, or one in first place, there is no host to use.
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string_view host(endpoint.data(), colon), port(endpoint.data() + colon + 1, endpoint.size() - colon - 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so "51820x" is caught by the end
  // check and "70000" by the range check.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
    return bad();
  }
  // The endpoint is copied verbatim into one line of wg.conf, so blanks and line breaks must not
  // pass. The unsigned char parameter keeps bytes above 127 valid for std::isalnum.
  bool hostOk = std::ranges::all_of(host, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
  return hostOk ? util::ok() : bad();
}

// Compares addresses as text and falls back to the first entry when none is equal. The result
// points into `servers` and is valid only as long as that list is; null means the list is empty.
const codec::ServerInfo* chooseServer(const codec::AllServerInfo& servers, std::string_view serverIp) {
  if (servers.Infos.empty()) return nullptr;
  auto match = std::ranges::find(servers.Infos, serverIp, &codec::ServerInfo::ClusterIP);
  return match != servers.Infos.end() ? &*match : &servers.Infos.front();
}

util::Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the content
  // is not written to the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return util::fail(util::systemError("open " + path, errno));
  // An existing file keeps its mode through O_CREAT; a private key must
  // not stay readable because an older file was.
  util::Status st = ::fchmod(fd, mode) == 0 ? util::ok() : util::fail(util::systemError("chmod " + path, errno));
  // write may take only part of the content: if 300 of 500 bytes go out, `done` becomes 300 and
  // the next round sends the other 200. After a failed fchmod the loop does not start, so no
  // content is written.
  for (std::size_t done = 0; st && done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = util::fail(util::systemError("write " + path, errno));
    else done += static_cast<std::size_t>(n);
  }
  // The first error is the one reported; a close error counts only when everything before it
  // succeeded.
  if (::close(fd) != 0 && st) st = util::fail(util::systemError("close " + path, errno));
  return st;
}

}  // namespace

std::string wgConfPath(const std::string& dir) { return dir + "/" + kWgConfFile; }

util::Result<Provision> provisionFromLogin(const LoginReply& reply, std::string_view serverIp) {
  const tunnel::WGInterfaceConf& iface = reply.Interface;
  if (iface.Addresses.empty()) return util::fail("login reply has no tunnel address");
  if (auto st = checkNetwork("tunnel address", iface.Addresses.front()); !st) return util::fail(st.error());
  if (auto st = checkKey("private key", iface.PrivateKey); !st) return util::fail(st.error());
  if (auto st = checkKey("server public key", reply.ServerPublicKey); !st) return util::fail(st.error());
  if (iface.ListenPort < 0 || iface.ListenPort > 65535) return util::fail("listen port out of range");

  const codec::ServerInfo* server = chooseServer(reply.Servers, serverIp);
  if (!server) return util::fail("login reply lists no server");
  if (auto st = checkEndpoint(server->AdvertiseAddress); !st) return util::fail(st.error());
  if (!util::IpAddr::parse(server->TunnelIP)) {
    return util::fail("server tunnel address is not an address: " + util::quoted(server->TunnelIP));
  }

  Provision out;
  out.session.Address = iface.Addresses.front();
  out.session.ServerTunnelIP = server->TunnelIP;
  out.session.Routes.push_back(kSecureNetwork);
  for (const std::string& net : reply.Servers.ProxyNet) {
    if (auto st = checkNetwork("proxy network", net); !st) return util::fail(st.error());
    // Repeats are found by comparing text, so a proxy network spelled exactly like the secure
    // network is dropped, while another spelling of it stays.
    if (std::ranges::find(out.session.Routes, net) == out.session.Routes.end()) out.session.Routes.push_back(net);
  }

  std::ostringstream conf;
  conf << "[Interface]\nPrivateKey = " << iface.PrivateKey << "\n";
  // For port 0 the line is left out, and WireGuard chooses a port itself.
  if (iface.ListenPort > 0) conf << "ListenPort = " << iface.ListenPort << "\n";
  conf << "\n[Peer]\nPublicKey = " << reply.ServerPublicKey << "\nEndpoint = " << server->AdvertiseAddress << "\n";
  conf << "AllowedIPs = ";
  for (std::size_t i = 0; i < out.session.Routes.size(); ++i) conf << (i ? ", " : "") << out.session.Routes[i];
  conf << "\nPersistentKeepalive = " << kPersistentKeepaliveSeconds << "\n";
  out.wgConf = conf.str();
  return out;
}

util::Status writeProvision(const std::string& dir, const Provision& provision) {
  // Creates one level only, so the parent must exist. A directory that is already there keeps its
  // mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::fail(util::systemError("mkdir " + dir, errno));
  if (auto st = writeFile(wgConfPath(dir), provision.wgConf, 0600); !st) return st;
  // Readable by others because the Session holds addresses and routes but no key. It is written
  // second, so a failure on wg.conf leaves the earlier session.json as it was.
  return writeFile(dir + "/" + kSessionFile, codec::toJson(provision.session).dump(2) + "\n", 0644);
}

util::Result<Session> readSession(const std::string& dir) {
  const std::string path = dir + "/" + kSessionFile;
  std::ifstream in(path);
  if (!in) return util::fail("cannot read " + path + ": log in first");
  std::stringstream text;
  text << in.rdbuf();
  Session session;
  if (auto st = codec::fromJsonText(text.str(), session); !st) return util::failWrap(path + ": ", st.error());
  if (session.Address.empty()) return util::fail(path + ": no tunnel address");
  return session;
}

}  // namespace veyra::client
