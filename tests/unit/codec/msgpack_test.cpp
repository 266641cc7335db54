/*
 * Pins the MessagePack bytes written for records and the way they are read back. Records become
 * maps keyed by the first name in each field entry, and reading updates the record it is given
 * instead of starting from a blank one. Several tests compare exact hex, because a changed
 * encoding would break data already stored or sent even if a round trip still worked. The rest
 * feed the reader damaged or mistyped input and expect an error.
 */
#include "codec/msgpack.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/records.hpp"

namespace veyra::codec {
namespace {

// Mixes plain members with two kFixed64 numbers, an address and an optional, so omission and round
// trips are tried on each of these kinds.
struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  std::int64_t Stamp = 0;
  std::uint64_t Bytes = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  util::IpAddr Addr;
  std::optional<bool> Maybe;

  // Applies to the record as a whole in MessagePack: members that are empty or zero are left out
  // of the map, with no flag needed on the single fields.
  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{field("Name", "name", &Sample::Name), field("Count", "count", &Sample::Count),
                      field("Stamp", "stamp", &Sample::Stamp, kFixed64),
                      field("Bytes", "bytes", &Sample::Bytes, kFixed64),
                      field("Flag", "flag", &Sample::Flag), field("Tags", "tags", &Sample::Tags),
                      field("Addr", "addr", &Sample::Addr), field("Maybe", "maybe", &Sample::Maybe)};
  }
};

// The byte 80 is a map header with zero entries. The kFixed64 members are dropped at zero too, and
// so are the unset address and optional.
TEST(Msgpack, OmitEmptyRecordWithNothingSetIsAnEmptyMap) {
  EXPECT_EQ(hexEncode(toMsgpack(Sample{})), "80");
}

TEST(Msgpack, RoundTrip) {
  Sample s;
  s.Name = "x";
  s.Count = -200;
  s.Stamp = 5;
  s.Tags = {"a"};
  s.Addr = *util::IpAddr::parse("10.0.0.1");
  // An optional that holds false is not the same as an unset one. It must be written and come back
  // as false, although a plain false member such as Flag is left out.
  s.Maybe = false;
  Sample back;
  ASSERT_TRUE(fromMsgpack(toMsgpack(s), back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.Count, -200);
  EXPECT_EQ(back.Stamp, 5);
  EXPECT_EQ(back.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(back.Addr.toText(), "10.0.0.1");
  EXPECT_EQ(back.Maybe, std::optional<bool>(false));
  // JSON does not follow kOmitEmpty: the zero in bytes and the false in flag are both written.
  // Only kJsonOmitEmpty on a field drops it from JSON.
  EXPECT_EQ(toJsonText(s), R"({"name":"x","count":-200,"stamp":5,"bytes":0,"flag":false,"tags":["a"],"addr":"10.0.0.1","maybe":false})");
}

}  // namespace
}  // namespace veyra::codec

namespace veyra::codec {
namespace {

struct Number {
  std::int64_t Value = 0;
  static constexpr auto fields() { return std::tuple{field("Value", "value", &Number::Value)}; }
};

// Values sit on both sides of the points where the encoding grows. 127 fits in one byte, while 128
// needs the cc prefix; -32 is the single byte e0, while -33 becomes d0 df, since df is 223 and 223
// - 256 = -33. Non-negative values use the unsigned forms, so 255 still takes only one byte after
// its prefix.
TEST(Msgpack, IntegersTakeTheShortestForm) {
  struct Case {
    std::int64_t value;
    std::string encoded;  // after the map header and the key
  };
  for (const auto& c : std::vector<Case>{{0, "00"},
                                         {127, "7f"},
                                         {128, "cc80"},
                                         {255, "ccff"},
                                         {256, "cd0100"},
                                         {65536, "ce00010000"},
                                         {4294967296, "cf0000000100000000"},
                                         {-1, "ff"},
                                         {-32, "e0"},
                                         {-33, "d0df"},
                                         {-129, "d1ff7f"},
                                         {-32769, "d2ffff7fff"},
                                         {-2147483649, "d3ffffffff7fffffff"}}) {
    // The prefix 81 is a map of one entry and a5 a text of five bytes. The key is "Value", the
    // first name in the field entry, not the JSON name "value".
    EXPECT_EQ(hexEncode(toMsgpack(Number{c.value})), "81a5" + hexEncode("Value") + c.encoded) << c.value;
    Number back;
    ASSERT_TRUE(fromMsgpack(toMsgpack(Number{c.value}), back));
    EXPECT_EQ(back.Value, c.value);
  }
}

// In the hand-made bytes, 82 announces two entries, a9, a3 and a5 are text headers of nine, three
// and five bytes, and 01 is the number. The reader has to consume the value of an unknown key as
// well, or it would take that value for the next key.
TEST(Msgpack, ReadingKeepsAbsentFieldsAndSkipsUnknownKeys) {
  ServerInfo info{"old-key", "old-addr", "c", "t", 5};
  // {"PublicKey": "new", "Extra": 1}
  std::string bytes = *hexDecode("82a9" + hexEncode("PublicKey") + "a3" + hexEncode("new") + "a5" +
                                 hexEncode("Extra") + "01");
  ASSERT_TRUE(fromMsgpack(bytes, info));
  EXPECT_EQ(info.PublicKey, "new");
  EXPECT_EQ(info.AdvertiseAddress, "old-addr");
  EXPECT_EQ(info.Weight, 5);
}

// A stored list replaces the old one. Writing over the first element alone would leave {"x", "b",
// "c"}, and appending would leave four entries.
TEST(Msgpack, ListTakesTheStoredLength) {
  AllServerInfo all;
  all.ProxyNet = {"a", "b", "c"};
  AllServerInfo stored;
  stored.ProxyNet = {"x"};
  ASSERT_TRUE(fromMsgpack(toMsgpack(stored), all));
  EXPECT_EQ(all.ProxyNet, std::vector<std::string>{"x"});
}

TEST(Msgpack, MalformedInputIsAnErrorNotACrash) {
  struct Case {
    std::string hexBytes;
    // An empty text means that any error will do; the loop then checks only that reading failed.
    std::string error;
  };
  // No input at all gives "EOF", while input that stops inside a value gives "unexpected EOF": 82
  // a9 promises two entries and a nine-byte key, but nothing follows. The byte c1 is never used by
  // MessagePack, and 01 is a valid integer where a map is required.
  for (const auto& c : std::vector<Case>{
           {"", "EOF"},
           {"82a9", "unexpected EOF"},
           // An array claiming four billion entries in five bytes.
           {"dbffffffff", ""},
           {"c1", ""},
           {"01", "msgpack: invalid integer decoding map"},
       }) {
    ServerInfo info;
    auto st = fromMsgpack(*hexDecode(c.hexBytes), info);
    ASSERT_FALSE(st) << c.hexBytes;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error) << c.hexBytes;
    }
  }
  // Deep nesting is refused, not recursed into.
  std::string deep(1000, '\x91');
  ServerInfo info;
  EXPECT_FALSE(fromMsgpack(deep + '\x01', info));
}

