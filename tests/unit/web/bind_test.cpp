/*
 * Checks how bind fills a record from the query string, a form body or a JSON body, using the
 * field table that the record type declares. Successful cases compare the filled members; failing
 * ones expect an error with code 51, often with its exact message. The tests cover name matching,
 * required and absent fields, text conversion, UTF-8 and the size limits, and each case binds into
 * a fresh record so that no value carries over.
 */
#include "web/bind.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace veyra::web {
namespace {

struct Input {
  std::string IP;
  std::string Nickname;
  std::int64_t Port = 0;
  bool Enabled = false;
  std::vector<std::int64_t> Ids;
  std::optional<bool> Flag;
  std::string Id;

  // Each entry joins a loose name, the exact JSON name and the member to fill. IP differs from its
  // JSON name address, which lets the tests tell the two ways of matching apart. Only Id is
  // required, so a request without it fails whatever else it holds.
  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("IP", "address", &Input::IP),
                      field("Nickname", "nickName", &Input::Nickname),
                      field("Port", "port", &Input::Port),
                      field("Enabled", "enabled", &Input::Enabled),
                      field("Ids", "ids", &Input::Ids),
                      field("Flag", "flag", &Input::Flag),
                      field("Id", "id", &Input::Id, codec::kRequired)};
  }
};

// The method follows from the body: empty gives GET, anything else POST. Without a content type no
// header is set at all, which one case below relies on.
Request make(std::string target, std::string body = {}, std::string contentType = {}) {
  Request r;
  r.method = body.empty() ? "GET" : "POST";
  r.target = std::move(target);
  r.body = std::move(body);
  if (!contentType.empty()) r.headers["Content-Type"] = contentType;
  return r;
}

// Verifies that query strings, forms and JSON bodies fill the same record,
// by exact JSON name or by the letters-and-digits name rule.
TEST(Bind, FillsFieldsFromEverySource) {
  struct Case {
    const char* name;
    Request request;
  };
  // ids%5B%5D decodes to ids[], and the name rule drops the brackets. The rows also spread the
  // accepted spellings of a boolean: true, on, 1 and yes against 0, false and no. In the last row
  // port is 1 in the query and 22 in the form, and the expected 22 shows that the body wins, while
  // id still comes from the query.
  const Case cases[] = {
      {"query", make("/x?ip=10.0.0.1&nickname=Al%20B&port=22&enabled=true&ids=3&ids=4&flag=0&id=u1")},
      {"form", make("/x", "IP=10.0.0.1&NICKNAME=Al+B&port=22&enabled=on&ids%5B%5D=3&ids%5B%5D=4&flag=false&id=u1",
                    "application/x-www-form-urlencoded")},
      {"json", make("/x", R"({"address":"10.0.0.1","nickName":"Al B","port":22,"enabled":true,"ids":[3,4],)"
                          R"("flag":false,"id":"u1"})",
                    "application/json; charset=utf-8")},
      {"json with texts", make("/x", R"({"ip":"10.0.0.1","nickname":"Al B","port":"22","enabled":"1",)"
                                     R"("ids":["3","4"],"flag":"no","id":"u1"})",
                               "application/json")},
      {"query and form", make("/x?id=u1&port=1", "ip=10.0.0.1&nickname=Al+B&port=22&enabled=yes&ids=3&ids=4&flag=0",
                              "application/x-www-form-urlencoded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    auto st = bind(c.request, in);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(in.IP, "10.0.0.1");
    EXPECT_EQ(in.Nickname, "Al B");
    EXPECT_EQ(in.Port, 22);
    EXPECT_TRUE(in.Enabled);
    EXPECT_EQ(in.Ids, (std::vector<std::int64_t>{3, 4}));
    ASSERT_TRUE(in.Flag.has_value());
    EXPECT_FALSE(*in.Flag);
    EXPECT_EQ(in.Id, "u1");
  }
}

TEST(Bind, ExactJsonNameWinsOverLooseMatch) {
  Input in;
  // i_p reaches IP once the underscore is dropped, and address reaches it by its exact name, so
  // two values compete for one member.
  ASSERT_TRUE(bind(make("/x?i_p=loose&address=exact&id=1"), in));
  EXPECT_EQ(in.IP, "exact");
}

TEST(Bind, MissingRequiredFieldFailsWithCode51) {
  // An absent field, an empty text and a JSON null count alike as missing.
  const Request cases[] = {
      make("/x?port=1"),
      make("/x?id="),
      make("/x", R"({"id":null})", "application/json"),
      make("/x", "id=", "application/x-www-form-urlencoded"),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.target + " " + r.body);
    Input in;
    auto st = bind(r, in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "The id field is required");
    EXPECT_EQ(st.error().code(), 51);
  }
}

TEST(Bind, BadInputIsAnErrorNotACrash) {
  // The long port has 20 digits, past the 19 of the largest signed 64-bit number, and must fail
  // rather than wrap. [1,2] is valid JSON but not an object, and an object cannot fill the list of
  // ids.
  const Request cases[] = {
      make("/x?id=1&port=abc"),
      make("/x?id=1&port=99999999999999999999"),
      make("/x?id=1&enabled=maybe"),
      make("/x", "{not json", "application/json"),
      make("/x", "[1,2]", "application/json"),
      make("/x", R"({"id":"1","ids":{"a":1}})", "application/json"),
      make("/x", "\x01\x02", "application/octet-stream"),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.target + " " + r.body);
    Input in;
    auto st = bind(r, in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), 51);
  }
}

