// veyra-knock: sends one knock datagram so that the server opens a protocol
// and port for this machine's address for 60 seconds.
//
//   veyra-knock --server 203.0.113.5 --code CODE --proto tcp --port 51920
//
// The code may come from the environment (VEYRA_KNOCK_CODE) instead, which
// keeps it out of the process list. It is never printed.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "codec/base64.hpp"
#include "firewall/knock_packet.hpp"
#include "util/error.hpp"

namespace {

using namespace veyra;

struct Options {
  std::string server;
  std::string code;
  std::string proto = "tcp";
  std::int64_t port = 0;
  std::uint16_t knockPort = firewall::kKnockPort;
  std::string nonceHex;
  bool printHex = false;
  bool dryRun = false;
};

util::Result<std::string> buildDatagram(const Options& o) {
  firewall::knockMsg msg;
  msg.Scode = o.code;
  msg.Proto = o.proto;
  msg.Port = o.port;
  if (o.nonceHex.empty()) {
    auto nonce = firewall::randomNonce();
    if (!nonce) return util::fail(nonce.error());
    msg.Nonce = std::move(*nonce);
  } else {
    auto raw = codec::hexDecode(o.nonceHex);
    if (!raw) return util::fail("--nonce is not hexadecimal");
    msg.Nonce.assign(raw->begin(), raw->end());
  }
  auto datagram = firewall::sealKnock(firewall::knockKey(o.code), msg);
  if (!datagram) return datagram;
  if (datagram->size() > firewall::kMaxKnockDatagram) {
    return util::fail("knock of " + std::to_string(datagram->size()) + " bytes is longer than the server reads (" +
                      std::to_string(firewall::kMaxKnockDatagram) + "); use a shorter nonce");
  }
  return datagram;
}

util::Status sendDatagram(const std::string& server, std::uint16_t port, const std::string& datagram) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(server.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::fail("resolve " + server + ": " + ::gai_strerror(rc));
  }
  util::Status result = util::fail("resolve " + server + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      result = util::fail(util::systemError("socket", errno));
      continue;
    }
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, ai->ai_addr, ai->ai_addrlen);
    int err = errno;
    ::close(fd);
    if (n == static_cast<ssize_t>(datagram.size())) {
      result = util::ok();
      break;
    }
    result = util::fail(util::systemError("send to " + server, err));
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app("Sends one knock datagram to a veyra server", "veyra-knock");
  app.add_option("--server", o.server, "server address or name");
  app.add_option("--code", o.code, "knock security code (default: $VEYRA_KNOCK_CODE)");
  app.add_option("--proto", o.proto, "protocol to open: tcp or udp")->capture_default_str();
  app.add_option("--port", o.port, "port to open")->required();
  app.add_option("--knock-port", o.knockPort, "server's knock port")->capture_default_str();
  app.add_option("--nonce", o.nonceHex, "nonce in hexadecimal instead of 16 random bytes (examples, replay tests)");
  app.add_flag("--print-hex", o.printHex, "print the datagram in hexadecimal");
  app.add_flag("--dry-run", o.dryRun, "build the datagram without sending it");
  CLI11_PARSE(app, argc, argv);

  if (o.code.empty()) {
    if (const char* env = std::getenv("VEYRA_KNOCK_CODE")) o.code = env;
  }
  if (o.code.empty()) {
    std::fprintf(stderr, "Error: no knock code: give --code or set VEYRA_KNOCK_CODE\n");
    return 1;
  }
  if (o.server.empty() && !o.dryRun) {
    std::fprintf(stderr, "Error: --server is required unless --dry-run is given\n");
    return 1;
  }

  auto datagram = buildDatagram(o);
  if (!datagram) {
    std::fprintf(stderr, "Error: %s\n", datagram.error().message().c_str());
    return 1;
  }
  if (o.printHex) std::printf("%s\n", codec::hexEncode(*datagram).c_str());
  if (o.dryRun) return 0;

  if (auto st = sendDatagram(o.server, o.knockPort, *datagram); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "knock sent to %s:%u for %s %lld\n", o.server.c_str(), static_cast<unsigned>(o.knockPort),
               o.proto.c_str(), static_cast<long long>(o.port));
  return 0;
}