// Verifies that a text field never receives bytes that are not UTF-8,
// whether a peer sends them as str or as bin, while byte fields take any
// bytes: a decoded text can then always be written as JSON.
TEST(Msgpack, TextFieldsTakeOnlyUtf8) {
  struct Holder {
    std::string Text;
    Bytes Raw;
    std::vector<std::string> List;
    static constexpr auto fields() {
      return std::tuple{field("Text", "text", &Holder::Text), field("Raw", "raw", &Holder::Raw),
                        field("List", "list", &Holder::List)};
    }
  };
  const std::string invalid = "\xff\xfe" "abc";
  // Builds a one-entry map with the low-level writer, so the test can choose the str or bin header
  // itself. For "List" the value is wrapped in an array of one, which takes the check down to list
  // elements. The writer accepts invalid text as it is; the refusal comes from reading.
  auto withText = [](std::string key, std::string value, bool asBin) {
    detail::MsgWriter w;
    w.mapHeader(1);
    w.str(key);
    if (key == "List") w.arrayHeader(1);
    asBin ? w.bin(value) : w.str(value);
    return w.take();
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"chinese str", withText("Text", "安全网络", false), true},
      {"invalid str", withText("Text", invalid, false), false},
      {"invalid bin into text", withText("Text", invalid, true), false},
      {"invalid str in a list", withText("List", invalid, false), false},
      {"surrogate str", withText("Text", "\xed\xa0\x80", false), false},
      {"invalid bytes into a byte field", withText("Raw", invalid, true), true},
  };
  for (const auto& c : cases) {
    Holder h;
    auto st = fromMsgpack(c.bytes, h);
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "msgpack: text is not valid UTF-8") << c.name;
    }
  }
  Holder h;
  ASSERT_TRUE(fromMsgpack(withText("Text", "安全网络", false), h));
  EXPECT_EQ(h.Text, "安全网络");
  // The RPC arguments go through the bare-value form.
  std::string argument;
  // A bare value has no map or field around it, so this confirms that the UTF-8 check belongs to
  // reading text itself and not only to reading records.
  EXPECT_FALSE(fromMsgpackValue(toMsgpackValue(invalid), argument));
}

TEST(Msgpack, IpNetIsAMapOfTextAndRawMask) {
  struct Holder {
    util::IpNet Net;
    static constexpr auto fields() { return std::tuple{field("Net", "net", &Holder::Net)}; }
  };
  Holder h{*util::IpNet::parseCidr("100.100.0.0/16")};
  EXPECT_EQ(hexEncode(toMsgpack(h)), "81a3" + hexEncode("Net") + "82a2" + hexEncode("IP") + "c40b" +
                                         hexEncode("100.100.0.0") + "a4" + hexEncode("Mask") + "c404ffff0000");
  Holder back;
  ASSERT_TRUE(fromMsgpack(toMsgpack(h), back));
  EXPECT_EQ(back.Net.toText(), "100.100.0.0/16");
}

}  // namespace
}  // namespace veyra::codec
