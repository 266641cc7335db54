/*
 * Carries Guacamole instructions over one guacd socket with a deadline on every read and write.
 * ReadSome takes whole instructions from the buffer and touches the socket only when none is
 * ready; ReadOne parses them and AssertOpcode checks the opcode. Handshake drives these in the
 * order the protocol demands and must succeed before session data is relayed. Each direction has
 * its own timer and a Deadline shared with the timer's handler.
 */
#include "guac/stream.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "guac/errors.hpp"

namespace veyra::guac {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTimeoutText = "i/o timeout";

}  // namespace

Stream::Stream(Socket socket, std::chrono::steady_clock::duration timeout)
    : socket_(std::move(socket)),
      timeout_(timeout),
      readTimer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      readDeadline_(std::make_shared<Deadline>()),
      writeDeadline_(std::make_shared<Deadline>()) {
  // Points at this object's own member, so it holds only while the Stream stays where it is.
  readDeadline_->socket = &socket_;
  writeDeadline_->socket = &socket_;
}

// A timer handler can still run after the Stream is gone, since it shares ownership of its
// Deadline. The new generation and null socket make it return before it touches the destroyed
// socket.
Stream::~Stream() {
  for (auto* d : {readDeadline_.get(), writeDeadline_.get()}) {
    ++d->generation;
    d->socket = nullptr;
  }
}

// When the timer fires first it marks the operation timed out and cancels
// the socket's operations.
void Stream::arm(asio::steady_timer& timer, const std::shared_ptr<Deadline>& deadline) {
  deadline->timedOut = false;
  auto armed = ++deadline->generation;
  timer.expires_after(timeout_);
  timer.async_wait([deadline, armed](error_code ec) {
    // Cancelling a timer can't recall a handler already queued with success. The generation can:
    // one armed as 5 finds 6 after disarm and does nothing.
    if (ec || armed != deadline->generation || !deadline->socket) return;
    deadline->timedOut = true;
    error_code ignored;
    deadline->socket->cancel(ignored);
  });
}

void Stream::disarm(asio::steady_timer& timer, Deadline& deadline) {
  ++deadline.generation;
  timer.cancel();
}

asio::awaitable<util::Status> Stream::Write(std::string_view bytes) {
  error_code ec;
  // One deadline covers the whole write, however many partial sends it takes.
  arm(writeTimer_, writeDeadline_);
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  disarm(writeTimer_, *writeDeadline_);
  // Tested before `ec`, because a timed-out write also ends with an error, that of the cancelled
  // operation.
  if (writeDeadline_->timedOut) co_return util::fail(std::string(kTimeoutText));
  if (ec) co_return util::fail(ec.message(), ec.value());
  co_return util::ok();
}

asio::awaitable<util::Result<std::string_view>> Stream::ReadSome() {
  for (;;) {
    auto whole = buffer_.next();
    if (!whole) co_return util::fail(whole.error());
    // The view points into the buffer, so the caller must finish with it before the next ReadSome.
    if (*whole) co_return **whole;

    auto space = buffer_.prepare();
    if (space.empty()) co_return util::fail(guacError(ErrorKind::Overrun, {"read 0 bytes"}));
    error_code ec;
    // Each read gets a fresh deadline, so it limits guacd's silence, not the time a long
    // instruction takes to arrive.
    arm(readTimer_, readDeadline_);
    std::size_t n = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    disarm(readTimer_, *readDeadline_);
    buffer_.commit(n);
    if (n > 0) continue;  // data that came with an error is scanned first
    if (readDeadline_->timedOut) {
      co_return util::fail(guacError(ErrorKind::UpstreamTimeout, {"Connection to guacd timed out.", kTimeoutText}));
    }
    if (ec) co_return util::fail(guacError(ErrorKind::Closed, {"Connection to guacd is closed.", ec.message()}));
    co_return util::fail(guacError(ErrorKind::Protocol, {"read 0 bytes"}));
  }
}

