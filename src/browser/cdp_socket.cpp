// The socket side of the browser client: the only translation unit with
// Beast. Each connection runs its own io_context on the calling thread, one
// operation at a time, each bounded by the run's deadline.
#include "browser/cdp_socket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <utility>

#include "browser/devtools.hpp"

namespace veyra::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Largest message read from the browser. The biggest replies are the
// cookies and local storage of one page (a few kilobytes, at most a few
// megabytes for a storage-heavy application); the bound keeps a page that
// fills its storage from growing the daemon without limit.
constexpr std::size_t kMaxMessageBytes = 8 << 20;
// Largest /json/version reply: a handful of short fields.
constexpr std::uint32_t kMaxVersionReplyBytes = 64 * 1024;
// Events of other kinds seen while waiting for a reply are dropped; the
// watched ones are only counted, so a chatty page costs no memory.

struct Endpoint {
  std::string host;
  std::string port;
};

util::Result<Endpoint> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return util::fail("invalid browser address " + address);
  }
  return Endpoint{address.substr(0, colon), address.substr(colon + 1)};
}

// The path part of "ws://host:port/devtools/browser/<id>".
util::Result<std::string> endpointPath(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return util::fail("browser endpoint not found");
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return util::fail("browser endpoint not found");
  return url.substr(slash);
}

class BeastCdpSocket final : public CdpSocket {
 public:
  explicit BeastCdpSocket(Deadline deadline) : deadline_(deadline) {}

