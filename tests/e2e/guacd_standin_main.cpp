// The guacd stand-in as a program for lab tests: listens on ADDRESS:PORT
// and appends one JSON line per ended session to REPORT (what the bridge
// sent: select, size, the connect parameters by name, the instructions
// after the handshake). Runs until killed.
//
// usage: guacd_standin ADDRESS PORT REPORT [AFTER_READY]
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "guacd_standin.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: guacd_standin ADDRESS PORT REPORT [AFTER_READY]\n");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  veyra::testing::StandInBehaviour behaviour;
  if (argc > 4) behaviour.afterReady = argv[4];
  std::string reportPath = argv[3];
  std::mutex mu;
  auto report = [&](const veyra::testing::StandInSession& s) {
    nlohmann::json line{{"select", s.select},         {"size", s.size},
                        {"parameters", s.parameters}, {"received", s.received},
                        {"closedByClient", s.closedByClient}};
    std::lock_guard lock(mu);
    std::ofstream(reportPath, std::ios::app) << line.dump() << "\n";
  };
  veyra::testing::GuacdStandIn guacd(behaviour, argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])), report);
  std::printf("listening %s\n", guacd.address().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
