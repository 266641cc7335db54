// Translation of the WireGuard configuration records into a device
// configuration for the configuration client.
#pragma once

#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {

// Seconds of persistent keepalive for peers that ask for one.
inline constexpr int kPeerKeepaliveSeconds = 20;

// A full device configuration that replaces every peer. Fails with
// "nil config"; "invalid config" when the private key, the addresses or the
// listen port is missing; a key, endpoint or CIDR parse error unchanged;
// "地址冲突" when the same allowed-IP text appears twice anywhere.
// Endpoints are resolved (names looked up) as IPv4 UDP addresses.
util::Result<wg::DeviceConfig> ConvertConfig(const WGConf* conf);

// The settings of one peer, as in ConvertConfig but without the duplicate
// check.
util::Result<wg::PeerConfig> ConvertPeerConfig(const PeerConf& peer);

// host:port (or [host]:port) resolved to an IPv4 UDP address.
util::Result<wg::UdpEndpoint> resolveUdp4(const std::string& endpoint);

}  // namespace veyra::tunnel
