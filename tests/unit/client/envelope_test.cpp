/*
 * Checks how an HTTP reply becomes either the JSON under "data" or an error with a one-line
 * message. A status other than 0 in the envelope and a refused HTTP status both supply the error's
 * code; a body that is not an envelope leaves the code empty, so callers can tell the two apart.
 */
#include "envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::client {
namespace {

HttpResponse reply(int status, std::string body, std::string reason = "OK") {
  return HttpResponse{status, std::move(reason), {}, std::move(body)};
}

TEST(Envelope, SuccessGivesTheData) {
  auto data = envelopeData(reply(200, R"({"status":0,"message":"","data":{"a":[1,2]}})"));
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, codec::Json::parse(R"({"a":[1,2]})"));

  // Null data is still a success: the result holds a JSON null, which differs from holding an
  // error.
  auto none = envelopeData(reply(200, R"({"status":0,"message":"","data":null})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST(Envelope, FailuresSayWhy) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::string message;
    std::optional<int> code;
  };
  // Messages are compared whole. For the 404 only the text before the first line break is kept and
  // "…" marks the cut, while a missing message leaves "status 64: " with nothing after it.
  const std::vector<Case> cases{
      {"server error", reply(200, R"({"status":50,"message":"username or Password not correct","data":null})"),
       "status 50: username or Password not correct", 50},
      {"validation", reply(200, R"({"status":51,"message":"The username field is required"})"),
       "status 51: The username field is required", 51},
      {"status without message", reply(200, R"({"status":64})"), "status 64: ", 64},
      {"admin route refused", reply(403, "Forbidden", "Forbidden"), "HTTP 403 Forbidden: Forbidden", 403},
      {"not routed, long body cut at the line",
       reply(404, "404 page not found\n<html>lots</html>", "Not Found"), "HTTP 404 Not Found: 404 page not found…",
       404},
      {"not json", reply(200, "<html>"), "reply is not JSON: <html>", std::nullopt},
      {"json without status", reply(200, R"({"data":1})"), R"(reply is not an envelope: {"data":1})", std::nullopt},
      {"status not a number", reply(200, R"({"status":"0"})"), R"(reply is not an envelope: {"status":"0"})",
       std::nullopt},
      {"a list", reply(200, "[1]"), "reply is not an envelope: [1]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = envelopeData(c.response);
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error().message(), c.message) << c.name;
    EXPECT_EQ(data.error().code(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace veyra::client
