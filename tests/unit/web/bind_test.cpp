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
  ASSERT_TRUE(bind(make("/x?i_p=loose&address=exact&id=1"), in));
  EXPECT_EQ(in.IP, "exact");
}

TEST(Bind, MissingRequiredFieldFailsWithCode51) {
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

TEST(Bind, AbsentOptionalFieldsKeepTheirDefaults) {
  Input in;
  ASSERT_TRUE(bind(make("/x?id=7&port="), in));
  EXPECT_EQ(in.Port, 0);
  EXPECT_FALSE(in.Flag.has_value());
  EXPECT_TRUE(in.Ids.empty());
}

}  // namespace
}  // namespace veyra::web
