// From a login reply to the files that bring a client into the secure
// network: a WireGuard configuration in `wg setconf` form with the server
// logged into as its one peer, and the session file that `up` reads for the
// interface address and routes.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "codec/records.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"

namespace veyra::client {

// The secure network; always routed into the tunnel.
inline constexpr char kSecureNetwork[] = "100.100.0.0/16";
// Keeps the path through NAT and the server's knock-free UDP port open.
inline constexpr int kPersistentKeepaliveSeconds = 25;

// The data of a successful POST /c/login.
struct LoginReply {
  std::string ServerPublicKey;
  std::string UserNickName;
  tunnel::WGInterfaceConf Interface;
  codec::AllServerInfo Servers;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("ServerPublicKey", "ServerPublicKey", &LoginReply::ServerPublicKey),
                      field("UserNickName", "UserNickName", &LoginReply::UserNickName),
                      field("Interface", "Interface", &LoginReply::Interface),
                      field("Servers", "Servers", &LoginReply::Servers)};
  }
};

// What `up` needs besides the WireGuard configuration (session.json).
struct Session {
  std::string Address;              // the client's tunnel address, "100.100.7.23/32"
  std::string ServerTunnelIP;       // the tunnel address of the server logged into
  std::vector<std::string> Routes;  // networks sent into the tunnel, the secure network first

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Address", "address", &Session::Address),
                      field("ServerTunnelIP", "serverTunnelIP", &Session::ServerTunnelIP),
                      field("Routes", "routes", &Session::Routes)};
  }
  bool operator==(const Session&) const = default;
};

struct Provision {
  std::string wgConf;  // holds the private key
  Session session;
};

// Builds the files for a login at `serverIp` (the address the login went
// to, without port). The peer is the server in "infos" whose clusterIP is
// `serverIp`, else the first one; its endpoint is that server's advertise
// address, its allowed IPs the secure network and every proxy network
// (repeats dropped). Every value that lands in the configuration is checked
// first (keys are Base64 of 32 bytes, addresses and networks parse, the
// endpoint is host:port), so a hostile reply cannot add lines to it; a
// failure names the offending field.
util::Result<Provision> provisionFromLogin(const LoginReply& reply, std::string_view serverIp);

// Writes DIR/wg.conf (mode 0600, replacing any earlier one) and
// DIR/session.json, creating DIR (mode 0700) when missing.
util::Status writeProvision(const std::string& dir, const Provision& provision);

util::Result<Session> readSession(const std::string& dir);

std::string wgConfPath(const std::string& dir);

}  // namespace veyra::client
