// The cross-platform configuration protocol of a user-space WireGuard
// device: line-oriented "key=value" text on a Unix stream socket, spoken by
// wg(8) and by our own configuration client. Parsing and formatting are pure
// functions between the text and DeviceConfig / DeviceSnapshot; UapiServer
// serves the protocol for one device on an already-listening socket.
//
// Conventions of the protocol that the types do not show: keys travel as 64
// lower-case hexadecimal digits; an all-zero private or preshared key means
// "clear it", and is handed to the device as such (a zero Key); every reply
// ends with "errno=N" and an empty line, N = 0 on success.
#pragma once

#include <atomic>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "wg/device.hpp"
#include "wg/device_config.hpp"

namespace veyra::wg {

// Where configuration sockets live; wg(8) looks for <name>.sock here.
inline constexpr char kUapiDirectory[] = "/var/run/wireguard";

// `dir`/<name>.sock.
std::string uapiSocketPath(std::string_view name, std::string_view dir = kUapiDirectory);

// "a.b.c.d:port" or "[v6]:port". Host names are not endpoints here: the
// client resolves them before it talks to the device.
std::optional<UdpEndpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const UdpEndpoint& endpoint);

// The whole request of one set operation, "set=1\n" through the empty line.
std::string formatSetRequest(const DeviceConfig& change);

// The lines of a set operation between "set=1" and the empty line, each
// ending in "\n". Fails with an Error whose code is the errno to reply
// (EINVAL for a malformed line, unknown key or bad value,
// EPROTONOSUPPORT for a protocol version other than 1). Nothing is applied
// from a request that fails to parse.
util::Result<DeviceConfig> parseSetRequest(std::string_view lines);

// The reply to "get=1": device keys, then one block per peer, then
// "errno=0" and the empty line.
std::string formatGetReply(const DeviceSnapshot& device);

// Reads a get reply back (for clients). The public key of the device is
// not part of the protocol and stays absent. A reply with a non-zero errno
// fails with that code.
util::Result<DeviceSnapshot> parseGetReply(std::string_view reply);

// "errno=N\n\n".
std::string formatErrnoReply(int errnum);

// What the server needs from a device: the two operations of the protocol.
// Both may be called from several connection threads at once.
class UapiTarget {
 public:
  virtual ~UapiTarget() = default;
  virtual util::Status apply(const DeviceConfig& change) = 0;
  virtual DeviceSnapshot snapshot() const = 0;
};

// Serves a Device.
class DeviceUapiTarget : public UapiTarget {
 public:
  explicit DeviceUapiTarget(Device& device) : device_(device) {}
  util::Status apply(const DeviceConfig& change) override { return device_.apply(change); }
  DeviceSnapshot snapshot() const override { return device_.snapshot(); }

 private:
  Device& device_;
};

// Creates `dir` (mode 0700 when it has to be made) and a listening Unix
// stream socket <dir>/<name>.sock with mode 0600: whoever can connect can
// replace the keys. A stale socket file (nobody accepting) is replaced; a
// live one fails with EADDRINUSE. Returns the descriptor.
util::Result<int> listenUapiSocket(std::string_view name, std::string_view dir = kUapiDirectory);

// Connections served at once for processes other than the privileged one.
// Real clients (wg(8), a status command) open one connection for one
// request; eight leaves room for a few at once.
inline constexpr std::size_t kUapiMaxConnections = 8;
// Connections one process may hold of those: a single client, looping or
// hostile, cannot take every slot.
inline constexpr std::size_t kUapiMaxConnectionsPerProcess = 2;
// Connections kept for the privileged process (the server that started
// the device) apart from everyone else's: its reconciliation, logins and
// status reads may run at once, and none of them waits on other clients.
// When these are taken (its previous connections may not have been reaped
// yet), it may also use a free shared slot.
inline constexpr std::size_t kUapiReservedConnections = 4;
// Time for one whole request, counted from the accept or the previous
// reply to the empty line that ends it, and again for writing the reply.
// Clients send a request in one write, so this only ever ends idle or
// slow-feeding connections and reclaims their slots.
inline constexpr std::chrono::milliseconds kUapiRequestTimeout{5'000};

struct UapiServerOptions {
  // The process whose connections use the reserved slots; 0 for none.
  pid_t privilegedPid = 0;
  std::chrono::milliseconds requestTimeout = kUapiRequestTimeout;
  // Told of a connection that ended on an exception (no request bytes in
  // the text); may be empty.
  std::function<void(const std::string&)> onFailure;
};

// Serves the protocol on one listening socket, a few connections at a time.
// Bad requests get an errno reply and the connection goes on; input that
// is not the protocol at all (a line without "=", an over-long line or
// request) closes just that connection, as does a request that takes longer
// than the time limit. A connection beyond the bounds above gets
// "errno=EBUSY" and is closed at once; the peer's process is the one the
// socket's credentials (SO_PEERCRED) name.
class UapiServer {
 public:
  // Takes ownership of `listenFd`; `target` must outlive the server.
  UapiServer(UapiTarget& target, int listenFd, UapiServerOptions options = {});
  ~UapiServer();  // close() and wait for the connection threads
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Accepts connections until close() (then returns success) or the first
  // accept error (returned). Each connection runs on a thread of its own.
  util::Status serve();

  // Serves one connected socket on the calling thread until the peer
  // closes it, sends garbage, runs out of time or close() is called;
  // closes `fd`. Never throws: an exception while serving a request gets
  // "errno=EIO" and ends the connection.
  void serveConnection(int fd);

  // Unblocks serve() and ends the open connections. Thread-safe.
  void close();

 private:
  struct Connection {
    int fd;  // open until the connection is reaped, so admission may look at it
    pid_t pid;
    bool reservedSlot;  // else it holds a shared slot
    std::thread thread;
    // Set before the client can see the end of the connection, so a client
    // that dials again at once finds the slot free.
    std::atomic<bool> done{false};
    // No request in hand: whatever the thread does next needs bytes it has
    // not read yet. Cleared before every read from the socket.
    std::atomic<bool> idle{true};
  };
  // Serves `fd` until the connection ends; leaves it open.
  void serveUntilEnd(int fd, std::atomic<bool>* idle);
  bool handleOne(int fd, std::string& buffer, std::atomic<bool>* idle);
  void reapFinished(bool all);
  // Whether `c` still holds its slot: it has not ended, and its client has
  // not hung up while the thread has no request in hand.
  static bool holdsSlot(const Connection& c);
  enum class Slot { kNone, kShared, kReserved };
  // Which slot a new connection of `pid` gets, if any; with mu_ held.
  Slot slotFor(pid_t pid, bool privileged) const;

  UapiTarget& target_;
  UapiServerOptions options_;
  util::UniqueFd listenFd_;
  util::UniqueFd stopFd_;      // eventfd, readable once closed
  util::UniqueFd finishedFd_;  // eventfd, readable when a connection thread has ended
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::list<Connection> connections_;
};

}  // namespace veyra::wg
