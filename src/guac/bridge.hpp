// The remote-desktop bridge: a browser's WebSocket relayed to a session of
// the local guacd. Sessions run as coroutines on the bridge's own I/O
// threads, one strand each; an idle session holds buffers and two sockets,
// never a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "guac/config.hpp"
#include "guac/stream.hpp"
#include "web/http.hpp"

namespace veyra::guac {

// guacd runs beside the server and listens on loopback by default.
inline constexpr std::string_view kDefaultGuacdAddress = "localhost:4822";

struct BridgeOptions {
  std::string guacdAddress = std::string(kDefaultGuacdAddress);
  std::size_t threads = 1;
  // Every guacd read and write, and the connect (tests shorten it).
  std::chrono::steady_clock::duration guacdTimeout = kIoTimeout;
};

class Bridge {
 public:
  explicit Bridge(BridgeOptions options = {});
  // Ends every session and joins the I/O threads.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const BridgeOptions& options() const;

  // callGuacd: upgrades `connection` (whose `request` is already read) to a
  // WebSocket that echoes the requested subprotocol, opens a guacd session
  // for `target` and relays both ways until either side ends. Returns at
  // once; the session runs on the bridge's threads. Thread-safe.
  void callGuacd(web::ConnectionHandoff connection, web::Request request, Target target);

  // Sessions from hand-off to their end.
  std::size_t sessions() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::guac
