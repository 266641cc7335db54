#include "codec/msgpack.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/records.hpp"

namespace veyra::codec {
namespace {

struct Sample {
  std::string Name;
  std::int64_t Count = 0;
  std::int64_t Stamp = 0;
  std::uint64_t Bytes = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  util::IpAddr Addr;
  std::optional<bool> Maybe;

  static constexpr bool kOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{field("Name", "name", &Sample::Name), field("Count", "count", &Sample::Count),
                      field("Stamp", "stamp", &Sample::Stamp, kFixed64),
                      field("Bytes", "bytes", &Sample::Bytes, kFixed64),
                      field("Flag", "flag", &Sample::Flag), field("Tags", "tags", &Sample::Tags),
                      field("Addr", "addr", &Sample::Addr), field("Maybe", "maybe", &Sample::Maybe)};
  }
};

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
  s.Maybe = false;
  Sample back;
  ASSERT_TRUE(fromMsgpack(toMsgpack(s), back));
  EXPECT_EQ(back.Name, "x");
  EXPECT_EQ(back.Count, -200);
  EXPECT_EQ(back.Stamp, 5);
  EXPECT_EQ(back.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(back.Addr.toText(), "10.0.0.1");
  EXPECT_EQ(back.Maybe, std::optional<bool>(false));
  EXPECT_EQ(toJsonText(s), R"({"name":"x","count":-200,"stamp":5,"bytes":0,"flag":false,"tags":["a"],"addr":"10.0.0.1","maybe":false})");
}

}  // namespace
}  // namespace veyra::codec
