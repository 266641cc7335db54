/*
 * Tests the incremental reader that turns arbitrary byte chunks into whole instructions. Bytes go
 * in by filling the space from prepare() and calling commit() with the count, and then next() is
 * called until it has nothing complete to give. The feed helper runs that cycle, so the tests can
 * vary only how the same recorded session is cut up. The last tests cover malformed lengths and
 * the limit set by the window size.
 */
#include "guac/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guac/errors.hpp"

namespace veyra::guac {
namespace {

// A recorded stretch of a session: handshake answers, drawing, multi-byte
// text, an internal instruction and an empty element.
const std::vector<std::string> kRecorded = {
    "4.args,13.VERSION_1_5_0,8.hostname,4.port;",
    "5.ready,37.$260d01da-779b-4ee9-afc1-c16bae885cc7;",
    "4.size,1.0,4.1024,3.768;",
    "4.rect,1.0,1.0,1.0,2.64,2.64;",
    "5.cfill,2.14,1.0,3.255,3.255,3.255,3.255;",
    "4.name,2.你好;",
    "0.,4.ping,13.1700000000000;",
    "3.key,0.,1.1;",
    "4.sync,13.1700000000123;",
};

std::string joined() {
  std::string all;
  for (const auto& i : kRecorded) all += i;
  return all;
}

// Feeds `chunks` in order, collecting every instruction returned.
std::vector<std::string> feed(ReadBuffer& buffer, const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    std::size_t offset = 0;
    // A chunk may be larger than the free space, so it is copied in pieces, and complete
    // instructions are drained after each piece to make room for the next.
    while (offset < chunk.size()) {
      auto space = buffer.prepare();
      EXPECT_FALSE(space.empty());
      std::size_t n = std::min(space.size(), chunk.size() - offset);
      std::memcpy(space.data(), chunk.data() + offset, n);
      buffer.commit(n);
      offset += n;
      for (;;) {
        auto next = buffer.next();
        EXPECT_TRUE(next) << next.error().message();
        // There are three outcomes: an error, success without an instruction when more bytes are
        // needed, and success with one. Only the last continues the loop.
        if (!next || !*next) break;
        out.emplace_back(**next);
      }
    }
  }
  return out;
}

TEST(ReadBuffer, SplitAtEveryByteBoundaryGivesTheSameInstructions) {
  const std::string all = joined();
  // The range includes both ends, so an empty first and an empty second chunk are tried too. Other
  // cuts fall inside lengths and inside multi-byte characters.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    ReadBuffer buffer;
    auto got = feed(buffer, {all.substr(0, cut), all.substr(cut)});
    EXPECT_EQ(got, kRecorded) << "cut at " << cut;
    EXPECT_FALSE(buffer.available());
  }
}

TEST(ReadBuffer, OneByteAtATimeAndAllAtOnce) {
  const std::string all = joined();
  std::vector<std::string> bytes;
  for (char c : all) bytes.emplace_back(1, c);
  ReadBuffer single;
  EXPECT_EQ(feed(single, bytes), kRecorded);
  ReadBuffer coalesced;
  EXPECT_EQ(feed(coalesced, {all}), kRecorded);
}

TEST(ReadBuffer, AvailableWhileAnInstructionIsPartlyReceived) {
  ReadBuffer buffer;
  feed(buffer, {"4.sync,1.0;4.sy"});
  EXPECT_TRUE(buffer.available());
}

TEST(ReadBuffer, MalformedInputFails) {
  struct Case {
    const char* bytes;
    const char* message;
  } cases[] = {
      {"4x.sync;", "Non-numeric character in element length:, x"},
      {"-1.a;", "Non-numeric character in element length:, -"},
      {"4.sync:", "Element terminator of instruction was not ';' nor ','"},
      {"4.sync,1.0 ", "Element terminator of instruction was not ';' nor ','"},
  };
  for (const auto& c : cases) {
    ReadBuffer buffer;
    auto space = buffer.prepare();
    std::memcpy(space.data(), c.bytes, std::strlen(c.bytes));
    buffer.commit(std::strlen(c.bytes));
    auto next = buffer.next();
    ASSERT_FALSE(next) << c.bytes;
    EXPECT_EQ(next.error().message(), c.message);
  }
}

// An element of `total` bytes in all, encoded ("N.xxx;").
std::string instructionOfSize(std::size_t total) {
  // "1.x," + "<n>.<n a's>;"
  std::size_t fixed = 4 + 1 + 1;  // "1.x," "." ";"
  // The length prefix is part of the total, so its digit count has to be found by trial. For a
  // total of 20, one digit leaves n = 13, which needs two digits; two digits leave n = 12, which
  // fits: 4 + 2 + 1 + 12 + 1 = 20. Some totals, such as 17, have no solution and give an empty
  // string.
  for (std::size_t digits = 1; digits < 8; ++digits) {
    std::size_t n = total - fixed - digits;
    if (std::to_string(n).size() == digits) return "1.x," + std::to_string(n) + "." + std::string(n, 'a') + ";";
  }
  return {};
}

TEST(ReadBuffer, AnInstructionFillingTheWindowIsReadButOneByteMoreIsRefused) {
  // The lead is made of 11-byte instructions, so 1000 becomes 1001 bytes and 17000 becomes 17006.
  for (std::size_t offset : {0, 1000, 17000}) {
    ReadBuffer buffer;
    // Shift the window's start first with small instructions.
    std::string lead;
    while (lead.size() < offset) lead += "4.sync,1.0;";
    std::string fits = instructionOfSize(ReadBuffer::kWindowBytes);
    ASSERT_EQ(fits.size(), ReadBuffer::kWindowBytes);
    auto got = feed(buffer, {lead, fits});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), fits) << offset;

    ReadBuffer tooBig;
    std::string over = instructionOfSize(ReadBuffer::kWindowBytes + 1);
    auto space = tooBig.prepare();
    std::memcpy(space.data(), over.data(), space.size());
    tooBig.commit(space.size());
    auto next = tooBig.next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
    // next() reports no error for an instruction that is too long. The sign is an empty span from
    // prepare(): the window is full and still holds nothing complete.
    EXPECT_TRUE(tooBig.prepare().empty());
  }
}

}  // namespace
}  // namespace veyra::guac
