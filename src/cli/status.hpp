// The "status" command: the state of the secure-network interface as one
// text for people.
#pragma once

#include <chrono>
#include <string>

#include "store/server_config.hpp"
#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::tunnel {
class Tunnel;
}  // namespace veyra::tunnel

namespace veyra::cli {

// What status shows besides the device.
struct RuntimeSettings {
  // Shown to the administrator who runs the command as root: the
  // server code joins further servers and the knock code goes to clients,
  // and this is where an installation's codes can be read back.
  std::string serverSecurityCode;
  std::string knockSecurityCode;
  std::string mainServerTunnelIP;
  bool active = false;
  // The daemon is bringing its tunnel up again after the tunnel process
  // ended.
  bool tunnelRestarting = false;
};

// The first line while the tunnel is being restarted; alone when the new
// device cannot be read yet.
inline constexpr const char* kTunnelRestartingLine = "安全网络重启中";

// The status text for a device read (or its failure: "没有安全网络\n"),
// with handshake ages measured from `now`. While the tunnel is restarting
// the text starts with kTunnelRestartingLine.
std::string formatRuntime(const util::Result<wg::DeviceSnapshot>& device, const RuntimeSettings& settings,
                          std::chrono::system_clock::time_point now);

// Reads the interface named by the tunnel record's TunnelName and formats
// it with the settings of the tunnel and server records. Needs the records
// loaded (the database open).
std::string ShowRuntime(tunnel::Tunnel& tunnel, const store::ConfigRecord<store::cServer>& server);

}  // namespace veyra::cli
