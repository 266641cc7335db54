/*
 * Turns the stored column text into a list of networks and back. Parsing never fails as a whole:
 * it sorts entries into accepted and rejected and leaves reporting to the caller. nodeProxyNets is
 * the variant that logs each rejected entry through one limiter shared by all calls.
 */
#include "store/proxy_net.hpp"

#include "codec/json.hpp"
#include "log/log_limit.hpp"
#include "log/logger.hpp"
#include "util/net.hpp"

namespace veyra::store {

ProxyNets parseProxyNets(std::string_view column) {
  ProxyNets out;
  if (column.empty()) return out;
  auto parsed = codec::parseJson(column);
  if (!parsed || !parsed->is_array()) {
    out.rejected.emplace_back(column);
    return out;
  }
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      out.rejected.push_back(item.dump());
      continue;
    }
    auto text = item.get<std::string>();
    auto net = util::IpNet::parseCidr(text);
    if (!net) {
      out.rejected.push_back(std::move(text));
      continue;
    }
    out.networks.push_back(net->toText());
  }
  return out;
}

std::string proxyNetColumn(const std::vector<std::string>& networks) { return codec::Json(networks).dump(); }

util::Error proxyNetError(const std::string& entry) { return util::Error("node proxy net error:" + entry); }

ProxyNets nodeProxyNets(std::string_view tunnelAddress, std::string_view column) {
  // A damaged row is read again by every reconcile pass and listing until
  // someone fixes it: its warning is rate-limited rather than written each time.
  static logs::LineLimit limit;
  auto nets = parseProxyNets(column);
  for (const auto& entry : nets.rejected) {
    limit.write(logs::manage(),
                "[warn] " + std::string(tunnelAddress) + " " + proxyNetError(entry).message() + " (skipped)");
  }
  return nets;
}

}  // namespace veyra::store
