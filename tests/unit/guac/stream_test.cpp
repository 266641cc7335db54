// The stream and handshake against the guacd stand-in over loopback.
#include "guac/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "guac/errors.hpp"
#include "guac/tunnel.hpp"
#include "guacd_standin.hpp"

namespace veyra::guac {
namespace {

namespace asio = boost::asio;
using testing::GuacdStandIn;
using testing::StandInBehaviour;

// Runs `body` as a coroutine on a fresh I/O context until it ends.
template <class F>
void runCoroutine(F body) {
  // run() blocks until the coroutine has finished, so bodies may capture the caller's locals by
  // reference. The closure itself lives in the body parameter and outlasts the coroutine that uses
  // its captures. Results leave through those captures, since the detached completion hands
  // nothing back.
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), asio::detached);
  io.run();
}

// Width, height and dpi are left unset, so a test that cares about them sets them itself.
Target rdpTarget() {
  Target t;
  t.protocol = "rdp";
  t.host = "100.100.7.23";
  t.port = "3389";
  t.username = "alice";
  t.password = "s3cret";
  return t;
}

// Starts out as a failure, so a coroutine that never assigns a result can't pass for an opened
// tunnel.
struct Opened {
  util::Result<std::unique_ptr<SimpleTunnel>> tunnel = util::fail("not run");
};

Opened open(const std::string& address, const Target& target,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(kIoTimeout)) {
  Opened out;
  runCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    out.tunnel = co_await NewGuacamoleTunnel(ex, address, target, timeout);
  });
  return out;
}

TEST(Handshake, SendsTheSettingsGuacdAsksFor) {
  GuacdStandIn guacd(StandInBehaviour{});
  Target target = rdpTarget();
  target.dpi = 96;
  auto opened = open(guacd.address(), target);
  ASSERT_TRUE(opened.tunnel) << opened.tunnel.error().message();
  EXPECT_EQ((*opened.tunnel)->stream().ConnectionID, "$standin-0");
  ASSERT_TRUE(guacd.waitFor([](const auto& s) { return !s.empty() && !s[0].parameters.empty(); }));
  auto session = guacd.sessions()[0];
  EXPECT_EQ(session.select, "rdp");
  // Width and height 0 fall back to the defaults.
  EXPECT_EQ(session.size, (std::vector<std::string>{"1024", "768", "96"}));
  EXPECT_EQ(session.audio, (std::vector<std::string>{"audio/L16", "rate=44100", "channels=2"}));
  EXPECT_TRUE(session.image.empty());
  // A parameter that guacd asks for and the target has no value for is still sent, as an empty
  // string; security is one such entry. The map comparison also fails on any extra name.
  std::map<std::string, std::string> expected{{"VERSION_1_5_0", ""},     {"hostname", "100.100.7.23"},
                                              {"port", "3389"},          {"username", "alice"},
                                              {"password", "s3cret"},    {"ignore-cert", "true"},
                                              {"security", ""}};
  EXPECT_EQ(session.parameters, expected);
}

TEST(Handshake, FailuresCarryTheirTexts) {
  using H = StandInBehaviour::Handshake;
  struct Case {
    const char* name;
    H handshake;
    std::string message;
    int status;
  } cases[] = {
      {"error instead of args", H::ErrorInsteadOfArgs,
       "Expected \"args\" instruction but instead received \"error\".", Status::kServerError},
      {"ready without id", H::ReadyWithoutId, "No connection ID received", Status::kServerError},
      {"silent guacd", H::StallBeforeArgs, "Connection to guacd timed out., i/o timeout", Status::kUpstreamTimeout},
      {"dropped connection", H::DropAfterSelect, "Connection to guacd is closed.", Status::kServerError},
  };
  for (const auto& c : cases) {
    StandInBehaviour b;
    b.handshake = c.handshake;
    GuacdStandIn guacd(b);
    // The short timeout is what ends the silent case, which would otherwise wait for the default
    // one. Of the four failures only that one maps to the upstream timeout status; the others are
    // server errors.
    auto opened = open(guacd.address(), rdpTarget(), std::chrono::milliseconds(300));
    ASSERT_FALSE(opened.tunnel) << c.name;
    EXPECT_TRUE(opened.tunnel.error().message().starts_with(c.message))
        << c.name << ": " << opened.tunnel.error().message();
    EXPECT_EQ(statusOf(opened.tunnel.error()).number(), c.status) << c.name;
    // The connection is closed as the failure returns.
    EXPECT_TRUE(guacd.waitFor([](const auto& s) { return !s.empty() && s[0].ended; })) << c.name;
  }
}