  ~BeastCdpSocket() override {
    if (!ws_.is_open()) return;
    // A short close handshake; the browser also disposes of the run's
    // context when the connection drops.
    deadline_ = std::min(deadline_, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    (void)run([&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
  }

  util::Status connect(const std::string& address) {
    auto endpoint = splitAddress(address);
    if (!endpoint) return util::fail(endpoint.error());
    tcp::resolver resolver(io_);
    tcp::resolver::results_type results;
    if (auto ec = run([&](auto handler) {
          resolver.async_resolve(endpoint->host, endpoint->port,
                                 [&results, handler](beast::error_code ec, tcp::resolver::results_type r) mutable {
                                   results = std::move(r);
                                   handler(ec);
                                 });
        })) {
      return util::fail(failure("dial tcp " + address, ec));
    }
    auto path = browserPath(address, results);
    if (!path) return util::fail(path.error());
    if (auto ec = run([&](auto handler) {
          beast::get_lowest_layer(ws_).async_connect(results, [handler](beast::error_code ec, const auto&) mutable {
            handler(ec);
          });
        })) {
      return util::fail(failure("dial tcp " + address, ec));
    }
    ws_.read_message_max(kMaxMessageBytes);
    if (auto ec = run([&](auto handler) { ws_.async_handshake(address, *path, handler); })) {
      return util::fail(failure("websocket handshake", ec));
    }
    ws_.text(true);
    return util::ok();
  }

  util::Result<codec::Json> call(std::string_view method, const codec::Json& params,
                                 const std::string& sessionId) override {
    const std::int64_t id = ++lastId_;
    codec::Json message{{"id", id}, {"method", method}, {"params", params.is_null() ? codec::Json::object() : params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    const std::string text = message.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
    if (auto ec = run([&](auto handler) { ws_.async_write(asio::buffer(text), handler); })) {
      return util::fail(failure("write to browser", ec));
    }
    while (true) {
      auto incoming = read();
      if (!incoming) return util::fail(incoming.error());
      auto& m = *incoming;
      auto mid = m.find("id");
      if (mid == m.end() || !mid->is_number_integer() || mid->get<std::int64_t>() != id) continue;
      if (auto err = m.find("error"); err != m.end()) {
        std::string text = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                               ? (*err)["message"].get<std::string>()
                               : "browser error";
        return util::fail(text);
      }
      auto result = m.find("result");
      return result == m.end() ? codec::Json::object() : std::move(*result);
    }
  }

  void watch(const std::string& method, const std::string& sessionId) override {
    watched_[{method, sessionId}] = 0;
  }

  util::Status waitEvent(const std::string& method, const std::string& sessionId) override {
    auto key = std::make_pair(method, sessionId);
    while (true) {
      auto it = watched_.find(key);
      if (it == watched_.end()) return util::fail("event " + method + " not watched");
      if (it->second > 0) {
        --it->second;
        return util::ok();
      }
      auto incoming = read();
      if (!incoming) return util::fail(incoming.error());
    }
  }

  void setDeadline(Deadline deadline) override { deadline_ = deadline; }
  Deadline deadline() const override { return deadline_; }

 private:
  // Runs one asynchronous operation to its end or to the deadline; at the
  // deadline the connection is closed and timed_out returned.
  template <class Initiate>
  beast::error_code run(Initiate&& initiate) {
    if (timedOut_) return asio::error::timed_out;
    std::optional<beast::error_code> outcome;
    initiate([&outcome](beast::error_code ec, auto&&...) { outcome = ec; });
    io_.restart();
    io_.run_until(deadline_);
    if (outcome) return *outcome;
    timedOut_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    io_.restart();
    io_.run();  // lets the cancelled operation finish
    return asio::error::timed_out;
  }

  util::Error failure(const std::string& what, beast::error_code ec) const {
    if (ec == asio::error::timed_out && timedOut_) return util::Error(std::string(kDeadlineExceeded));
    return util::Error(what + ": " + ec.message());
  }

  // The next message, parsed; a counted event when it is a watched one.
  util::Result<codec::Json> read() {
    buffer_.clear();
    if (auto ec = run([&](auto handler) { ws_.async_read(buffer_, handler); })) {
      return util::fail(failure("read from browser", ec));
    }
    auto parsed = codec::parseJson(beast::buffers_to_string(buffer_.data()));
    if (!parsed || !parsed->is_object()) return util::fail("browser sent an unreadable message");
    auto method = parsed->find("method");
    if (method != parsed->end() && method->is_string()) {
      std::string session;
      if (auto s = parsed->find("sessionId"); s != parsed->end() && s->is_string()) session = s->get<std::string>();
      auto it = watched_.find({method->get<std::string>(), session});
      if (it != watched_.end()) ++it->second;
    }
    return std::move(*parsed);
  }

  // The browser-wide endpoint's path, from GET /json/version.
  util::Result<std::string> browserPath(const std::string& address, const tcp::resolver::results_type& results) {
    beast::tcp_stream stream(io_);
    if (auto ec = run([&](auto handler) {
          stream.async_connect(results, [handler](beast::error_code ec, const auto&) mutable { handler(ec); });
        })) {
      return util::fail(failure("dial tcp " + address, ec));
    }
    http::request<http::empty_body> request{http::verb::get, "/json/version", 11};
    request.set(http::field::host, address);
    if (auto ec = run([&](auto handler) { http::async_write(stream, request, handler); })) {
      return util::fail(failure("ask browser version", ec));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxVersionReplyBytes);
    if (auto ec = run([&](auto handler) { http::async_read(stream, buffer, parser, handler); })) {
      return util::fail(failure("ask browser version", ec));
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    auto json = codec::parseJson(parser.get().body());
    if (!json || !json->is_object() || !json->contains("webSocketDebuggerUrl") ||
        !(*json)["webSocketDebuggerUrl"].is_string()) {
      return util::fail("browser endpoint not found");
    }
    return endpointPath((*json)["webSocketDebuggerUrl"].get<std::string>());
  }

  asio::io_context io_{1};
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buffer_;
  Deadline deadline_;
  bool timedOut_ = false;
  std::int64_t lastId_ = 0;
  std::map<std::pair<std::string, std::string>, int> watched_;
};

}  // namespace

util::Result<std::unique_ptr<CdpSocket>> openCdpSocket(const std::string& address, CdpSocket::Deadline deadline) {
  try {
    auto socket = std::make_unique<BeastCdpSocket>(deadline);
    if (auto st = socket->connect(address); !st) return util::fail(st.error());
    return std::unique_ptr<CdpSocket>(std::move(socket));
  } catch (const std::exception& e) {
    return util::fail(std::string("browser connection: ") + e.what());
  }
}

}  // namespace veyra::browser
