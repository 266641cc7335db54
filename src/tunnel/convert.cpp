/*
 * Checks textual WireGuard settings and converts them into the typed structures of the
 * configuration client. ConvertConfig validates the interface, then passes each peer through
 * convertPeer, which parses the key, resolves the endpoint and parses the allowed networks. The
 * first error ends the conversion, so a caller never receives a partial configuration. Resolving
 * an endpoint may block on a name lookup.
 */
#include "tunnel/convert.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <set>
#include <string_view>

#include "tunnel/keys.hpp"

namespace veyra::tunnel {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

util::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& endpoint) {
  auto bad = [&](const char* why) {
    return util::fail("address " + endpoint + ": " + why);
  };
  std::string host, port;
  if (!endpoint.empty() && endpoint[0] == '[') {
    auto close = endpoint.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    // The size test comes first so that the character after the bracket is read only when there is
    // one.
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') return bad("missing port in address");
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    host = endpoint.substr(0, colon);
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    port = endpoint.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host in address");
  if (port.empty()) return bad("missing port in address");
  // getaddrinfo would look up non-numeric ports as service names; numeric
  // ones must fit 16 bits.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    // The length test runs before std::stoul, which therefore sees at most five digits and cannot
    // overflow. Both "65536" and "000080" end here.
    return bad("invalid port");
  }
  return std::pair{host, port};
}

// The peer steps shared by ConvertConfig and ConvertPeerConfig. With `seen`
// set, an allowed-IP text already seen (in this or an earlier peer) fails.
util::Result<wg::PeerConfig> convertPeer(const PeerConf& peer, std::set<std::string>* seen) {
  wg::PeerConfig out;
  auto key = parseKey(peer.PublicKey);
  if (!key) return util::fail(key.error());
  out.publicKey = *key;
  // A peer without an endpoint is valid; the field stays unset and no lookup is made.
  if (!peer.Endpoint.empty()) {
    auto endpoint = resolveUdp4(peer.Endpoint);
    if (!endpoint) return util::fail(endpoint.error());
    out.endpoint = *endpoint;
  }
  for (const auto& text : peer.AllowedIPs) {
    if (seen) {
      // Compares the raw text before parsing, so two spellings of one network do not count as a
      // duplicate.
      if (!seen->insert(text).second) return util::fail("地址冲突");
    }
    auto net = util::IpNet::parseCidr(text);
    if (!net) return util::fail(net.error());
    out.allowedIps.push_back(*net);
  }
  if (peer.Keepalive) out.persistentKeepaliveInterval = std::chrono::seconds(kPeerKeepaliveSeconds);
  // Makes the list above the peer's complete set; networks it held before are dropped instead of
  // being kept alongside.
  out.replaceAllowedIps = true;
  return out;
}

}  // namespace

util::Result<wg::UdpEndpoint> resolveUdp4(const std::string& endpoint) {
  auto parts = splitHostPort(endpoint);
  if (!parts) return util::fail(parts.error());
  const auto& [host, port] = *parts;
  addrinfo hints{};
  // Restricting the lookup to IPv4 datagram results makes a host with only IPv6 addresses fail.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // Takes ownership before the result code is examined, so each return below frees the list; a
  // null pointer is simply not freed.
  std::unique_ptr<addrinfo, AddrInfoFree> guard(found);
  if (rc != 0) return util::fail("lookup " + host + ": " + gai_strerror(rc), rc);
  for (auto* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    wg::UdpEndpoint ep;
    // Dereferenced directly because family and length were just checked; the call also fills in
    // the port. The first usable entry wins.
    ep.address = *util::IpAddr::fromSockaddr(a->ai_addr, &ep.port);
    return ep;
  }
  return util::fail("lookup " + host + ": no IPv4 address");
}

util::Result<wg::DeviceConfig> ConvertConfig(const WGConf* conf) {
  if (!conf) return util::fail("nil config");
  const auto& iface = conf->Interface;
  if (iface.PrivateKey.empty() || iface.Addresses.empty() || iface.ListenPort == 0) {
    return util::fail("invalid config");
  }
  // Checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
  if (iface.ListenPort < 0 || iface.ListenPort > 65535) return util::fail("invalid config");

  wg::DeviceConfig out;
  auto key = parseKey(iface.PrivateKey);
  if (!key) return util::fail(key.error());
  out.privateKey = *key;
  out.listenPort = static_cast<std::uint16_t>(iface.ListenPort);
  // Peers on the device that are absent from this configuration are removed when it is applied.
  out.replacePeers = true;

  // Shared by all peers, so the same allowed network under two different peers is caught too.
  std::set<std::string> seen;
  for (const auto& peer : conf->Peers) {
    auto converted = convertPeer(peer, &seen);
    if (!converted) return util::fail(converted.error());
    out.peers.push_back(std::move(*converted));
  }
  return out;
}

util::Result<wg::PeerConfig> ConvertPeerConfig(const PeerConf& peer) {
  // With no set passed, repeated allowed networks are accepted and reach the result as given.
  return convertPeer(peer, nullptr);
}

}  // namespace veyra::tunnel