// Verifies that text which is not UTF-8 is refused at binding, with code 51
// and a message naming the field, from every source: percent-decoded query
// and form texts would otherwise reach the configuration log's JSON writer.
TEST(Bind, TextThatIsNotUtf8IsRefusedWithCode51) {
  struct Case {
    const char* name;
    Request request;
    const char* message;
  };
  // %FF in ids must be reported as bad text, not as a bad number, so the encoding is checked
  // before the conversion. A body without a content type is still read as a form. The JSON rows
  // fail in the parser, so their message names no field. Their literals are split because a
  // hexadecimal escape would otherwise swallow the letters after it, as in \xfe followed by abc.
  const Case cases[] = {
      {"query value", make("/x?id=1&nickname=%FF%FEabc"), "The nickname field is not valid UTF-8 text"},
      {"form value", make("/x", "id=1&nickname=%FF%FEabc", "application/x-www-form-urlencoded"),
       "The nickname field is not valid UTF-8 text"},
      {"form without type", make("/x", "id=1&nickname=%C0%AF"), "The nickname field is not valid UTF-8 text"},
      {"form surrogate", make("/x", "id=1&nickname=%ED%A0%80", "application/x-www-form-urlencoded"),
       "The nickname field is not valid UTF-8 text"},
      {"second of a list", make("/x?id=1&ids=1&ids=%FF"), "The ids field is not valid UTF-8 text"},
      {"query name", make("/x?id=1&%FF=1"), "A parameter name is not valid UTF-8 text"},
      {"json value", make("/x", "{\"id\":\"1\",\"nickName\":\"\xff\xfe" "abc\"}", "application/json"),
       "The request body is not valid JSON (json: text is not valid UTF-8)"},
      {"json key", make("/x", "{\"id\":\"1\",\"\xff\":1}", "application/json"),
       "The request body is not valid JSON (json: text is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    Input in;
    auto st = bind(c.request, in);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_EQ(st.error().code(), 51) << c.name;
  }
}

TEST(Bind, MultiByteTextIsAccepted) {
  const Request cases[] = {
      make("/x?id=1&nickname=%E5%AE%89%E5%85%A8%E7%BD%91%E7%BB%9C"),
      make("/x", "id=1&nickname=安全网络", "application/x-www-form-urlencoded"),
      make("/x", R"({"id":"1","nickName":"安全网络"})", "application/json"),
      make("/x", R"({"id":"1","nickName":"\u5b89\u5168\u7f51\u7edc"})", "application/json"),
  };
  for (const auto& r : cases) {
    Input in;
    auto st = bind(r, in);
    ASSERT_TRUE(st) << r.target << r.body << ": " << st.error().message();
    EXPECT_EQ(in.Nickname, "安全网络") << r.target << r.body;
  }
}

// Verifies that the bodies which took a server down (deep nesting, an
// object of 90,000 keys) and forms of as many names are refused with code
// 51 before a tree is built, and that the limits themselves still bind.
TEST(Bind, OversizedStructuresAreRefusedWithCode51) {
  auto form = [](std::size_t names) {
    // id is the first name and the loop starts at 1, so the total is exact: form(3) gives
    // id=1&n1=v&n2=v. The object below counts its keys the same way.
    std::string text = "id=1";
    for (std::size_t i = 1; i < names; ++i) text += "&n" + std::to_string(i) + "=v";
    return text;
  };
  auto object = [](std::size_t keys) {
    std::string text = R"({"id":"1")";
    for (std::size_t i = 1; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":0";
    return text + "}";
  };
  auto deep = [](std::size_t levels) {
    // The outer object is one level itself, so deep(3) holds two arrays, [[]]. levels must be at
    // least 1, or the unsigned subtraction wraps.
    return R"({"id":"1","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    Request request;
    const char* message;  // nullptr: binds
  };
  // The rows at a limit must bind although the record knows none of the filler names, so unknown
  // names are ignored. The form text also serves as a query string, since both share one syntax.
  const Case cases[] = {
      {"60,000 levels", make("/c/login", deep(60000), "application/json"),
       "The request body is not valid JSON (json: nesting too deep)"},
      {"depth at the limit", make("/x", deep(codec::kMaxJsonDepth), "application/json"), nullptr},
      {"depth one more", make("/x", deep(codec::kMaxJsonDepth + 1), "application/json"),
       "The request body is not valid JSON (json: nesting too deep)"},
      {"90,000 keys", make("/c/login", object(90000), "application/json"),
       "The request body is not valid JSON (json: too many keys)"},
      {"keys at the limit", make("/x", object(codec::kMaxJsonObjectKeys), "application/json"), nullptr},
      {"90,000 form names", make("/x", form(90000), "application/x-www-form-urlencoded"),
       "Too many request parameters"},
      {"form names at the limit", make("/x", form(kMaxParamNames), "application/x-www-form-urlencoded"), nullptr},
      {"form names one more", make("/x", form(kMaxParamNames + 1), "application/x-www-form-urlencoded"),
       "Too many request parameters"},
      {"query names one more", make("/x?" + form(kMaxParamNames + 1)), "Too many request parameters"},
  };
  for (const auto& c : cases) {
    Input in;
    auto st = bind(c.request, in);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.message) << c.name;
      EXPECT_EQ(st.error().code(), 51) << c.name;
    }
  }
}

TEST(Bind, AbsentOptionalFieldsKeepTheirDefaults) {
  Input in;
  // An empty port leaves the default 0 in place, whereas port=abc is an error.
  ASSERT_TRUE(bind(make("/x?id=7&port="), in));
  EXPECT_EQ(in.Port, 0);
  EXPECT_FALSE(in.Flag.has_value());
  EXPECT_TRUE(in.Ids.empty());
}

}  // namespace
}  // namespace veyra::web
