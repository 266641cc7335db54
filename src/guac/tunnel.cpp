/*
 * Dials guacd, runs the handshake and wraps the live connection in a tunnel whose reader and
 * writer sides are locked separately. NewGuacamoleTunnel lends its socket to connectTo, moves it
 * into a Stream once connected, and builds the SimpleTunnel only after the handshake succeeds. A
 * user then takes one side, works on the shared Stream and releases that same side.
 */
#include "guac/tunnel.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"

namespace veyra::guac {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Counts before blocking, so a waiter shows in count(): one holder and one waiter give 2.
void CountedLock::acquire() {
  ++count_;
  free_.acquire();
}

// Needs a matching acquire: an extra release would push the binary semaphore past its maximum of
// 1, which is undefined behaviour.
void CountedLock::release() {
  --count_;
  free_.release();
}

Stream& SimpleTunnel::AcquireReader() {
  reader_.acquire();
  return *stream_;
}
void SimpleTunnel::ReleaseReader() { reader_.release(); }
Stream& SimpleTunnel::AcquireWriter() {
  writer_.acquire();
  return *stream_;
}
void SimpleTunnel::ReleaseWriter() { writer_.release(); }

namespace {

// Resolves and connects `socket` to "host:port" before `timeout` passes.
asio::awaitable<util::Status> connectTo(tcp::socket& socket, const std::string& address,
                                        std::chrono::steady_clock::duration timeout) {
  // Splits at the last colon, so "[::1]:4822" gives "[::1]" and "4822"; the brackets come off
  // below because the resolver takes the bare address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return util::fail("address " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto executor = socket.get_executor();
  asio::steady_timer deadline(executor);
  tcp::resolver resolver(executor);
  // Shared with the timer's handler, which may run after this frame is
  // gone when it fired just as the connect finished.
  struct Race {
    bool finished = false, timedOut = false;
  };
  auto race = std::make_shared<Race>();
  deadline.expires_after(timeout);
  deadline.async_wait([race, &resolver, &socket](error_code ec) {
    // Must come before the captured references are used: resolver and socket may be gone once
    // finished is set.
    if (ec || race->finished) return;
    race->timedOut = true;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  error_code ec;
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  // The timer can fire when the resolve has already succeeded, leaving ec clear; connecting then
  // would reopen the closed socket with no deadline left.
  if (!ec && !race->timedOut) {
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  race->finished = true;
  deadline.cancel();
  // Tested before ec, which after a timeout may hold only the cancellation's error.
  if (race->timedOut) co_return util::fail("dial tcp " + address + ": i/o timeout");
  if (ec) co_return util::fail("dial tcp " + address + ": " + ec.message(), ec.value());
  co_return util::ok();
}

}  // namespace

asio::awaitable<util::Result<std::unique_ptr<SimpleTunnel>>> NewGuacamoleTunnel(
    asio::any_io_executor executor, const std::string& guacdAddress, const Target& target,
    std::chrono::steady_clock::duration timeout) {
  Config config = newConnectionConfig(target);
  tcp::socket socket(executor);
  if (auto st = co_await connectTo(socket, guacdAddress, timeout); !st) {
    logs::manage().println("error while connecting to guacd", st.error());
    co_return util::fail(st.error());
  }
  error_code ignored;
  // Instructions go out one by one as the browser sends them; waiting to
  // fill a segment would delay every key press.
  socket.set_option(tcp::no_delay(true), ignored);
  // From here `timeout` bounds each read and write, not the handshake as a whole.
  auto stream = std::make_unique<Stream>(std::move(socket), timeout);
  if (auto st = co_await stream->Handshake(config); !st) {
    (void)stream->Close();
    co_return util::fail(st.error());
  }
  co_return std::make_unique<SimpleTunnel>(std::move(stream));
}

}  // namespace veyra::guac
