// The Guacamole status table: each status number with its name and the
// HTTP status, WebSocket close code and Guacamole status code it maps to.
// Numbers outside the table have an empty name and -1 for every code.
#pragma once

#include <string_view>

namespace veyra::guac {

class Status {
 public:
  static constexpr int kSuccess = 1;
  static constexpr int kServerError = 3;
  static constexpr int kUpstreamTimeout = 5;
  static constexpr int kClientOverrun = 19;

  constexpr explicit Status(int number) : number_(number) {}
  int number() const { return number_; }

  std::string_view String() const;
  int GetHTTPStatusCode() const;
  int GetWebSocketCode() const;
  int GetGuacamoleStatusCode() const;

 private:
  int number_;
};

}  // namespace veyra::guac
