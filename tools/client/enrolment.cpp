/*
 * Turns a sealed key file into WireGuard configuration text and session values, and sets up packet
 * forwarding on the host. The record from readKeyFile is the input of provisionFromKeyFile, which
 * only checks and computes: it writes no file and runs no command. The forwarding step stands
 * apart and works through the given ProcessRunner. Each stage stops at its first error and returns
 * it.
 */
#include "enrolment.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <vector>

#include "codec/seal.hpp"
#include "tunnel/keys.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

namespace veyra::client {
namespace {

// These values are pasted as text into the configuration, so their shape is checked before any of
// it is written.
util::Status checkServer(const codec::ServerInfo& s) {
  if (!tunnel::parseKey(s.PublicKey)) return util::fail("a server's public key is not a Base64 WireGuard key");
  if (!util::IpAddr::parse(s.TunnelIP)) {
    return util::fail("server tunnel address is not an address: " + util::quoted(s.TunnelIP));
  }
  // The last colon is the one before the port, even in "[::1]:51820". With nothing on either side
  // of it, as in ":51820" or "host:", the address is refused.
  auto colon = s.AdvertiseAddress.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.AdvertiseAddress.size()) {
    return util::fail("advertise address is not host:port: " + util::quoted(s.AdvertiseAddress));
  }
  // Brackets and colons are let through for IPv6 hosts. Spaces and line breaks are not, as they
  // would break up the Endpoint line.
  for (unsigned char c : s.AdvertiseAddress) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
      return util::fail("advertise address is not host:port: " + util::quoted(s.AdvertiseAddress));
    }
  }
  return util::ok();
}

// Adds `argv` (an iptables rule after "-C"/"-A"/"-I") unless `-C` finds it.
util::Status ensureRule(util::ProcessRunner& runner, std::vector<std::string> table, const std::string& add,
                        const std::vector<std::string>& rule) {
  // The table option has to come before the command, giving for example "iptables -t nat -C
  // POSTROUTING ...".
  std::vector<std::string> check = {"iptables"};
  check.insert(check.end(), table.begin(), table.end());
  check.push_back("-C");
  check.insert(check.end(), rule.begin(), rule.end());
  auto found = runner.run(check);
  // A check that could not run counts as "not found" too; the add below then runs and reports its
  // own error.
  if (found && found->exitStatus == 0) return util::ok();
  // The rule must be word for word the one checked above, or a second run would not find it and
  // would add it again.
  std::vector<std::string> argv = {"iptables"};
  argv.insert(argv.end(), table.begin(), table.end());
  argv.push_back(add);
  argv.insert(argv.end(), rule.begin(), rule.end());
  if (auto out = util::runChecked(runner, argv); !out) return util::failWrap("iptables: ", out.error());
  return util::ok();
}

}  // namespace

util::Result<codec::NodeInstallInput> readKeyFile(const std::string& path) {
  const std::string prefix = "key file " + path + ": ";
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail(prefix + "cannot be read");
  // One byte more than the limit tells a file that just fits from one that is too large: 65536
  // bytes pass, 65537 do not.
  std::string bytes(kMaxKeyFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the stream's fail bit, which is expected here; gcount
  // tells how much arrived.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.empty()) return util::fail(prefix + "is empty");
  if (bytes.size() > kMaxKeyFileBytes) return util::fail(prefix + "is larger than a key file can be");
  codec::NodeInstallInput file;
  if (auto st = codec::DecodeData(bytes, file); !st) {
    return util::fail(prefix + "does not open (damaged, or made by another network): " + st.error().message());
  }
  return file;
}

util::Result<Provision> provisionFromKeyFile(const codec::NodeInstallInput& file) {
  auto address = util::IpNet::parseCidr(file.TunnelAddr);
  // The IPv4 test is needed besides the length, since an IPv6 network can have prefix length 32 as
  // well.
  if (!address || address->prefixLength() != 32 || !address->IP.isV4()) {
    return util::fail("tunnel address is not one IPv4 address with /32: " + util::quoted(file.TunnelAddr));
  }
  if (!tunnel::parseKey(file.PrivateKey)) return util::fail("private key is not a Base64 WireGuard key");
  const auto& servers = file.Servers.Infos;
  if (servers.empty()) return util::fail("the key file lists no server");
  std::set<std::string> keys;
  // Points into the caller's list, which stays unchanged during the call, so a server can later be
  // recognised as the carrier by its address in memory. The list must not be empty here.
  const codec::ServerInfo* carrier = &servers.front();
  for (const auto& s : servers) {
    if (auto st = checkServer(s); !st) return util::fail(st.error());
    // WireGuard identifies a peer by its public key, so two entries with one key would not be two
    // peers.
    if (!keys.insert(s.PublicKey).second) return util::fail("a server is listed twice");
    // The strict comparison keeps the earlier of equals: weights 5, 9, 9 select the second server.
    if (s.Weight > carrier->Weight) carrier = &s;
  }

  Provision out;
  out.session.Address = file.TunnelAddr;
  out.session.ServerTunnelIP = carrier->TunnelIP;
  out.session.Routes.push_back(kSecureNetwork);
  std::ostringstream conf;
  conf << "[Interface]\nPrivateKey = " << file.PrivateKey << "\n";
  // The carrier first: `wg` lists peers in this order.
  std::vector<const codec::ServerInfo*> order{carrier};
  for (const auto& s : servers) {
    if (&s != carrier) order.push_back(&s);
  }
  for (const auto* s : order) {
    // WireGuard sends a packet to the peer with the longest matching prefix, and one range can
    // belong to just one peer. The carrier therefore gets the wide network, while a /32 still
    // leads to each other server.
    const std::string allowed = s == carrier ? std::string(kSecureNetwork) : s->TunnelIP + "/32";
    conf << "\n[Peer]\nPublicKey = " << s->PublicKey << "\nEndpoint = " << s->AdvertiseAddress
         << "\nAllowedIPs = " << allowed << "\nPersistentKeepalive = " << kPersistentKeepaliveSeconds << "\n";
  }
  out.wgConf = conf.str();
  return out;
}

// A failure leaves the earlier steps in place. Running it again is fine, as rules already present
// are skipped.
util::Status enableConnectorForwarding(util::ProcessRunner& runner, const std::string& ifname) {
  if (auto out = util::runChecked(runner, {"sysctl", "-w", "net.ipv4.ip_forward=1"}); !out) {
    return util::failWrap("sysctl: ", out.error());
  }
  if (auto st = ensureRule(runner, {"-t", "nat"}, "-A",
                           {"POSTROUTING", "-s", kSecureNetwork, "!", "-o", ifname, "-j", "MASQUERADE"});
      !st) {
    return st;
  }
  // Inserted at the head of the chain, because an earlier rule that drops or rejects the packet
  // would otherwise decide first.
  if (auto st = ensureRule(runner, {}, "-I", {"FORWARD", "-i", ifname, "-j", "ACCEPT"}); !st) return st;
  // Towards the tunnel this accepts just packets of known connections, so it does not open the way
  // for new ones from the private network.
  return ensureRule(runner, {}, "-I",
                    {"FORWARD", "-o", ifname, "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"});
}

}  // namespace veyra::client
