// The knock server (single-packet authorization). In router and gateway mode
// the input path drops what the base rules do not admit; a client holding
// the knock security code sends one sealed UDP datagram to port 51919 and
// the server adds "<client address>,<proto>:<port>" to the ipset set
// temp_guest for 60 seconds, which the last rule of VEYRA-INPUT admits.
//
// One thread receives and handles datagrams in turn; a second one sweeps old
// nonces. Nothing a datagram holds can stop the server: bad ones are logged
// to the knock log (under a rate limit) and dropped. The received code is
// never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "firewall/knock_packet.hpp"
#include "firewall/nonce_table.hpp"
#include "log/log_limit.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "util/process.hpp"

namespace veyra::firewall {

// How long a knocked door stays open; a new knock restarts it.
inline constexpr std::int64_t kKnockDoorSeconds = 60;
// The highest port a knock can open.
inline constexpr std::int64_t kMaxKnockPort = 65535;

struct KnockOptions {
  // Where to listen. Production listens on every IPv4 address at 51919;
  // tests bind loopback or a namespace address, and port 0 takes any free
  // port (see KnockServer::port). "::" listens on both families.
  std::string bindAddress = "0.0.0.0";
  std::uint16_t port = kKnockPort;
  // Runs ipset; the system runner when null.
  util::ProcessRunner* runner = nullptr;
  // The nonce table's time source; the steady clock when empty.
  std::function<KnockClock::time_point()> clock;
  std::chrono::milliseconds sweepInterval = kNonceSweepInterval;
  std::size_t nonceCapacity = kMaxNonces;
};

// What became of the datagrams handled so far, one counter per outcome.
struct KnockStats {
  std::uint64_t ignored = 0;        // source not IPv4: dropped without a log line
  std::uint64_t undecryptable = 0;  // "decode msg error"
  std::uint64_t undecodable = 0;    // "unmarshal data error"
  std::uint64_t replays = 0;        // "possible replay attack detected"
  std::uint64_t invalidCode = 0;    // "get invalid scode"
  std::uint64_t invalidData = 0;    // "get invalid data": no tcp/udp, or no port in 1..65535
  std::uint64_t opened = 0;         // door opened
  std::uint64_t openFailed = 0;     // ipset failed

  std::uint64_t handled() const {
    return ignored + undecryptable + undecodable + replays + invalidCode + invalidData + opened + openFailed;
  }
};

class KnockServer {
 public:
  // The key is derived from `knockCode` here, once: a later change of the
  // code takes effect when a new server is made.
  explicit KnockServer(std::string knockCode, KnockOptions options = {});
  ~KnockServer();  // stops
  KnockServer(const KnockServer&) = delete;
  KnockServer& operator=(const KnockServer&) = delete;

  // Opens the socket (in the calling thread's network namespace) and starts
  // the receiving thread and the sweeper. Fails with the socket error, e.g.
  // "listen udp 0.0.0.0:51919: Address already in use"; fails too when
  // started or stopped before (make a new server instead).
  util::Status start();

  // Opens the socket and starts the sweeper like start(), then receives in
  // the calling thread until stop() is called from another one.
  util::Status run();

  // Unblocks the receiver, ends both threads and closes the socket. Safe to
  // call more than once and from any thread but the receiving one.
  void stop();

  // The bound port once started (the chosen one when asked for port 0).
  std::uint16_t port() const { return boundPort_.load(); }

  // Handles one datagram from `source` exactly as the receiving thread does
  // (the first kMaxKnockDatagram bytes count). Public for tests and the
  // benchmark; thread-safe.
  void handleDatagram(std::string_view datagram, const util::IpAddr& source);

  // One sweeper pass now, at the clock's current time.
  void sweepNonces();

  KnockStats stats() const;
  const NonceTable& nonces() const { return nonces_; }

 private:
  static KnockOptions withDefaults(KnockOptions options);
  util::Status open();
  void receiveLoop();
  void sweepLoop();

  const std::string code_;
  const std::string key_;
  KnockOptions options_;
  NonceTable nonces_;
  // The lines of refused knocks: a flood of garbage writes a few dozen
  // lines with the count of what it left out, not megabytes.
  logs::LineLimit refusedLines_;

  std::mutex lifecycleMu_;
  bool started_ = false;
  int fd_ = -1;
  std::atomic<std::uint16_t> boundPort_{0};
  std::atomic<bool> stopping_{false};
  std::thread receiver_;
  std::thread sweeper_;
  std::mutex sweepMu_;
  std::condition_variable sweepWake_;

  struct Counters {
    std::atomic<std::uint64_t> ignored{0}, undecryptable{0}, undecodable{0}, replays{0}, invalidCode{0},
        invalidData{0}, opened{0}, openFailed{0};
  } counters_;
};

// Adds "<address>,<proto>:<port>" to temp_guest with a 60-second timeout,
// creating the set first if it is missing (it is made at firewall start but
// may have been destroyed since). Fails with "\"temp_guest\" set init error:
// \"<output>\"" or the add command's output.
util::Status openDoor(util::ProcessRunner& runner, const std::string& address, const std::string& proto,
                      const std::string& port);

// The service's knock server: `knockSecurityCode` (the one in force in the
// server record), UDP 51919 on every IPv4 address, the real ipset.
std::unique_ptr<KnockServer> newServiceKnockServer(const std::string& knockSecurityCode);

// Serves the service's knock server in the calling thread for the life of
// the process; returns only when the socket cannot be opened.
util::Status RunServer(const std::string& knockSecurityCode);

}  // namespace veyra::firewall
