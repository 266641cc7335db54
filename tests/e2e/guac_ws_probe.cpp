// A browser's side of a remote session for lab tests: opens
// ws://HOST:PORT/TARGET asking for the "guacamole" subprotocol, prints the
// answer's status and subprotocol, reads until a message holds EXPECT,
// sends each SEND message, then closes.
//
// usage: guac_ws_probe HOST PORT TARGET [--origin O] [--expect TEXT] [--send MSG]...
// Exit: 0 upgraded (and EXPECT seen), 3 refused (status printed), 1 other failure.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: guac_ws_probe HOST PORT TARGET [--origin O] [--expect TEXT] [--send MSG]...\n");
    return 1;
  }
  std::string host = argv[1], port = argv[2], target = argv[3], origin, expect;
  std::vector<std::string> sends;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--origin") origin = argv[i + 1];
    else if (flag == "--expect") expect = argv[i + 1];
    else if (flag == "--send") sends.emplace_back(argv[i + 1]);
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve(host, port), ec);
  if (ec) {
    std::printf("connect failed: %s\n", ec.message().c_str());
    return 1;
  }
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    request.set(beast::http::field::sec_websocket_protocol, "guacamole");
    if (!origin.empty()) request.set(beast::http::field::origin, origin);
  }));
  websocket::response_type response;
  // The asynchronous handshake fills `response` also when the server
  // declines; the blocking one leaves it untouched then.
  ws.async_handshake(response, host + ":" + port, target, [&ec](beast::error_code e) { ec = e; });
  io.run();
  io.restart();
  std::printf("status %u\n", response.result_int());
  if (ec) return response.result_int() == 101 ? 1 : 3;
  std::printf("protocol %s\n", std::string(response[beast::http::field::sec_websocket_protocol]).c_str());
  std::fflush(stdout);
  if (!expect.empty()) {
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) {
        std::printf("closed before the expected text: %s (code %d)\n", ec.message().c_str(),
                    static_cast<int>(ws.reason().code));
        return 1;
      }
      auto message = beast::buffers_to_string(buffer.data());
      std::printf("message %s\n", message.c_str());
      if (message.find(expect) != std::string::npos) break;
    }
  }
  ws.text(true);
  for (const auto& s : sends) {
    ws.write(asio::buffer(s), ec);
    if (ec) {
      std::printf("send failed: %s\n", ec.message().c_str());
      return 1;
    }
  }
  // Gives the bridge a moment to pass the messages on before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ws.close(websocket::close_code::normal, ec);
  std::fflush(stdout);
  return 0;
}
