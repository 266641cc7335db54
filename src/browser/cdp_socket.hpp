// One WebSocket connection to the browser's protocol endpoint, with every
// wait bounded by the run's deadline. The only part of the browser client
// that touches sockets (and Beast); the steps are plain C++ over it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "util/error.hpp"

namespace veyra::browser {

class CdpSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~CdpSocket() = default;

  // Sends command `method` (to the page session `sessionId`, or to the
  // browser when empty) and waits for its reply: the "result" object, or
  // the browser's error message. Past the deadline: kDeadlineExceeded, and
  // the connection is closed.
  virtual util::Result<codec::Json> call(std::string_view method, const codec::Json& params,
                                         const std::string& sessionId = {}) = 0;
  // Counts the events `method` of `sessionId` from now on.
  virtual void watch(const std::string& method, const std::string& sessionId) = 0;
  // Waits for one watched event that has not been waited for yet.
  virtual util::Status waitEvent(const std::string& method, const std::string& sessionId) = 0;
  // A new deadline, for example a short one for the clean-up after a run.
  virtual void setDeadline(Deadline deadline) = 0;
  virtual Deadline deadline() const = 0;
};

// Asks the browser at `address` ("host:port") for its protocol endpoint
// (GET /json/version) and connects to it. Fails with the connection error.
util::Result<std::unique_ptr<CdpSocket>> openCdpSocket(const std::string& address, CdpSocket::Deadline deadline);

}  // namespace veyra::browser