asio::awaitable<util::Result<Instruction>> Stream::ReadOne() {
  auto bytes = co_await ReadSome();
  if (!bytes) co_return util::fail(bytes.error());
  // Parse copies the elements, so the result outlives the buffer's view.
  co_return Parse(*bytes);
}

util::Status Stream::Close() {
  // Retires both deadlines first, so that an operation ended by this close isn't reported as a
  // timeout.
  disarm(readTimer_, *readDeadline_);
  disarm(writeTimer_, *writeDeadline_);
  if (!socket_.is_open()) return util::ok();
  error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  // Overwrites the error from shutdown, which fails harmlessly when the peer has already gone;
  // only a failed close is reported.
  socket_.close(ec);
  if (ec) return util::fail(ec.message(), ec.value());
  return util::ok();
}

asio::awaitable<util::Result<Instruction>> Stream::AssertOpcode(std::string_view opcode) {
  auto instruction = co_await ReadOne();
  if (!instruction) co_return util::fail(instruction.error());
  if (instruction->opcode() == opcode) co_return std::move(*instruction);
  std::string expected = "\"" + std::string(opcode) + "\"";
  if (instruction->opcode().empty()) {
    co_return util::fail(guacError(ErrorKind::Protocol, {"End of stream while waiting for " + expected + "."}));
  }
  co_return util::fail(guacError(ErrorKind::Protocol, {"Expected " + expected + " instruction but instead received \"" +
                                                       instruction->opcode() + "\"."}));
}

// Sends select, waits for args, sends the setup instructions with connect last, then waits for
// ready. The first failure ends it, leaving the socket open for the caller to close.
asio::awaitable<util::Status> Stream::Handshake(const Config& config) {
  // Literals stay out of co_await expressions: GCC 12 miscompiles them.
  static const std::string kArgs = "args", kReady = "ready";
  Instruction select("select", {config.ConnectionID.empty() ? config.Protocol : config.ConnectionID});
  if (auto st = co_await Write(select.Byte()); !st) co_return st;
  auto args = co_await AssertOpcode(kArgs);
  if (!args) co_return util::fail(args.error());
  // Names guacd lists but the settings lack (its protocol version first
  // of all) get an empty value.
  std::vector<std::string> values;
  // connect takes its values by position, so they follow the order of guacd's names: args(port,
  // hostname, x) with host "h" and port "22" gives "22", "h", "".
  values.reserve(args->args().size());
  for (const auto& name : args->args()) {
    auto found = config.Parameters.find(name);
    values.push_back(found == config.Parameters.end() ? std::string() : found->second);
  }
  std::vector<Instruction> setup;
  // With the defaults this is "4.size,4.1024,3.768,2.96;".
  setup.emplace_back("size", std::vector<std::string>{std::to_string(config.OptimalScreenWidth),
                                                      std::to_string(config.OptimalScreenHeight),
                                                      std::to_string(config.OptimalResolution)});
  if (!config.AudioMimetypes.empty()) setup.emplace_back("audio", config.AudioMimetypes);
  if (!config.VideoMimetypes.empty()) setup.emplace_back("video", config.VideoMimetypes);
  // Sent even when the list is empty, as "5.image;", unlike audio and video.
  setup.emplace_back("image", config.ImageMimetypes);
  setup.emplace_back("connect", std::move(values));
  for (const auto& instruction : setup) {
    if (auto st = co_await Write(instruction.Byte()); !st) co_return st;
  }
  auto ready = co_await AssertOpcode(kReady);
  if (!ready) co_return util::fail(ready.error());
  // front() below needs at least one argument.
  if (ready->args().empty()) co_return util::fail(guacError(ErrorKind::Protocol, {"No connection ID received"}));
  ConnectionID = ready->args().front();
  Flush();
  co_return util::ok();
}

}  // namespace veyra::guac
