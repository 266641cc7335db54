// The kernel WireGuard family over generic netlink: building the requests
// and reading the replies, apart from the socket so both can be checked on
// byte buffers. The attribute layout is the kernel's <linux/wireguard.h>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::wg::netlink {

using Bytes = std::vector<std::uint8_t>;

// Largest request we build. The kernel takes more, but a page-sized message
// is what every netlink user can count on; larger changes are split.
inline constexpr std::size_t kMaxRequestSize = 4096;
// Receive buffer for replies: the kernel fills dump messages up to about
// this size, and a shorter buffer would truncate them.
inline constexpr std::size_t kReceiveBufferSize = 32768;

// CTRL_CMD_GETFAMILY for "wireguard".
Bytes buildGetFamilyRequest(std::uint32_t seq);

// The family id from the controller's reply (one or more messages in
// `reply`). An NLMSG_ERROR reply fails with its errno as code (ENOENT: the
// kernel has no such family).
util::Result<std::uint16_t> parseFamilyReply(std::span<const std::uint8_t> reply);

// WG_CMD_GET_DEVICE as a dump for the interface `name`.
Bytes buildGetDeviceRequest(std::uint16_t family, std::uint32_t seq, const std::string& name);

// Collects the messages of one get-device dump. The kernel may split the
// peer list over several messages and one peer's allowed IPs over several
// peer entries; adjacent entries of the same peer are joined again.
class DeviceDumpReader {
 public:
  explicit DeviceDumpReader(std::uint16_t family) : family_(family) {}

  // Reads one receive buffer (any number of messages). Returns true once
  // the dump is complete (NLMSG_DONE). Fails on an error reply (its errno as
  // code; ENODEV: no such interface, EOPNOTSUPP: not a WireGuard device)
  // or on malformed attributes.
  util::Result<bool> feed(std::span<const std::uint8_t> buffer);

  const DeviceSnapshot& device() const { return device_; }

 private:
  util::Status readMessage(std::span<const std::uint8_t> payload);

  std::uint16_t family_;
  DeviceSnapshot device_;
};

// WG_CMD_SET_DEVICE for `change`, in as few messages of at most `maxSize`
// bytes as the change needs. Device values and the replace-peers flag go
// into the first message only; a peer cut off between messages is
// continued in the next with only its key and the remaining allowed IPs,
// without the replace-allowed-IPs flag so earlier parts stay. Each message
// asks for an acknowledgement. Fails with "netlink message too small" when
// not even one peer entry fits an empty message.
util::Result<std::vector<Bytes>> buildSetDeviceRequests(std::uint16_t family, std::uint32_t firstSeq,
                                                        const std::string& name, const DeviceConfig& change,
                                                        std::size_t maxSize = kMaxRequestSize);

// Reads the acknowledgement of one request: success for an NLMSG_ERROR
// with error 0, the errno as code otherwise.
util::Status parseAck(std::span<const std::uint8_t> reply);

}  // namespace veyra::wg::netlink
