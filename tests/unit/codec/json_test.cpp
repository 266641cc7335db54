/*
 * Checks that records turn into JSON text and back through the field table each one returns from
 * fields(), and that parseJson bounds what it accepts. Two writers are compared byte for byte:
 * appendJson, which writes straight to a string, and toJson, which builds a Json tree that is then
 * dumped. On the reading side, fromJsonText fills an existing record, so what the record held
 * beforehand matters. The parser tests share generators for nested and wide documents and one
 * helper that checks a case's outcome.
 */
#include "codec/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/records.hpp"

namespace veyra::codec {
namespace {

struct Doc {
  std::string Name;
  std::int64_t Count = 0;
  Bytes Raw;
  std::vector<ServerInfo> Servers;
  std::string Secret;  // no JSON name: never leaves in JSON
  std::string Note;

  // The order of this tuple is the order of the keys in the output. The second name in each entry
  // is the JSON key; kJsonOmitEmpty drops Note when it is empty, while the other named members are
  // written even when empty or zero.
  static constexpr auto fields() {
    return std::tuple{field("Name", "name", &Doc::Name), field("Count", "count", &Doc::Count),
                      field("Raw", "raw", &Doc::Raw), field("Servers", "servers", &Doc::Servers),
                      field("Secret", "", &Doc::Secret), field("Note", "note", &Doc::Note, kJsonOmitEmpty)};
  }
};

// Raw shows the base64 step: ff 00 splits into the six-bit groups 63, 48 and 0, giving "/wA" plus
// one padding sign. Note is left unset, so its key must be missing, and Secret must be missing
// although it has a value.
TEST(Json, KeysInDeclarationOrderWithBase64AndOmissions) {
  Doc d;
  d.Name = "n";
  d.Count = 2;
  d.Raw = {0xff, 0x00};
  d.Servers = {ServerInfo{"k", "a:1", "c", "t", 3}};
  d.Secret = "hidden";
  EXPECT_EQ(toJsonText(d),
            R"({"name":"n","count":2,"raw":"/wA=","servers":[{"publicKey":"k","advertiseAddress":"a:1",)"
            R"("clusterIP":"c","tunnelIP":"t","weight":3}]})");
}

// The direct writer must give the tree's bytes, or replies change shape.
struct Wide {
  // One member for each kind of value the writer has to handle, including an optional list and a
  // list of records, so a difference in any of these branches shows up in the comparison.
  std::string Text;
  std::optional<std::string> Maybe;
  std::optional<std::vector<std::string>> List;
  bool Flag = false;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  double Real = 0;
  std::vector<Doc> Docs;
  static constexpr auto fields() {
    return std::tuple{field("Text", "text", &Wide::Text),       field("Maybe", "maybe", &Wide::Maybe),
                      field("List", "list", &Wide::List),       field("Flag", "flag", &Wide::Flag),
                      field("Signed", "signed", &Wide::Signed), field("Unsigned", "unsigned", &Wide::Unsigned),
                      field("Real", "real", &Wide::Real),       field("Docs", "docs", &Wide::Docs)};
  }
};

TEST(Json, DirectWriterGivesTheTreeBytes) {
  // The texts cover escaping and broken UTF-8: quotes, control bytes, a sequence cut before its
  // last byte, an overlong form and an encoded surrogate. The NUL is appended separately because a
  // string built from a literal would stop at it.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" back \\ slash",
      std::string("controls \b\f\n\r\t \x01 \x1f \x7f end") + std::string(1, '\0') + "nul",
      "用户(名 昵称:无) \xf0\x9f\x94\x91",
      "bad \xff tail",
      "cut \xe7\x94",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
  };
  for (const auto& text : texts) {
    Wide w;
    w.Text = text;
    w.Maybe = text;
    w.List = std::vector<std::string>{text, "x"};
    w.Flag = true;
    // The smallest 64-bit value is written as a subtraction because 9223372036854775808 does not
    // fit a signed 64-bit literal, and the minus sign would only apply afterwards.
    w.Signed = -9223372036854775807 - 1;
    w.Unsigned = 18446744073709551615u;
    w.Real = 0.1;
    Doc d;
    d.Name = text;
    d.Raw = {0xff, 0x00, 0x10};
    d.Note = text;
    w.Docs = {d, Doc{}};
    // The default Wide adds the unset optionals and the empty list, and the default Doc above adds
    // empty members inside a nested record.
    std::vector<Wide> list = {w, Wide{}};
    std::string direct;
    appendJson(direct, list);
    Json tree = Json::array();
    for (const auto& item : list) tree.push_back(toJson(item));
    // These arguments ask for compact output, leave non-ASCII text unescaped and replace invalid
    // UTF-8 with U+FFFD. With the default handler, dump would throw on the broken texts instead of
    // giving bytes to compare.
    EXPECT_EQ(direct, tree.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
  }
}

// "NAME" reaches the field named "name", so case does not matter in matching. Count has no key in
// the text and keeps 9. Secret has an empty JSON name, so even a "secret" key cannot overwrite it.
TEST(Json, ReadingMatchesNamesAndKeepsAbsentFields) {
  Doc d;
  d.Count = 9;
  d.Secret = "kept";
  ASSERT_TRUE(fromJsonText(R"({"NAME":"x","raw":"/wA=","secret":"ignored"})", d));
  EXPECT_EQ(d.Name, "x");
  EXPECT_EQ(d.Count, 9);
  EXPECT_EQ(d.Raw, (Bytes{0xff, 0x00}));
  EXPECT_EQ(d.Secret, "kept");
}

// Messages name the innermost field: a bad weight inside servers reports "weight", not "servers".
// The value 1e300 is a valid JSON number but lies far outside the range of a 64-bit integer, so it
// is refused rather than clamped.
TEST(Json, BadInputIsAnError) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"{", "json: invalid document"},
           {"{\"name\":\"\xff\"}", "json: text is not valid UTF-8"},
           {"[]", "json: cannot unmarshal array into object"},
           {R"({"count":"7"})", "json: cannot unmarshal string into integer field count"},
           {R"({"count":1e300})", "json: cannot unmarshal number into integer field count"},
           {R"({"raw":"***"})", "json: illegal base64 data in field raw"},
           {R"({"servers":[{"weight":true}]})", "json: cannot unmarshal boolean into integer field weight"},
       }) {
    Doc d;
    auto st = fromJsonText(c.text, d);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
  }
}

