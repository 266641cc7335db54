// A handshaken guacd connection with a reader side and a writer side, each
// taken by one user at a time (the bridge's two relay directions).
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>

#include "guac/config.hpp"
#include "guac/stream.hpp"
#include "util/error.hpp"

namespace veyra::guac {

// A mutual-exclusion lock that counts its holders and waiters. Acquire
// blocks while another holds it: the bridge takes each side once per
// session, uncontended, so no I/O thread ever waits here. A coroutine may
// release it from another thread than the one that took it.
class CountedLock {
 public:
  void acquire();
  void release();
  int count() const { return count_.load(); }

 private:
  std::binary_semaphore free_{1};
  std::atomic<int> count_{0};
};

class SimpleTunnel {
 public:
  explicit SimpleTunnel(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  Stream& AcquireReader();
  void ReleaseReader();
  Stream& AcquireWriter();
  void ReleaseWriter();
  Stream& stream() { return *stream_; }

 private:
  std::unique_ptr<Stream> stream_;
  CountedLock reader_;
  CountedLock writer_;
};

// Connects to guacd at `guacdAddress` ("host:port"), within `timeout`,
// runs the handshake for `target` and returns the tunnel; everything runs
// on `executor`. A resolve or connect failure is logged ("error while
// connecting to guacd") and returned; a failed handshake returns its error
// and closes the connection.
boost::asio::awaitable<util::Result<std::unique_ptr<SimpleTunnel>>> NewGuacamoleTunnel(
    boost::asio::any_io_executor executor, const std::string& guacdAddress, const Target& target,
    std::chrono::steady_clock::duration timeout = kIoTimeout);

}  // namespace veyra::guac
