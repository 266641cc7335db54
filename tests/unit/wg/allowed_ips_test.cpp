#include "wg/allowed_ips.hpp"

#include <gtest/gtest.h>

namespace veyra::wg {
namespace {

struct Owner {
  const char* name;
};

util::IpNet net(const char* text) { return *util::IpNet::parseCidr(text); }
util::IpAddr ip(const char* text) { return *util::IpAddr::parse(text); }

TEST(AllowedIps, LongestPrefixLookups) {
  Owner a{"a"}, b{"b"}, c{"c"}, d{"d"};
  AllowedIps<Owner> t;
  ASSERT_TRUE(t.insert(net("10.0.0.0/8"), &a));
  ASSERT_TRUE(t.insert(net("10.1.0.0/16"), &b));
  ASSERT_TRUE(t.insert(net("10.1.2.3/32"), &c));
  ASSERT_TRUE(t.insert(net("0.0.0.0/0"), &d));
  ASSERT_TRUE(t.insert(net("fd00::/8"), &a));
  ASSERT_TRUE(t.insert(net("fd00:1::/32"), &b));
  ASSERT_TRUE(t.insert(net("fd00:1::7/128"), &c));
  ASSERT_TRUE(t.insert(net("192.168.0.0/24"), &b));
  ASSERT_TRUE(t.insert(net("192.168.1.0/24"), &c));

  struct Case {
    const char* address;
    const Owner* expected;
  };
  const Case cases[] = {
      {"10.9.9.9", &a},       {"10.1.9.9", &b},      {"10.1.2.3", &c},     {"10.1.2.4", &b},
      {"11.0.0.1", &d},       {"192.168.0.255", &b}, {"192.168.1.0", &c},  {"192.168.2.1", &d},
      {"fd00:2::1", &a},      {"fd00:1::8", &b},     {"fd00:1::7", &c},    {"fe80::1", nullptr},
      {"2001:db8::1", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address);
    EXPECT_EQ(t.lookup(ip(k.address)), k.expected);
  }
}

TEST(AllowedIps, ReassignRemoveAndList) {
  Owner a{"a"}, b{"b"};
  AllowedIps<Owner> t;
  t.insert(net("10.0.0.0/24"), &a);
  t.insert(net("10.0.0.128/25"), &a);
  t.insert(net("10.0.0.0/16"), &b);
  t.insert(net("fd00::/64"), &a);
  // Inserting an existing network moves it to the new owner.
  t.insert(net("10.0.0.128/25"), &b);
  EXPECT_EQ(t.lookup(ip("10.0.0.200")), &b);
  EXPECT_EQ(t.lookup(ip("10.0.0.5")), &a);

  std::vector<util::IpNet> ofA = t.networksOf(&a);
  ASSERT_EQ(ofA.size(), 2u);
  EXPECT_EQ(ofA[0].toText(), "10.0.0.0/24");
  EXPECT_EQ(ofA[1].toText(), "fd00::/64");
  // The one-walk listing of every owner gives each the same list.
  auto all = t.networksByOwner();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[&a], ofA);
  EXPECT_EQ(all[&b], t.networksOf(&b));

  t.remove(net("10.0.0.0/24"));
  EXPECT_EQ(t.lookup(ip("10.0.0.5")), &b) << "falls back to the shorter prefix";
  EXPECT_EQ(t.lookup(ip("10.0.0.200")), &b);

  t.removeOwner(&b);
  EXPECT_EQ(t.lookup(ip("10.0.0.200")), nullptr);
  EXPECT_EQ(t.lookup(ip("fd00::1")), &a);
  EXPECT_TRUE(t.networksOf(&b).empty());
}

TEST(AllowedIps, RejectsUnusableNetworks) {
  Owner a{"a"};
  AllowedIps<Owner> t;
  util::IpNet holey = net("10.0.0.0/8");
  holey.Mask = {255, 0, 255, 0};
  EXPECT_FALSE(t.insert(holey, &a));
  EXPECT_FALSE(t.insert(util::IpNet{}, &a));
  EXPECT_EQ(t.lookup(ip("10.0.0.1")), nullptr);
}

}  // namespace
}  // namespace veyra::wg
