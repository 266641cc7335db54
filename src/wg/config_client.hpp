// The WireGuard configuration client: reads and changes a running device by
// its interface name, whether the kernel module drives it (generic netlink)
// or a user-space process does (the configuration socket
// <dir>/<name>.sock). Callers see one small interface; which backend
// answers is decided when the client is opened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::wg {

class ConfigClient {
 public:
  virtual ~ConfigClient() = default;

  // The device's current state. Fails when the device does not exist
  // (code ENOENT) or the backend fails; the error is the backend's own.
  virtual util::Result<DeviceSnapshot> GetDevice(const std::string& name) = 0;

  // Applies one change; absent values stay as they are. The device applies
  // it whole or reports the error it met; a change too large for one kernel
  // message is sent in several, and a failure in a later one leaves the
  // earlier ones applied.
  virtual util::Status SetDevice(const std::string& name, const DeviceConfig& change) = 0;
};

// The user-space backend alone: speaks the text protocol on
// `socketDir`/<name>.sock, keeping its connection for the next call.
std::unique_ptr<ConfigClient> makeUapiConfigClient(std::string_view socketDir);

// The kernel backend alone. Fails when the kernel has no "wireguard"
// generic-netlink family (module absent) or netlink cannot be opened.
util::Result<std::unique_ptr<ConfigClient>> makeKernelConfigClient();

// The client for this machine: devices the kernel knows are served through
// netlink, any other name (a TUN device run by a user-space process) through
// the configuration socket. Without the kernel family only the socket is
// used. Never fails today; the Result leaves room for backends that can.
// Not thread-safe: open one client per task and drop it after use.
util::Result<std::unique_ptr<ConfigClient>> openConfigClient(std::string_view socketDir);

}  // namespace veyra::wg
