/*
 * Checks the text form of instructions and the mapping from errors to status codes. An instruction
 * is a list of "length.content" elements, separated by commas and ended by a semicolon, and the
 * tests encode it, parse it and parse malformed input. Parse errors are also passed through
 * statusOf, which links the parsing half to the status table tested below it.
 */
#include "guac/instruction.hpp"

#include <gtest/gtest.h>

#include "guac/errors.hpp"
#include "guac/status.hpp"

namespace veyra::guac {
namespace {

// A length counts code points, not bytes: "a😀b" takes six bytes in UTF-8 but is encoded as
// "3.a😀b".
TEST(Instruction, EncodesLengthsInCodePoints) {
  struct Case {
    const char* name;
    Instruction instruction;
    std::string encoded;
  } cases[] = {
      {"opcode and one argument", Instruction("select", {"rdp"}), "6.select,3.rdp;"},
      {"no arguments", Instruction("image", {}), "5.image;"},
      {"two Chinese characters count 2", Instruction("name", {"你好"}), "4.name,2.你好;"},
      {"empty argument", Instruction("connect", {"", "x"}), "7.connect,0.,1.x;"},
      {"four-byte character counts 1", Instruction("clip", {"a😀b"}), "4.clip,3.a😀b;"},
      {"internal instruction", Instruction("", {"ping", "1"}), "0.,4.ping,1.1;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.instruction.String(), c.encoded) << c.name;
    EXPECT_EQ(c.instruction.Byte(), c.encoded) << c.name;
  }
  // An internal instruction is one with an empty opcode, so its encoding starts with "0.,".
  EXPECT_TRUE(isInternal(Instruction("", {"ping"}).String()));
  EXPECT_FALSE(isInternal("4.sync,1.0;"));
}

TEST(Parse, ReadsElementsByCodePoints) {
  // The comma inside "a,b" is content because the length 3 covers it. Splitting the text at commas
  // would break this case.
  auto parsed = Parse("4.name,2.你好,0.,3.a,b;");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->opcode(), "name");
  EXPECT_EQ(parsed->args(), (std::vector<std::string>{"你好", "", "a,b"}));
  // Round trip: the parsed instruction encodes to the same bytes.
  EXPECT_EQ(parsed->String(), "4.name,2.你好,0.,3.a,b;");
}

// Input that stops too early is incomplete, while a bad length or terminator is a wrong pattern.
// "9.sync;" is incomplete because nine characters are announced and only five follow.
TEST(Parse, RefusesMalformedInstructions) {
  struct Case {
    const char* bytes;
    const char* prefix;
  } cases[] = {
      {"4.sync", "ReadSome returned incomplete instruction."},
      {"4.sync,", "ReadSome returned incomplete instruction."},
      {"", "ReadSome returned incomplete instruction."},
      {"9.sync;", "ReadSome returned incomplete instruction."},
      {"x.sync;", "ReadSome returned wrong pattern instruction."},
      {".sync;", "ReadSome returned wrong pattern instruction."},
      {"-1.a;", "ReadSome returned wrong pattern instruction."},
      {"4.sync:", "ReadSome returned wrong pattern instruction."},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.bytes);
    ASSERT_FALSE(parsed) << c.bytes;
    EXPECT_TRUE(parsed.error().message().starts_with(c.prefix)) << c.bytes << ": " << parsed.error().message();
    EXPECT_EQ(statusOf(parsed.error()).number(), Status::kServerError);
  }
}

TEST(Status, MapsNumbersToNamesAndCodes) {
  struct Case {
    int number;
    std::string_view name;
    int http, webSocket, guacamole;
  } cases[] = {
      {1, "Success", 200, 1000, 0},
      {3, "SERVER_ERROR", 500, 1011, 512},
      {5, "UPSTREAM_TIMEOUT", 504, 1011, 514},
      {9, "RESOURCE_CLOSED", 404, 1002, 518},
      {17, "CLIENT_FORBIDDEN", 403, 1008, 771},
      {19, "CLIENT_OVERRUN", 413, 1009, 781},
      {21, "CLIENT_TOO_MANY", 429, 1008, 797},
      {0, "", -1, -1, -1},
      {22, "", -1, -1, -1},
      {-4, "", -1, -1, -1},
  };
  // Valid numbers lie between 1 and 21 in this table's terms: 0, 22 and -4 give an empty name and
  // -1 for each code.
  for (const auto& c : cases) {
    Status s(c.number);
    EXPECT_EQ(s.String(), c.name) << c.number;
    EXPECT_EQ(s.GetHTTPStatusCode(), c.http) << c.number;
    EXPECT_EQ(s.GetWebSocketCode(), c.webSocket) << c.number;
    EXPECT_EQ(s.GetGuacamoleStatusCode(), c.guacamole) << c.number;
  }
}

TEST(Errors, KindsMapToTheirStatus) {
  EXPECT_EQ(statusOf(guacError(ErrorKind::UpstreamTimeout, {"a"})).String(), "UPSTREAM_TIMEOUT");
  // Closed and a plain util::Error both fall back to SERVER_ERROR.
  EXPECT_EQ(statusOf(guacError(ErrorKind::Closed, {"a"})).String(), "SERVER_ERROR");
  EXPECT_EQ(statusOf(util::Error("plain")).String(), "SERVER_ERROR");
  EXPECT_EQ(guacError(ErrorKind::Protocol, {"Connection to guacd timed out.", "i/o timeout"}).message(),
            "Connection to guacd timed out., i/o timeout");
}

}  // namespace
}  // namespace veyra::guac