TEST(Handshake, UnreachableGuacdIsAConnectError) {
  std::uint16_t port;
  {
    GuacdStandIn gone(StandInBehaviour{});
    port = gone.port();
  }
  auto opened = open("127.0.0.1:" + std::to_string(port), rdpTarget());
  ASSERT_FALSE(opened.tunnel);
  EXPECT_TRUE(opened.tunnel.error().message().starts_with("dial tcp 127.0.0.1:")) << opened.tunnel.error().message();
  // An address without a port must fail as a result as well, not reach a connection.
  EXPECT_FALSE(open("no-port", rdpTarget()).tunnel);
}

// Reads instructions after the handshake until one fails or `count` came.
std::vector<std::string> readAfterReady(const StandInBehaviour& b, std::size_t count,
                                        std::optional<util::Error>* failure) {
  GuacdStandIn guacd(b);
  std::vector<std::string> got;
  // Both a failed handshake and a failed read are stored in *failure, and the instructions read
  // before the error stay in the returned list. Tests can thus check what arrived and what stopped
  // it.
  runCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tunnel = co_await NewGuacamoleTunnel(ex, guacd.address(), rdpTarget(), std::chrono::milliseconds(2000));
    if (!tunnel) {
      *failure = tunnel.error();
      co_return;
    }
    auto& reader = (*tunnel)->AcquireReader();
    while (got.size() < count) {
      auto bytes = co_await reader.ReadSome();
      if (!bytes) {
        *failure = bytes.error();
        // Leaves the loop instead of the coroutine, so that the reader is released after a failed
        // read too.
        break;
      }
      // Copied into a string of its own before the next ReadSome call.
      got.emplace_back(*bytes);
    }
    (*tunnel)->ReleaseReader();
  });
  return got;
}

TEST(Stream, MultiByteTextIsReadWhole) {
  StandInBehaviour b;
  b.afterReady = "4.name,2.你好;4.clip,3.a😀b;";
  std::optional<util::Error> failure;
  // Asks for exactly the two instructions sent, so the loop ends on the count without waiting for
  // a third.
  auto got = readAfterReady(b, 2, &failure);
  EXPECT_FALSE(failure) << failure->message();
  EXPECT_EQ(got, (std::vector<std::string>{"4.name,2.你好;", "4.clip,3.a😀b;"}));
}

TEST(Stream, AnInstructionLargerThanTheWindowIsAnOverrun) {
  StandInBehaviour b;
  // The payload alone is as long as the window, so with its opcode and length prefix the
  // instruction can't fit.
  std::size_t n = ReadBuffer::kWindowBytes;
  b.afterReady = "4.sync,1.0;3.img," + std::to_string(n) + "." + std::string(n, 'A') + ";";
  std::optional<util::Error> failure;
  // The count of 5 is more than will ever arrive, which makes the failure the only way out of the
  // loop. The small instruction in front must still be delivered.
  auto got = readAfterReady(b, 5, &failure);
  EXPECT_EQ(got, std::vector<std::string>{"4.sync,1.0;"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "read 0 bytes");
  EXPECT_EQ(kindOf(*failure), ErrorKind::Overrun);
}

TEST(Stream, NonNumericLengthFromGuacdFails) {
  StandInBehaviour b;
  b.afterReady = "4.sync,1.0;4z.oops;";
  std::optional<util::Error> failure;
  // The error comes from the read buffer's length check and has to pass through the stream with
  // its text unchanged, including the offending character.
  auto got = readAfterReady(b, 5, &failure);
  EXPECT_EQ(got, std::vector<std::string>{"4.sync,1.0;"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "Non-numeric character in element length:, z");
}

TEST(Stream, WritesReachGuacd) {
  GuacdStandIn guacd(StandInBehaviour{});
  runCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tunnel = co_await NewGuacamoleTunnel(ex, guacd.address(), rdpTarget());
    EXPECT_TRUE(tunnel);
    if (!tunnel) co_return;
    auto& writer = (*tunnel)->AcquireWriter();
    static const std::string kKey = "3.key,5.65307,1.1;";
    auto st = co_await writer.Write(kKey);
    EXPECT_TRUE(st);
    (*tunnel)->ReleaseWriter();
  });
  EXPECT_TRUE(guacd.waitFor([](const auto& s) { return !s.empty() && !s[0].received.empty(); }));
  EXPECT_EQ(guacd.sessions()[0].received, std::vector<std::string>{"3.key,5.65307,1.1;"});
}

}  // namespace
}  // namespace veyra::guac
