// The browser's end of a WebSocket for tests, the lab probe and the bridge
// benchmark: blocking calls over one TCP connection. Beast's client stream
// is compiled here once, not in every program that plays the browser.
// Loopback or a test namespace only.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veyra::testing {

class WsClient {
 public:
  using ErrorCode = boost::system::error_code;

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects to `address`:`port` (numeric), from `source` when given (the
  // server bounds connections per source address).
  ErrorCode connect(const std::string& address, std::uint16_t port, const std::string& source = "");
  // Connects to `host`:`port` as names, resolved first.
  ErrorCode connectByName(const std::string& host, const std::string& port);

  // The upgrade of `target`, offering `subprotocol`, with an Origin header
  // when `origin` is not empty. The response (status, headers) is kept
  // also when the server declines.
  ErrorCode handshake(const std::string& hostHeader, const std::string& target, const std::string& subprotocol,
                      const std::string& origin = "");
  unsigned status() const;
  std::string responseHeader(std::string_view name) const;
  std::string responseText() const;  // the whole response, for failure messages

  // One whole message.
  ErrorCode read(std::string& message);
  ErrorCode writeText(std::string_view message);
  // Sends a normal close and waits for the server's.
  ErrorCode close();
  // The code of the close frame the server sent (0 before one arrived).
  int closeCode() const;

  // What read() returns once the server has closed the WebSocket.
  static ErrorCode closedError();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::testing
