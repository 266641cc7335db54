#include "codec/json.hpp"

#include <gtest/gtest.h>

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

  static constexpr auto fields() {
    return std::tuple{field("Name", "name", &Doc::Name), field("Count", "count", &Doc::Count),
                      field("Raw", "raw", &Doc::Raw), field("Servers", "servers", &Doc::Servers),
                      field("Secret", "", &Doc::Secret), field("Note", "note", &Doc::Note, kJsonOmitEmpty)};
  }
};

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

TEST(Json, BadInputIsAnError) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"{", "json: invalid document"},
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

}  // namespace
}  // namespace veyra::codec
