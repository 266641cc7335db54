// A browser's side of a remote session for lab tests: opens
// ws://HOST:PORT/TARGET asking for the "guacamole" subprotocol, prints the
// answer's status and subprotocol, reads until a message holds EXPECT,
// sends each SEND message, then closes.
//
// usage: guac_ws_probe HOST PORT TARGET [--origin O] [--expect TEXT] [--send MSG]...
// Exit: 0 upgraded (and EXPECT seen), 3 refused (status printed), 1 other failure.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ws_client.hpp"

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
  veyra::testing::WsClient ws;
  auto ec = ws.connectByName(host, port);
  if (ec) {
    std::printf("connect failed: %s\n", ec.message().c_str());
    return 1;
  }
  ec = ws.handshake(host + ":" + port, target, "guacamole", origin);
  std::printf("status %u\n", ws.status());
  if (ec) return ws.status() == 101 ? 1 : 3;
  std::printf("protocol %s\n", ws.responseHeader("Sec-WebSocket-Protocol").c_str());
  std::fflush(stdout);
  if (!expect.empty()) {
    for (;;) {
      std::string message;
      ec = ws.read(message);
      if (ec) {
        std::printf("closed before the expected text: %s (code %d)\n", ec.message().c_str(), ws.closeCode());
        return 1;
      }
      std::printf("message %s\n", message.c_str());
      if (message.find(expect) != std::string::npos) break;
    }
  }
  for (const auto& s : sends) {
    ec = ws.writeText(s);
    if (ec) {
      std::printf("send failed: %s\n", ec.message().c_str());
      return 1;
    }
  }
  // Gives the bridge a moment to pass the messages on before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ws.close();
  std::fflush(stdout);
  return 0;
}
