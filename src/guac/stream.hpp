// One TCP connection to guacd: whole instructions read through a fixed
// window (read_buffer.hpp), writes and reads each under their own deadline,
// and the connection handshake. Coroutines on the socket's executor: no
// thread waits while guacd is silent.
//
// At most one read and one write may be in flight at a time (the tunnel's
// reader and writer sides); all calls must run on the socket's executor
// (one strand per session).
#pragma once

#include <utility>  // Asio 1.74 coroutines use std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "guac/config.hpp"
#include "guac/instruction.hpp"
#include "guac/read_buffer.hpp"
#include "util/error.hpp"

namespace veyra::guac {

// Every read and every write of guacd data: guacd sends a sync at least
// every few seconds while a session is alive, so 15 s of silence means it
// or the remote end is gone.
inline constexpr std::chrono::seconds kIoTimeout{15};

class Stream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  explicit Stream(Socket socket, std::chrono::steady_clock::duration timeout = kIoTimeout);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The id guacd gave in ready.
  std::string ConnectionID;

  // Writes all of `bytes`. Fails with the network error ("i/o timeout" at
  // the deadline).
  boost::asio::awaitable<util::Status> Write(std::string_view bytes);
  // The bytes of the next whole instruction, valid until the next read.
  // Fails with "Connection to guacd timed out.", "Connection to guacd is
  // closed.", "read 0 bytes" (an instruction larger than the window; kind
  // Overrun) or the scanning errors of ReadBuffer.
  boost::asio::awaitable<util::Result<std::string_view>> ReadSome();
  boost::asio::awaitable<util::Result<Instruction>> ReadOne();
  // Received bytes wait to be returned.
  bool Available() const { return buffer_.available(); }
  void Flush() { buffer_.flush(); }
  util::Status Close();

  // Reads one instruction and fails unless its opcode is `opcode`: "End of
  // stream while waiting for "args"." or "Expected "args" instruction but
  // instead received "error"." (protocol errors).
  boost::asio::awaitable<util::Result<Instruction>> AssertOpcode(std::string_view opcode);
  // select, args, size, audio, video, image, connect, ready; sets
  // ConnectionID. Fails with the first failing step's error or "No
  // connection ID received".
  boost::asio::awaitable<util::Status> Handshake(const Config& config);

 private:
  // One operation's deadline, shared with its timer's handler, which can
  // run after the operation ended (or the stream went) when it fired just
  // then: the generation tells it the operation it was armed for is over.
  struct Deadline {
    std::uint64_t generation = 0;
    bool timedOut = false;
    Socket* socket = nullptr;
  };
  void arm(boost::asio::steady_timer& timer, const std::shared_ptr<Deadline>& deadline);
  static void disarm(boost::asio::steady_timer& timer, Deadline& deadline);

  Socket socket_;
  std::chrono::steady_clock::duration timeout_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  std::shared_ptr<Deadline> readDeadline_;
  std::shared_ptr<Deadline> writeDeadline_;
  ReadBuffer buffer_;
};

}  // namespace veyra::guac
