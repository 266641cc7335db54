/*
 * Plays the client end of a WebSocket with Boost.Beast, hidden behind a private Impl so that
 * callers need no Asio or Beast headers. The TCP connection comes first, by number or by name,
 * then handshake(), and only after that reading, writing and closing. These steps share one stream
 * in Impl and return an error code. handshake() also fills the stored response, from which the
 * status and header getters answer.
 */
#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>

namespace veyra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  // Declared before the stream that is built on it, so it is constructed first and destroyed last.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;
  beast::flat_buffer buffer;  // kept: a reader of many messages allocates once
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete: unique_ptr cannot delete an incomplete type.
WsClient::~WsClient() = default;

WsClient::ErrorCode WsClient::connect(const std::string& address, std::uint16_t port, const std::string& source) {
  ErrorCode ec;
  auto& socket = impl_->ws.next_layer();
  // bind() needs an open socket, so it is opened by hand here, for IPv4.
  socket.open(tcp::v4(), ec);
  if (!ec && !source.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(source, ec), 0), ec);
  if (ec) return ec;
  auto to = asio::ip::make_address(address, ec);
  if (ec) return ec;
  socket.connect(tcp::endpoint(to, port), ec);
  return ec;
}

WsClient::ErrorCode WsClient::connectByName(const std::string& host, const std::string& port) {
  ErrorCode ec;
  tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return ec;
  // Tries the resolved endpoints in turn until one connects; ec then holds the outcome.
  asio::connect(impl_->ws.next_layer(), endpoints, ec);
  return ec;
}

WsClient::ErrorCode WsClient::handshake(const std::string& hostHeader, const std::string& target,
                                        const std::string& subprotocol, const std::string& origin) {
  // The stream keeps the decorator after this call returns, so it captures copies of both strings.
  impl_->ws.set_option(websocket::stream_base::decorator([subprotocol, origin](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, subprotocol);
    if (!origin.empty()) request.set(beast::http::field::origin, origin);
  }));
  // The asynchronous handshake fills the response also when the server
  // declines; the blocking one leaves it untouched then.
  ErrorCode ec;
  impl_->ws.async_handshake(impl_->response, hostHeader, target, [&ec](beast::error_code e) { ec = e; });
  // Returns once the handler has run, which is why the handler may hold ec by reference.
  impl_->io.run();
  // An io_context that ran out of work stays stopped; without this a later run() would return at
  // once.
  impl_->io.restart();
  return ec;
}

unsigned WsClient::status() const { return impl_->response.result_int(); }

std::string WsClient::responseHeader(std::string_view name) const {
  return std::string(impl_->response[beast::string_view(name.data(), name.size())]);
}

std::string WsClient::responseText() const {
  std::ostringstream out;
  out << impl_->response;
  return out.str();
}

WsClient::ErrorCode WsClient::read(std::string& message) {
  // A read appends to the buffer, so the previous message has to go first; on an error `message`
  // keeps its old value.
  impl_->buffer.clear();
  ErrorCode ec;
  impl_->ws.read(impl_->buffer, ec);
  if (!ec) message = beast::buffers_to_string(impl_->buffer.data());
  return ec;
}

WsClient::ErrorCode WsClient::writeText(std::string_view message) {
  ErrorCode ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(message.data(), message.size()), ec);
  return ec;
}

WsClient::ErrorCode WsClient::close() {
  ErrorCode ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  return ec;
}

int WsClient::closeCode() const { return static_cast<int>(impl_->ws.reason().code); }

WsClient::ErrorCode WsClient::closedError() { return websocket::error::closed; }

}  // namespace veyra::testing
