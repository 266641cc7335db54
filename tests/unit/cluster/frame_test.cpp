/*
 * Pins the wire format of RPC frames and the limits on what a receiver accepts. Requests and
 * replies are encoded and compared with bytes written out by hand, then split into a 16-byte
 * header and a body and decoded again. The remaining tests feed in timeouts, headers and bodies
 * that are out of range or cut short, and check the exact value or error text.
 */
#include "cluster/frame.hpp"

#include <gtest/gtest.h>

#include "cluster/rpc.hpp"
#include "codec/msgpack.hpp"

namespace veyra::cluster {
namespace {

// Big-endian, highest byte first: 63 becomes 00 00 00 3f. Every length in a frame is written this
// way.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A `HelloHandle` call with sequence 1 and 5000 ms left, and its reply.
TEST(Frame, KnownCallIsByteExact) {
  Frame request = makeRequest(1, "Transfer", "HelloHandle", codec::toMsgpackValue(NilStruct{}));
  request.metadata.emplace_back("__ServerTimeout", "5000");
  // The explicit sizes 4 and 8 keep the zero bytes, at which a plain literal would end. The length
  // 63 counts what follows it: 12 for the path, 15 for the method, 31 for the metadata and 5 for
  // the payload, each with its 4-byte prefix. The metadata block of 27 is 4 + 15 for the key and 4
  // + 4 for the value.
  std::string expected = std::string("\x08\x00\x00\x30", 4) + std::string("\0\0\0\0\0\0\0\x01", 8) + be32(63) +
                         be32(8) + "Transfer" + be32(11) + "HelloHandle" + be32(27) + be32(15) + "__ServerTimeout" +
                         be32(4) + "5000" + be32(1) + "\x80";
  EXPECT_EQ(encodeFrame(request), expected);

  // The reply repeats the sequence, path and method, sets 0x80 in the third byte and leaves out
  // the request's metadata, so its length is 12 + 15 + 4 + 5 = 36.
  std::string reply = std::string("\x08\x00\x80\x30", 4) + std::string("\0\0\0\0\0\0\0\x01", 8) + be32(36) +
                      be32(8) + "Transfer" + be32(11) + "HelloHandle" + be32(0) + be32(1) + "\x80";
  EXPECT_EQ(encodeFrame(makeResponse(request, "\x80")), reply);

  auto decoded = decodeFrame(std::string_view(expected).substr(0, 16), std::string_view(expected).substr(16));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->path, "Transfer");
  EXPECT_EQ(decoded->method, "HelloHandle");
  ASSERT_NE(decoded->meta(kServerTimeoutKey), nullptr);
  EXPECT_EQ(*decoded->meta(kServerTimeoutKey), "5000");
  EXPECT_EQ(decoded->payload, "\x80");
  EXPECT_EQ(decoded->sequence, 1u);
}

TEST(Frame, ErrorResponseCarriesTextInMetadata) {
  Frame request = makeRequest(7, "SyncExec", "UserAdd", "\x80");
  request.flags = 0x04;  // gzip asked for; the reply clears it
  Frame error = makeErrorResponse(request, "boom");
  // 0x80 marks a reply and 0x01 an error.
  EXPECT_EQ(error.flags, 0x81);
  EXPECT_TRUE(error.payload.empty());
  std::string bytes = encodeFrame(error);
  auto back = decodeFrame(std::string_view(bytes).substr(0, 16), std::string_view(bytes).substr(16));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isError());
  ASSERT_NE(back->meta(kErrorKey), nullptr);
  EXPECT_EQ(*back->meta(kErrorKey), "boom");
}

// The caller's time left becomes a deadline on the clock, so numbers that
// would overflow it are cut, and what is no number is no deadline.
TEST(Frame, ServerTimeoutStaysWithinItsBounds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> expected;
  };
  // Numbers outside the range are cut to its nearest end, so -3 gives 0 and the largest 64-bit
  // value gives the maximum. Twenty nines do not fit 64 bits and count as no number, like text
  // with a trailing unit.
  for (const auto& c : std::vector<Case>{{"5000", milliseconds(5000)},
                                         {"0", milliseconds(0)},
                                         {"-3", milliseconds(0)},
                                         {"9223372036854775807", kMaxServerTimeout},
                                         {"99999999999999999999", std::nullopt},
                                         {"5s", std::nullopt},
                                         {"", std::nullopt}}) {
    Frame f = makeRequest(1, "Transfer", "HelloHandle", "\x80");
    f.metadata.emplace_back(std::string(kServerTimeoutKey), c.text);
    EXPECT_EQ(f.serverTimeout(), c.expected) << c.text;
  }
  EXPECT_EQ(makeRequest(1, "Transfer", "HelloHandle", "\x80").serverTimeout(), std::nullopt);
}

// 0x80 is the MessagePack encoding of a map with no entries.
TEST(Frame, NilStructIsOneByte) { EXPECT_EQ(codec::toMsgpackValue(NilStruct{}), "\x80"); }

TEST(Frame, RefusesBadHeaders) {
  struct Case {
    const char* name;
    std::string header;
    const char* error;
  };
  std::string good = encodeFrame(makeRequest(0, "Transfer", "HelloHandle", "\x80")).substr(0, 16);
  std::string badMagic = good;
  badMagic[0] = '\x09';
  // The body length fills the last four header bytes, from offset 12, so replacing them leaves the
  // rest of the header valid.
  std::string huge = good.substr(0, 12) + be32(0xffffffffu);
  std::string justOver = good.substr(0, 12) + be32(kMaxFrameLength + 1);
  std::vector<Case> cases = {
      {"bad magic", badMagic, "invalid magic byte 0x09"},
      {"huge length", huge, "frame length 4294967295 exceeds limit 67108864"},
      {"one past the cap", justOver, "frame length 67108865 exceeds limit 67108864"},
      {"short header", good.substr(0, 10), "frame truncated"},
  };
  for (const auto& c : cases) {
    auto r = parseFrameHeader(c.header);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The cap is inclusive: exactly 67108864 passes. Only the header is parsed, so no body of that
  // size is needed.
  EXPECT_TRUE(parseFrameHeader(good.substr(0, 12) + be32(kMaxFrameLength)));
}

TEST(Frame, MalformedBodiesFailToDecode) {
  // The header states the true body size, so the only wrong lengths are those inside the body.
  auto frameWith = [](const std::string& body) {
    return std::pair{std::string("\x08\x00\x00\x30", 4) + std::string(8, '\0') + be32(body.size()), body};
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  std::string head = be32(8) + "Transfer" + be32(5) + "Hello";
  // The first block holds 6 bytes, 4 for the key length and 2 for "ab", yet the key claims 10. The
  // second holds 9, used up by the key and the value's length, yet the value claims 9 more.
  // Lengths that pass the end of the whole body, or are missing, give "frame truncated" instead.
  std::vector<Case> cases = {
      {"metadata key past its block", head + be32(6) + be32(10) + "ab" + be32(0), "metadata entry runs past its block"},
      {"metadata value past its block", head + be32(9) + be32(1) + "k" + be32(9) + "" + be32(0),
       "metadata entry runs past its block"},
      {"metadata length past the body", head + be32(100) + be32(0), "frame truncated"},
      {"path length past the body", be32(50) + "Transfer", "frame truncated"},
      {"no payload length", head + be32(0), "frame truncated"},
  };
  for (const auto& c : cases) {
    auto [header, body] = frameWith(c.body);
    auto r = decodeFrame(header, body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace veyra::cluster
