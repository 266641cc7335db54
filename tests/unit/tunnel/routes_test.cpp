/*
 * Checks how the text of `ip -4 route list` becomes route entries, and how the host's own address
 * is found through the default route. The parser tests feed literal text, and the listing tests
 * script what the command returns, so that no process is started. The default address tests script
 * the listing but name interfaces by what a host has or lacks. The last test runs the real command
 * and skips itself where the host has no default route.
 */
#include "tunnel/routes.hpp"

#include <gtest/gtest.h>

#include "support/recording_process_runner.hpp"
#include "util/process.hpp"

namespace veyra::tunnel {
namespace {

RouteEntry route(const char* dst, const char* gateway, const char* dev, const char* proto = "",
                 const char* metric = "") {
  return RouteEntry{*util::IpNet::parseCidr(dst), gateway, dev, proto, metric};
}

struct ParseCase {
  // Becomes part of the test's name, so only letters, digits and underscores fit.
  const char* name;
  const char* output;
  std::vector<RouteEntry> want;
};

class ParseRouteListTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRouteListTest, Parses) {
  const auto& c = GetParam();
  auto got = parseRouteList(c.output);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRouteListTest,
    ::testing::Values(
        ParseCase{"DefaultRoute", "default via 10.0.0.1 dev eth0 proto dhcp metric 100\n",
                  {route("0.0.0.0/0", "10.0.0.1", "eth0", "dhcp", "100")}},
        ParseCase{"AbbreviatedAddressWithoutPrefix", "10.1 dev x",
                  {route("10.1.0.0/32", "", "x")}},
        ParseCase{"NetworkIsMaskedLikeCidr", "10.1.2.3/8 dev eth1 scope link",
                  {route("10.0.0.0/8", "", "eth1")}},
        ParseCase{"CrlfAndBlankLinesAndSurroundingSpace",
                  "\n  default via 192.0.2.1 dev eth0 \r\n\r\n192.0.2.0/24 dev eth0 proto kernel "
                  "scope link src 192.0.2.2\r\n\n",
                  {route("0.0.0.0/0", "192.0.2.1", "eth0"),
                   route("192.0.2.0/24", "", "eth0", "kernel")}},
        ParseCase{"UnparsableDestinationSkipsOnlyThatLine",
                  "unreachable 10.9.0.0/16 proto static\n1.2.3.4.5 dev a\n10.2.0.0/16 dev vy",
                  {route("10.2.0.0/16", "", "vy")}},
        ParseCase{"KeywordAsLastFieldHasNoValue", "10.3.0.0/16 via 10.0.0.9 dev",
                  {route("10.3.0.0/16", "10.0.0.9", "")}},
        ParseCase{"EmptyOutput", "  \n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRouteList, ShortLineFailsTheWholeListing) {
  // The second line has two columns, one too few, and the valid default route before it is lost
  // with it.
  auto got = parseRouteList("default via 10.0.0.1 dev eth0\n10.0.0.0/8 dev\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "解析路由信息错误，信息不足3列:[10.0.0.0/8 dev]");

  // Between routes, a line of only spaces and a tab is not skipped but counts as one without
  // columns. As the whole output, blank text gives an empty list instead.
  auto blank = parseRouteList("10.0.0.0/8 dev eth0\n \t \n10.1.0.0/16 dev eth0");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "解析路由信息错误，信息不足3列:[]");
}

TEST(ParseRouteList, DefaultRouteHasTheCanonicalDestinationText) {
  auto got = parseRouteList("default dev wg0 scope link");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The host test further down recognises a default route by exactly this text.
  EXPECT_EQ((*got)[0].Dst.toText(), "0.0.0.0/0");
}

TEST(ListRouteEntry, RunsIpAndParsesItsOutput) {
  util::RecordingProcessRunner runner;
  runner.script({0, "default via 10.0.0.1 dev eth0\n"});
  auto got = ListRouteEntry(runner);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::vector<RouteEntry>{route("0.0.0.0/0", "10.0.0.1", "eth0")});
  EXPECT_EQ(runner.calls(),
            (std::vector<std::vector<std::string>>{{"ip", "-4", "route", "list"}}));
}

TEST(ListRouteEntry, CommandFailureIsPrefixed) {
  util::RecordingProcessRunner exits;
  // When the command ran and failed, its output becomes the message, without the trailing line
  // break.
  exits.script({2, "Error: any valid prefix is expected.\n"});
  auto got = ListRouteEntry(exits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "列举路由错误：Error: any valid prefix is expected.");

  // Here the command could not be started at all; the original error is kept as the cause behind
  // the same prefix.
  util::RecordingProcessRunner missing;
  missing.scriptFailure(util::Error("exec: \"ip\": No such file or directory"));
  got = ListRouteEntry(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "列举路由错误：exec: \"ip\": No such file or directory");
  ASSERT_NE(got.error().cause(), nullptr);
}

TEST(GetDefaultIP, LoopbackOnlyInterfaceOrNoDefaultRouteIsNotFound) {
  // The first listing has a default route, but over an interface with loopback addresses only; the
  // second has no default route. Both end in the same error.
  for (const char* output : {"default via 127.0.0.2 dev lo\n", "10.0.0.0/8 dev lo\n"}) {
    util::RecordingProcessRunner runner;
    runner.script({0, output});
    auto got = GetDefaultIP(runner);
    ASSERT_FALSE(got) << output;
    EXPECT_EQ(got.error().message(), "ip not found") << output;
  }
}

TEST(GetDefaultIP, MissingInterfaceFails) {
  util::RecordingProcessRunner runner;
  runner.script({0, "default via 10.0.0.1 dev vy-absent0\n"});
  auto got = GetDefaultIP(runner);
  ASSERT_FALSE(got);
  // A missing interface must stay distinguishable from a host that simply has no address, so the
  // error names it.
  EXPECT_NE(got.error().message(), "ip not found");
  EXPECT_NE(got.error().message().find("vy-absent0"), std::string::npos);
}

TEST(GetDefaultIP, RealHostGivesANonLoopbackIpv4Address) {
  auto routes = ListRouteEntry(util::systemProcessRunner());
  bool hasDefault = false;
  // A listing that fails counts as no default route, which skips the test.
  if (routes) {
    for (const auto& r : *routes) hasDefault |= r.Dst.toText() == "0.0.0.0/0";
  }
  if (!hasDefault) GTEST_SKIP() << "no IPv4 default route on this host";

  auto got = GetDefaultIP(util::systemProcessRunner());
  ASSERT_TRUE(got) << got.error().message();
  auto address = util::IpAddr::parse(*got);
  ASSERT_TRUE(address) << *got;
  EXPECT_EQ(address->bytes.size(), 4u);
  EXPECT_FALSE(address->isLoopback());
}

}  // namespace
}  // namespace veyra::tunnel
