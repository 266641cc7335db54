/*
 * Builds the status text in two stages. ShowRuntime gathers the device state, the record settings
 * and the restart marker; formatRuntime turns them into text and reads no clock or record itself,
 * so equal input gives equal output. A failed device read is passed along as a value and becomes
 * part of the text rather than an error.
 */
#include "cli/status.hpp"

#include <fmt/format.h>

#include "store/server_config.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/peers.hpp"
#include "tunnel/restart_marker.hpp"
#include "tunnel/wg_config.hpp"
#include "wg/uapi.hpp"

namespace veyra::cli {
namespace {

// A label and its value joined by one space, as one line.
void line(std::string& out, std::string_view label, std::string_view value) {
  // Labels that already end in a space, such as "  [port]: ", therefore show two spaces before the
  // value.
  out += label;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string formatRuntime(const util::Result<wg::DeviceSnapshot>& device, const RuntimeSettings& settings,
                          std::chrono::system_clock::time_point now) {
  std::string out;
  if (settings.tunnelRestarting) {
    out += kTunnelRestartingLine;
    out += '\n';
    if (!device) return out;
  }
  // Reached with a failed read only when no restart is under way, so this text never follows the
  // restarting line.
  if (!device) return "没有安全网络\n";
  // Empty settings lose their whole line, while the active state below is printed either way.
  if (!settings.serverSecurityCode.empty()) line(out, "服务器安全码：", settings.serverSecurityCode);
  if (!settings.knockSecurityCode.empty()) line(out, "敲门安全码：", settings.knockSecurityCode);
  if (!settings.mainServerTunnelIP.empty()) line(out, "主服务器安全网络地址：", settings.mainServerTunnelIP);
  line(out, "激活状态：", settings.active ? "true" : "false");
  line(out, "[interface]:  ", device->name);
  line(out, "  [public key]: ", tunnel::keyToBase64(device->publicKey.value_or(wg::Key{})));
  line(out, "  [port]: ", std::to_string(device->listenPort));
  out += '\n';
  for (const auto& peer : device->peers) {
    line(out, "[peer]: ", tunnel::keyToBase64(peer.publicKey));
    if (peer.endpoint) line(out, "  [endpoint]: ", wg::formatEndpoint(*peer.endpoint));
    // Networks are joined by commas without spaces; a peer with none gets no line.
    if (!peer.allowedIps.empty()) {
      std::string ips;
      for (const auto& n : peer.allowedIps) {
        if (!ips.empty()) ips += ',';
        ips += n.toText();
      }
      line(out, "  [allowed ips]: ", ips);
    }
    if (peer.lastHandshake) {
      // Rounded to whole seconds, so 12.6 prints as 13.
      double seconds = std::chrono::duration<double>(now - *peer.lastHandshake).count();
      out += fmt::format("  [latest handshake]: {:.0f}  seconds ago\n", seconds);
    } else {
      out += "  [latest handshake]: never\n";
    }
    out += fmt::format("  [transfer]:  {} KiB received, {} KiB sent\n", peer.rxBytes / 1000, peer.txBytes / 1000);
  }
  return out;
}

std::string ShowRuntime(tunnel::Tunnel& tunnel, const store::ConfigRecord<store::cServer>& serverRecord) {
  auto device = tunnel::GetDevice(tunnel);
  // One snapshot supplies both codes and the active flag, so they belong to the same state of the
  // record.
  const auto server = serverRecord.snapshot();
  RuntimeSettings settings;
  settings.serverSecurityCode = server.ServerSecurityCode;
  settings.knockSecurityCode = server.KnockSecurityCode;
  // This address comes from the tunnel's record, not from the server record.
  settings.mainServerTunnelIP = tunnel.config().snapshot().MainServer.TunnelIP;
  settings.active = server.Active;
  settings.tunnelRestarting = tunnel::tunnelRestartMarked();
  return formatRuntime(device, settings, std::chrono::system_clock::now());
}

}  // namespace veyra::cli
