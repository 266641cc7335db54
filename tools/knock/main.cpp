// veyra-knock: sends one knock datagram so that the server opens a protocol
// and port for this machine's address for 60 seconds.
//
//   veyra-knock --server 203.0.113.5 --code CODE --proto tcp --port 51920
//
// The code may come from the environment (VEYRA_KNOCK_CODE) instead, which
// keeps it out of the process list. It is never printed.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cmdline/command_line.hpp"
#include "codec/base64.hpp"
#include "firewall/knock_packet.hpp"
#include "util/error.hpp"

namespace {

using namespace veyra;

// The initial values are what stays in force for options not given on the command line.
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

// An empty nonceHex passes no nonce on, which leaves the choice to buildKnock. A given one is
// decoded to raw bytes, so "0a1b" becomes the two bytes 0x0a and 0x1b; its length is not checked
// here.
util::Result<std::string> buildDatagram(const Options& o) {
  std::optional<codec::Bytes> nonce;
  if (!o.nonceHex.empty()) {
    auto raw = codec::hexDecode(o.nonceHex);
    if (!raw) return util::fail("--nonce is not hexadecimal");
    nonce.emplace(raw->begin(), raw->end());
  }
  return firewall::buildKnock(o.code, o.proto, o.port, nonce);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  cmdline::Program program("Sends one knock datagram to a veyra server", "veyra-knock");
  program.option("--server", o.server, "server address or name");
  program.option("--code", o.code, "knock security code (default: $VEYRA_KNOCK_CODE)");
  program.option("--proto", o.proto, "protocol to open: tcp or udp").showDefault();
  program.option("--port", o.port, "port to open").required();
  program.option("--knock-port", o.knockPort, "server's knock port").showDefault();
  program.option("--nonce", o.nonceHex, "nonce in hexadecimal instead of 16 random bytes (examples, replay tests)");
  program.flag("--print-hex", o.printHex, "print the datagram in hexadecimal");
  program.flag("--dry-run", o.dryRun, "build the datagram without sending it");
  // A value here means the run is already decided, and it becomes the exit status; without one the
  // program goes on.
  if (auto status = program.parse(argc, argv)) return *status;

  // The option wins over the environment. An empty --code counts as not given, and an empty
  // variable ends in the error below.
  if (o.code.empty()) {
    if (const char* env = std::getenv("VEYRA_KNOCK_CODE")) o.code = env;
  }
  if (o.code.empty()) {
    std::fprintf(stderr, "Error: no knock code: give --code or set VEYRA_KNOCK_CODE\n");
    return 1;
  }
  // A dry run needs no server because it returns before sending, but it still needs the code to
  // build the datagram.
  if (o.server.empty() && !o.dryRun) {
    std::fprintf(stderr, "Error: --server is required unless --dry-run is given\n");
    return 1;
  }

  auto datagram = buildDatagram(o);
  if (!datagram) {
    std::fprintf(stderr, "Error: %s\n", datagram.error().message().c_str());
    return 1;
  }
  // Printed before the dry-run exit and before sending, so --print-hex works with either. The
  // hexadecimal goes to stdout while the messages below go to stderr, which keeps the two apart in
  // a pipe.
  if (o.printHex) std::printf("%s\n", codec::hexEncode(*datagram).c_str());
  if (o.dryRun) return 0;

  if (auto st = firewall::sendKnock(o.server, o.knockPort, *datagram); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
    return 1;
  }
  // Names the target, protocol and port but not the code. The casts match the argument types to %u
  // and %lld.
  std::fprintf(stderr, "knock sent to %s:%u for %s %lld\n", o.server.c_str(), static_cast<unsigned>(o.knockPort),
               o.proto.c_str(), static_cast<long long>(o.port));
  return 0;
}
