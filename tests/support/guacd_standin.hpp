// A guacd stand-in for tests, written from the protocol's published
// description and independent of src/guac: it answers the handshake (args
// with a version name first, ready with an id), records what each client
// sent, and can misbehave on demand. Blocking sockets, one thread per
// connection; loopback or a test namespace only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::testing {

struct StandInBehaviour {
  enum class Handshake {
    Normal,
    StallBeforeArgs,     // reads select, then says nothing
    DropAfterSelect,     // closes after select
    ErrorInsteadOfArgs,  // answers select with an error instruction
    ReadyWithoutId,      // ready with no argument
  };
  Handshake handshake = Handshake::Normal;
  std::string versionName = "VERSION_1_5_0";
  std::vector<std::string> argNames = {"hostname", "port", "username", "password", "ignore-cert", "security"};
  // Raw bytes sent right after ready (multi-byte text, an oversized or an
  // internal instruction, ...).
  std::string afterReady;
  // Drawing instructions sent after ready: this many per second (0: none,
  // negative: as fast as the socket takes them), at most drawCount.
  int drawPerSecond = 0;
  std::int64_t drawCount = -1;  // -1: until the client leaves
  bool dropAfterReady = false;  // close right after ready (and afterReady)
};

struct StandInSession;

// What one client did on one connection.
struct StandInSession {
  std::string select;
  std::vector<std::string> size, audio, image;
  std::map<std::string, std::string> parameters;  // from connect, by args name
  std::vector<std::string> received;              // raw instructions after connect
  bool closedByClient = false;
  bool ended = false;
};

// An instruction as the published description encodes it (lengths in
// code points).
std::string encodeInstruction(const std::vector<std::string>& elements);
// A drawing instruction carrying a monotonic time stamp in microseconds
// ("sync") every tenth time, a small rectangle otherwise.
std::string drawInstruction(std::int64_t index);

class GuacdStandIn {
 public:
  // `onEnded` is called with each session as it ends (the lab tool
  // reports it), on the session's thread.
  explicit GuacdStandIn(StandInBehaviour behaviour, const std::string& bindAddress = "127.0.0.1",
                        std::uint16_t port = 0, std::function<void(const StandInSession&)> onEnded = {});
  ~GuacdStandIn();
  GuacdStandIn(const GuacdStandIn&) = delete;
  GuacdStandIn& operator=(const GuacdStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  std::vector<StandInSession> sessions() const;
  std::size_t openConnections() const { return open_.load(); }
  // Waits until `done(sessions())` holds or `timeout` passes.
  bool waitFor(const std::function<bool(const std::vector<StandInSession>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
 private:
  void acceptLoop();
  void serve(int fd, std::size_t index);
  void update(std::size_t index, const std::function<void(StandInSession&)>& change);

  StandInBehaviour behaviour_;
  std::function<void(const StandInSession&)> onEnded_;
  std::string bindAddress_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<StandInSession> sessions_;
  std::vector<int> liveFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace veyra::testing
