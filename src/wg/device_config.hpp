// A WireGuard device configuration: the change handed to the configuration
// client, which applies it to the kernel module or a user-space device.
// Every optional value that is absent leaves the device's current setting
// unchanged, so one type serves both a full install and a single-peer edit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/net.hpp"

namespace veyra::wg {

// A Curve25519 key (private, public or preshared), raw bytes.
using Key = std::array<std::uint8_t, 32>;

// A resolved UDP endpoint: an IPv4 or IPv6 address and a port.
struct UdpEndpoint {
  util::IpAddr address;
  std::uint16_t port = 0;

  bool operator==(const UdpEndpoint&) const = default;
};

// One peer change.
// The `{}` initialisers let a designated initializer name only what it sets.
struct PeerConfig {
  Key publicKey{};
  // Remove the peer instead of adding or changing it.
  bool remove = false;
  // Change the peer only if the device already has it; never create it.
  bool updateOnly = false;
  std::optional<Key> presharedKey{};
  std::optional<UdpEndpoint> endpoint{};
  // Zero turns the keepalive off; absent leaves it as it is.
  std::optional<std::chrono::seconds> persistentKeepaliveInterval{};
  // True: allowedIps become the whole list. False: they are added to it.
  bool replaceAllowedIps = false;
  std::vector<util::IpNet> allowedIps{};

  bool operator==(const PeerConfig&) const = default;
};

// One device change.
struct DeviceConfig {
  std::optional<Key> privateKey;
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> firewallMark;
  // True: peers become the device's whole peer list. False: they are
  // applied one by one to the peers already there.
  bool replacePeers = false;
  std::vector<PeerConfig> peers;

  bool operator==(const DeviceConfig&) const = default;
};

// What a device reports about one peer.
struct PeerSnapshot {
  Key publicKey{};
  std::optional<Key> presharedKey;  // absent: none set
  std::optional<UdpEndpoint> endpoint;
  std::chrono::seconds persistentKeepaliveInterval{0};
  // Wall-clock time of the last completed handshake; absent: never.
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::vector<util::IpNet> allowedIps;
  int protocolVersion = 1;
};

// What a device reports about itself.
struct DeviceSnapshot {
  std::string name;
  std::optional<Key> privateKey;  // absent: none set
  std::optional<Key> publicKey;   // derived from the private key
  std::uint16_t listenPort = 0;
  std::uint32_t firewallMark = 0;
  std::vector<PeerSnapshot> peers;
};

}  // namespace veyra::wg
