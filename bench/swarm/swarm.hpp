// Many WireGuard clients in one process: each has its own key pair and
// tunnel address, completes the handshake with one server through our own
// Noise and cookie code, and keeps it fresh (a keepalive every 25 s, a new
// handshake before the server's 180-second liveness window closes), so the
// server sees every one of them as a live peer. All clients share one UDP
// socket; the server tells them apart by key and index. No TUN, no data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "wg/crypto.hpp"

namespace veyra::bench {

// One client as the server knows it after its login (or registration).
struct SwarmClient {
  wg::Bytes32 privateKey{};
  std::string tunnelAddress;  // for the report only
  std::size_t user = 0;       // the user's number, to log in again
};

struct SwarmTarget {
  wg::Bytes32 serverPublicKey{};
  std::string host;  // IPv4 address of the server's WireGuard endpoint
  std::uint16_t port = 0;
};

struct SwarmFigures {
  std::size_t clients = 0;
  std::size_t live = 0;            // with a session derived in the last 180 s
  std::size_t initiations = 0;     // sent, retries included
  std::size_t cookieReplies = 0;   // the server asked for MAC2 under load
  std::size_t keepalives = 0;
  std::size_t relogins = 0;        // clients handed out for a new login (stranded())
};

class Swarm {
 public:
  // Initiations sent per second at most: a server answers each with an
  // X25519 and a few hashes, and one flooded with thousands at once starts
  // demanding cookies; pacing keeps the bring-up steady.
  static constexpr std::size_t kDefaultInitiationsPerSecond = 1000;

  explicit Swarm(SwarmTarget target, std::size_t initiationsPerSecond = kDefaultInitiationsPerSecond);
  ~Swarm();

  // Adds a client; it starts its handshake in the next run(). Thread-safe:
  // logins hand their clients over while run() goes on, because the server
  // drops a logged-in peer that has not shaken hands within 15 s.
  void add(SwarmClient client);

  // Opens the socket (connected to the target). Fails with the system error.
  util::Status open();
  // Runs the clients for `duration` (sending, receiving, retrying, keeping
  // alive); returns early once every client is live when `untilAllLive`.
  // Call from one thread at a time.
  void run(std::chrono::milliseconds duration, bool untilAllLive = false);
  // Call from the thread that calls run().
  SwarmFigures figures() const;
  // The users of the clients without a session `after` since they were
  // added or last handed out here, and handed out fewer than `limit` times:
  // the server dropped them (a logged-in peer that has not shaken hands
  // within 15 s goes), so they must log in again. Each is counted in
  // `relogins` and its wait starts over, so a failed login is retried
  // after another `after`. Call from the thread that calls run().
  std::vector<std::size_t> stranded(std::chrono::milliseconds after, unsigned limit);
  // Gives the client of `client.user` the key of its new login and lets it
  // initiate at once. Thread-safe, as add().
  void renew(SwarmClient client);
  // Drops the sessions of these clients (positions in the order added) and lets them
  // initiate at once: the server has just been told of them again, having
  // lost them. Call from the thread that calls run().
  void handshakeAgain(const std::vector<std::size_t>& positions);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace veyra::bench