// `n` arrays or objects, each inside the one before.
std::string nested(std::size_t n, bool objects) {
  // nested(2, false) gives "[[0]]" and nested(1, true) gives {"a":0}, so n is exactly the number
  // of open containers around the final zero.
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += objects ? R"({"a":)" : "[";
  text += "0";
  for (std::size_t i = 0; i < n; ++i) text += objects ? "}" : "]";
  return text;
}

// One object with `n` distinct keys.
std::string wide(std::size_t n) {
  // wide(2) gives {"k0":0,"k1":0}. The comma goes before each key except the first, so wide(0) is
  // still a valid empty object.
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

struct ParseCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: accepted
  JsonLimits limits = {};
};

// An accepted document must also survive its own dump: what the daemon
// accepts, it can always write back.
void expectOutcome(const ParseCase& c) {
  // The second parse uses the same limits, so the dumped form must fit them too. A failed ASSERT
  // leaves only this helper, so the caller's loop still goes on to its next case.
  auto parsed = parseJson(c.text, c.limits);
  if (c.error == nullptr) {
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    auto again = parseJson(parsed->dump(), c.limits);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, *parsed) << c.name;
  } else {
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
  }
}

// Verifies every limit at its boundary: the limit itself parses, one more
// is refused with the limit's own text.
TEST(ParseJson, LimitsHoldAtTheBoundary) {
  // Containers count as values: "[1,2]" is one array plus two numbers, which makes three, and
  // "[1,2,3]" makes four. Bytes include trailing whitespace, so "[1] " is exactly four bytes and a
  // second space is one too many.
  JsonLimits fewValues;
  fewValues.maxValues = 3;
  JsonLimits fewBytes;
  fewBytes.maxBytes = 4;
  const ParseCase cases[] = {
      {"arrays at depth limit", nested(kMaxJsonDepth, false), nullptr},
      {"arrays one deeper", nested(kMaxJsonDepth + 1, false), "json: nesting too deep"},
      {"objects at depth limit", nested(kMaxJsonDepth, true), nullptr},
      {"objects one deeper", nested(kMaxJsonDepth + 1, true), "json: nesting too deep"},
      {"keys at limit", wide(kMaxJsonObjectKeys), nullptr},
      {"one key more", wide(kMaxJsonObjectKeys + 1), "json: too many keys"},
      // Each object counts on its own.
      {"two objects at the key limit", "[" + wide(kMaxJsonObjectKeys) + "," + wide(kMaxJsonObjectKeys) + "]",
       nullptr},
      {"values at limit", "[1,2]", nullptr, fewValues},
      {"one value more", "[1,2,3]", "json: too many values", fewValues},
      {"bytes at limit", "[1] ", nullptr, fewBytes},
      {"one byte more", "[1]  ", "json: document too large", fewBytes},
  };
  for (const auto& c : cases) expectOutcome(c);
}

// Verifies the documents that took a server down: 60,000 levels overflowed
// the parser's stack, 90,000 keys cost minutes of key inserts. Both are now
// refused by the counting pass after reading only up to the limit.
TEST(ParseJson, HostileDocumentsAreRefusedNotBuilt) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The unclosed arrays are also a syntax error, yet the depth message is expected: the limit must
  // stop the scan before the missing brackets are noticed.
  const Case cases[] = {
      {"60,000 nested arrays", nested(60000, false), "json: nesting too deep"},
      {"60,000 nested objects", nested(60000, true), "json: nesting too deep"},
      {"60,000 unclosed arrays", std::string(60000, '['), "json: nesting too deep"},
      {"90,000 keys", wide(90000), "json: too many keys"},
  };
  for (const auto& c : cases) {
    auto parsed = parseJson(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    // Reading into a record must report the same refusal as parseJson, so this path cannot bypass
    // the limits.
    Doc d;
    auto st = fromJsonText(c.text, d);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
}

TEST(ParseJson, TextMustBeUtf8AndSyntaxStrict) {
  const ParseCase cases[] = {
      {"chinese value and key", R"({"昵称":"安全网络","n":"\u5b89"})", nullptr},
      {"escaped surrogate pair", R"(["\ud83d\ude00"])", nullptr},
      {"invalid value bytes", "{\"nickname\":\"\xff\xfe" "abc\"}", "json: text is not valid UTF-8"},
      {"invalid key bytes", "{\"\xc0\xaf\":1}", "json: text is not valid UTF-8"},
      {"raw surrogate", "[\"\xed\xa0\x80\"]", "json: text is not valid UTF-8"},
      {"lone escaped surrogate", R"(["\ud800"])", "json: invalid document"},
      {"trailing bytes", "{} {}", "json: invalid document"},
      {"empty", "", "json: invalid document"},
  };
  for (const auto& c : cases) expectOutcome(c);
}

}  // namespace
}  // namespace veyra::codec
