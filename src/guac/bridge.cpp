// The only translation unit of the guac module with Beast.
#include "guac/bridge.hpp"

#include <sys/socket.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "guac/errors.hpp"
#include "guac/instruction.hpp"
#include "guac/status.hpp"
#include "guac/tunnel.hpp"
#include "log/logger.hpp"

namespace veyra::guac {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using WebSocket = websocket::stream<tcp::socket>;

namespace {

// guacd's instructions are gathered into one WebSocket message while more
// are already waiting, up to about this size (one more instruction may
// push past it): many small drawing instructions then cost one frame.
constexpr std::size_t kBatchBytes = 8192;
// The send buffer's capacity: a full batch plus a typical instruction.
constexpr std::size_t kSendBufferBytes = 16384;
// The browser's client splits clipboard and file streams into blobs of a
// few KiB, so its messages are small; this bounds memory per session
// against a client that sends one endless message.
constexpr std::size_t kMaxBrowserMessageBytes = 64 * 1024;
// A browser that stops answering (its machine gone without a FIN) is
// pinged at half this and dropped after it, so its session ends too.
constexpr auto kBrowserIdleTimeout = std::chrono::seconds(30);
// The closing handshake with the browser.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

tcp protocolOf(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}

http::request<http::empty_body> toBeastRequest(const web::Request& request) {
  http::request<http::empty_body> out;
  out.method_string(request.method);
  out.target(request.target);
  out.version(11);
  for (const auto& [name, value] : request.headers) out.insert(name, value);
  return out;
}

std::string closeReasonText(const util::Error& error) {
  // A close frame's reason is at most 123 bytes.
  constexpr std::size_t kMaxReason = 120;
  const std::string& text = error.message();
  if (text.size() <= kMaxReason) return text;
  // Cut before a character, never inside one.
  std::size_t cut = kMaxReason;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The two directions of one session, on the session's strand.
struct Relay {
  Relay(WebSocket& w, SimpleTunnel& t, asio::any_io_executor ex) : ws(w), tunnel(t), done(ex) {}
  WebSocket& ws;
  SimpleTunnel& tunnel;
  asio::steady_timer done;
  int running = 2;
  std::optional<util::Error> guacdSide, browserSide;

  // guacd to browser: whole instructions, batched while more wait.
  asio::awaitable<void> fromGuacd(Stream& reader) {
    std::string batch;
    batch.reserve(kSendBufferBytes);
    for (;;) {
      auto bytes = co_await reader.ReadSome();
      if (!bytes) {
        guacdSide = bytes.error();
        break;
      }
      if (!isInternal(*bytes)) batch.append(*bytes);
      if (batch.empty() || (reader.Available() && batch.size() < kBatchBytes)) continue;
      error_code ec;
      co_await ws.async_write(asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          guacdSide = util::Error("websocket:" + ec.message());
        } else {
          logs::manage().println("Failed sending message to ws", ec.message());
          guacdSide = util::Error(ec.message());
        }
        co_return;
      }
      batch.clear();
    }
    if (kindOf(*guacdSide) == ErrorKind::Overrun) {
      logs::manage().printf("guacd sent an instruction larger than the {}-byte read window; ending the session: {}",
                            ReadBuffer::kWindowBytes, guacdSide->message());
    }
    // The browser would otherwise wait on a session that can no longer
    // draw: tell it why and let its direction end.
    if (ws.is_open()) {
      auto status = statusOf(*guacdSide);
      websocket::close_reason reason(static_cast<websocket::close_code>(status.GetWebSocketCode()),
                                     closeReasonText(*guacdSide));
      error_code ignored;
      co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // Browser to guacd: each message as it stands, internal ones dropped.
  asio::awaitable<void> fromBrowser(Stream& writer) {
    beast::flat_buffer message;
    for (;;) {
      error_code ec;
      co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logs::manage().println("Error reading message from ws", ec.message());
        browserSide = util::Error(ec.message());
        break;
      }
      std::string_view bytes(static_cast<const char*>(message.data().data()), message.size());
      if (!isInternal(bytes)) {
        if (auto st = co_await writer.Write(bytes); !st) {
          logs::manage().println("Failed writing to guacd", st.error());
          browserSide = st.error();
          break;
        }
      }
      message.consume(message.size());
    }
    // The browser is gone: guacd's session ends now rather than at the
    // next failed send.
    (void)tunnel.stream().Close();
  }

  void finished() {
    if (--running == 0) done.cancel();
  }
};

asio::awaitable<void> ioCopy(WebSocket& ws, SimpleTunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  Stream& writer = tunnel.AcquireWriter();
  Stream& reader = tunnel.AcquireReader();
  Relay relay(ws, tunnel, ex);
  relay.done.expires_at(asio::steady_timer::time_point::max());
  auto onEnd = [&relay](std::exception_ptr failure) {
    if (failure) relay.browserSide = util::Error("relay task failed");
    relay.finished();
  };
  asio::co_spawn(ex, relay.fromGuacd(reader), onEnd);
  asio::co_spawn(ex, relay.fromBrowser(writer), onEnd);
  while (relay.running > 0) {
    error_code ignored;
    co_await relay.done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (relay.guacdSide || relay.browserSide) logs::manage().println("session-err");
  tunnel.ReleaseReader();
  tunnel.ReleaseWriter();
}

}  // namespace

struct Bridge::Impl {
  explicit Impl(BridgeOptions o) : options(std::move(o)), work(asio::make_work_guard(io)) {}
  BridgeOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> live{0};

  asio::awaitable<void> session(web::ConnectionHandoff connection, web::Request request, Target target) {
    auto ex = co_await asio::this_coro::executor;
    int fd = connection.socket.get();
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(protocolOf(fd), fd, ec);
    if (ec) {
      logs::manage().println("Failed to upgrade websocket:", ec.message());
      co_return;
    }
    // The socket owns the descriptor from here on.
    static_cast<void>(connection.socket.release());

    WebSocket ws(std::move(socket));
    websocket::stream_base::timeout timeouts{kCloseTimeout, kBrowserIdleTimeout, true};
    ws.set_option(timeouts);
    std::string subprotocol = request.header("Sec-Websocket-Protocol");
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
      if (!subprotocol.empty()) response.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws.read_message_max(kMaxBrowserMessageBytes);
    ws.write_buffer_bytes(kSendBufferBytes);
    ws.auto_fragment(false);
    ws.text(true);
    auto upgrade = toBeastRequest(request);
    co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      logs::manage().println("Failed to upgrade websocket:", ec.message());
      co_return;
    }

    logs::manage().println("connect to :", options.guacdAddress, target.protocol, target.host, target.port,
                           target.username);
    auto tunnel = co_await NewGuacamoleTunnel(ex, options.guacdAddress, target, options.guacdTimeout);
    if (!tunnel) {
      logs::manage().println("Failed to connect guacd:", tunnel.error());
      auto status = statusOf(tunnel.error());
      websocket::close_reason reason(static_cast<websocket::close_code>(status.GetWebSocketCode()),
                                     closeReasonText(tunnel.error()));
      co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    logs::manage().println("start trancefer:", target.host, target.username);
    co_await ioCopy(ws, **tunnel);
    logs::manage().println("websocket session end");
    if (auto st = (*tunnel)->stream().Close(); !st) logs::manage().println("Error closing pipeTunnel", st.error());
    if (ws.is_open()) {
      co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) logs::manage().println("Error closing websocket", ec.message());
    }
  }
};

Bridge::Bridge(BridgeOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->options.threads); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
  }
}

Bridge::~Bridge() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

const BridgeOptions& Bridge::options() const { return impl_->options; }

std::size_t Bridge::sessions() const { return impl_->live.load(); }

void Bridge::callGuacd(web::ConnectionHandoff connection, web::Request request, Target target) {
  auto strand = asio::make_strand(impl_->io);
  ++impl_->live;
  asio::co_spawn(strand, impl_->session(std::move(connection), std::move(request), std::move(target)),
                 [impl = impl_.get()](std::exception_ptr failure) {
                   --impl->live;
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     logs::manage().println("remote session failed:", e.what());
                   } catch (...) {
                     logs::manage().println("remote session failed");
                   }
                 });
}

}  // namespace veyra::guac
