#include "util/net.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "util/context.hpp"
#include "util/ids.hpp"

namespace veyra::util {
namespace {

TEST(IpAddr, ParsesStrictDottedQuadsAndIpv6) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: must not parse
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.1", "10.0.0.1"},
                                         {"255.255.255.255", "255.255.255.255"},
                                         {"fe80::1", "fe80::1"},
                                         {"::ffff:10.1.2.3", "10.1.2.3"},
                                         {"10.1", nullptr},
                                         {"10.0.0.256", nullptr},
                                         {"10.0.0.01", nullptr},
                                         {"10.0.0.1 ", nullptr},
                                         {"", nullptr},
                                         {"host", nullptr}}) {
    auto ip = IpAddr::parse(c.text);
    if (c.canonical) {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip->toText(), c.canonical);
    } else {
      EXPECT_FALSE(ip) << c.text;
    }
  }
}

TEST(IpNet, ParseMasksTheAddressAndReportsPrefix) {
  auto net = IpNet::parseCidr("192.168.10.7/24");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->toText(), "192.168.10.0/24");
  EXPECT_EQ(net->prefixLength(), 24);
  EXPECT_TRUE(net->contains(*IpAddr::parse("192.168.10.200")));
  EXPECT_FALSE(net->contains(*IpAddr::parse("192.168.11.1")));

  for (const char* bad : {"192.168.10.7", "192.168.10.7/33", "192.168.10.7/", "x/8", "10.0.0.0/08"}) {
    auto r = IpNet::parseCidr(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + bad);
  }

  IpNet odd{IpAddr::v4(10, 0, 0, 0), {0xff, 0x00, 0xff, 0x00}};
  EXPECT_EQ(odd.prefixLength(), -1);
}

TEST(Ids, NewIdIs32LowerCaseHexAndUnique) {
  std::string a = newId(), b = newId();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-z]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST(Context, DerivedDeadlineNeverExtendsAndCancelIsShared) {
  Context base = Context::background();
  EXPECT_FALSE(base.done());
  Context shortLived = base.withTimeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(shortLived.expired());
  EXPECT_FALSE(base.expired());
  Context longer = shortLived.withTimeout(std::chrono::hours(1));
  EXPECT_TRUE(longer.expired());

  Context child = base.withTimeout(std::chrono::hours(1));
  child.cancel();
  EXPECT_TRUE(base.cancelled());
}

}  // namespace
}  // namespace veyra::util
