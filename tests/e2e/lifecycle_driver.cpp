// Test helper: drives the secure-network interface lifecycle of a server
// whose database already exists (veyra_make_db), one command per line on
// standard input, one reply line on standard output ("ok" or
// "error <message>"). It stays alive between commands because it is the
// parent that the user-space tunnel process watches.
//
//   install <WGConf as JSON>   InstallTunnel
//   uninstall                  UninstallTunnel
//   online <PeerConf as JSON>  Online
//   offline <Base64 key>       Offline
//
// Started as "<driver> ts <name>" it is the tunnel process itself, since
// the lifecycle starts its own executable with those arguments.
#include <iostream>
#include <string>

#include "cli/startup.hpp"
#include "daemon/process_records.hpp"
#include "codec/json.hpp"
#include "store/init.hpp"
#include "tunnel/lifecycle.hpp"
#include "tunnel/peers.hpp"
#include "wg/tunnel_service.hpp"

namespace {

using namespace veyra;

// The records of this process, as the program's entry keeps them.
daemon::ProcessRecords& records() {
  static daemon::ProcessRecords made;
  return made;
}
tunnel::Tunnel& processTunnel() { return records().tunnel; }

void reply(const util::Status& st) {
  if (st) {
    std::cout << "ok" << std::endl;
  } else {
    std::string text = st.error().message();
    for (char& c : text)
      if (c == '\n') c = ' ';
    std::cout << "error " << text << std::endl;
  }
}

util::Status handle(const std::string& command, const std::string& argument) {
  if (command == "install") {
    tunnel::WGConf conf;
    if (auto st = codec::fromJsonText(argument, conf); !st) return st;
    return tunnel::InstallTunnel(*records().database, processTunnel(), conf);
  }
  if (command == "uninstall") return tunnel::UninstallTunnel(processTunnel());
  if (command == "online") {
    tunnel::PeerConf peer;
    if (auto st = codec::fromJsonText(argument, peer); !st) return st;
    return tunnel::Online(processTunnel(), peer);
  }
  if (command == "offline") return tunnel::Offline(processTunnel(), argument);
  return util::fail("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  wg::registerPidFilePath();
  cli::prepareProcess();
  std::cout.setf(std::ios::unitbuf);
  auto opened = store::Init(/*create=*/false, records().stored);
  if (!opened) {
    std::cerr << "Error: " << opened.error().message() << "\n";
    return 1;
  }
  records().database = std::move(*opened);
  if (argc > 1 && std::string(argv[1]) == "ts") {
    if (argc < 3) {
      std::cerr << "Error: ts needs the TUN device's name\n";
      return 1;
    }
    auto st = wg::TunnelService(argv[2]);
    return st ? 0 : 1;
  }
  // Init printed the database path; from here on stdout is the protocol.
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command.empty()) continue;
    reply(handle(command, argument));
  }
  return 0;
}
