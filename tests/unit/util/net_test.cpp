/*
 * Checks IP address and network values through their text, byte and socket forms, then id
 * generation and deadline contexts. Much of it is table-driven: a null expected text means that
 * the parse must fail, otherwise the text written back is compared with the canonical one.
 * IPv4-mapped IPv6 input is expected to turn into plain IPv4, and the tests for equality, hashing,
 * socket family and network matching build on that rule.
 */
#include "util/net.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <type_traits>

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

TEST(IpAddr, TextFormsAtTheEdges) {
  struct Case {
    std::string text;
    const char* canonical;  // nullptr: must not parse
  };
  for (const auto& c : std::vector<Case>{
           {"::", "::"},
           {"0.0.0.0", "0.0.0.0"},
           {"::1", "::1"},
           {"2001:DB8::1", "2001:db8::1"},
           {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},    // the longest run of zeros is the one cut
           {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // never a single zero group
           {"::ffff:7f00:1", "127.0.0.1"},
           {"::ffff:0.0.0.0", "0.0.0.0"},
           {"fe80::1%eth0", nullptr},  // zone ids name a local link: no meaning on the wire
           {"fe80::1%1", nullptr},
           {"[::1]", nullptr},
           {"1:2:3:4:5:6:7:8:9", nullptr},
           {"::ffff:10.1.2.03", nullptr},
           {std::string("10.0.0.1\0", 9), nullptr},
           {std::string("::1\0x", 5), nullptr}}) {
    auto ip = IpAddr::parse(c.text);
    if (c.canonical) {
      ASSERT_TRUE(ip) << c.text;
      EXPECT_EQ(ip->toText(), c.canonical);
      EXPECT_EQ(IpAddr::parse(ip->toText()), ip) << c.text;
    } else {
      EXPECT_FALSE(ip) << c.text;
    }
  }
  // The default address is a value of its own with empty text. fromText accepts that empty text,
  // whereas parse refuses it.
  EXPECT_EQ(IpAddr{}.toText(), "");
  EXPECT_EQ(IpAddr::fromText(""), IpAddr{});
  EXPECT_EQ((IpAddr{{10, 1, 2}}).toText(), "?0a0102");  // not an address: visible as such in a log line
}

TEST(IpAddr, IsAPlainValueAndAMappedAddressIsItsIpv4Form) {
  static_assert(std::is_trivially_copyable_v<IpAddr>);
  const IpAddr v4 = IpAddr::v4(10, 1, 2, 3), mapped = *IpAddr::parse("::ffff:10.1.2.3");
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(std::hash<IpAddr>{}(v4), std::hash<IpAddr>{}(mapped));
  EXPECT_EQ(v4 <=> mapped, std::strong_ordering::equal);
  EXPECT_LT(IpAddr::v4(10, 1, 2, 3), IpAddr::v4(10, 1, 2, 4));
  EXPECT_NE(*IpAddr::parse("::a01:203"), v4);  // IPv4-compatible is not IPv4-mapped
  EXPECT_NE(IpAddr{}, IpAddr::v4(0, 0, 0, 0));
  EXPECT_EQ(IpAddr::fromBytes(std::vector<std::uint8_t>(17, 1)), IpAddr{});
  // The number is read with its highest byte first: 64 64 07 17 in hexadecimal is 100.100.7.23.
  EXPECT_EQ(IpAddr::fromV4Number(0x64640717), IpAddr::v4(100, 100, 7, 23));
  EXPECT_TRUE(IpAddr::parse("127.8.9.10")->isLoopback());
  EXPECT_TRUE(IpAddr::parse("::ffff:127.0.0.1")->isLoopback());
  EXPECT_TRUE(IpAddr::parse("::1")->isLoopback());
  EXPECT_FALSE(IpAddr::parse("::")->isLoopback());
}

TEST(IpAddr, SocketAddressesRoundTrip) {
  struct Case {
    const char* text;
    int family;  // 0: no socket address
    const char* back;
  };
  for (const auto& c : std::vector<Case>{{"10.1.2.3", AF_INET, "10.1.2.3"},
                                         {"::ffff:10.1.2.3", AF_INET, "10.1.2.3"},  // sent from the IPv4 socket
                                         {"2001:db8::7", AF_INET6, "2001:db8::7"},
                                         {"", 0, nullptr}}) {
    // The storage starts uninitialised, so its family may be read only after a non-zero length
    // shows that it was filled.
    sockaddr_storage ss;
    auto len = IpAddr::fromText(c.text)->toSockaddr(4242, ss);
    if (c.family == 0) {
      EXPECT_EQ(len, 0u) << c.text;
      continue;
    }
    EXPECT_EQ(ss.ss_family, c.family) << c.text;
    EXPECT_EQ(len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::uint16_t port = 0;
    auto back = IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss), &port);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->toText(), c.back);
    // 4242 is 0x1092; if only one direction swapped the bytes for network order, 0x9210, or 37392,
    // would come back.
    EXPECT_EQ(port, 4242);
  }
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&unix)));
}

TEST(IpNet, PrefixesAtTheEdgesAndOddMasks) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: "invalid CIDR address: <text>"
    int length;
  };
  for (const auto& c : std::vector<Case>{{"10.9.8.7/0", "0.0.0.0/0", 0},
                                         {"10.9.8.7/32", "10.9.8.7/32", 32},
                                         {"10.9.8.7/31", "10.9.8.6/31", 31},
                                         {"::/0", "::/0", 0},
                                         {"2001:db8::ff/128", "2001:db8::ff/128", 128},
                                         {"2001:db8:ffff::1/33", "2001:db8:8000::/33", 33},
                                         {"::ffff:10.1.2.3/104", "10.0.0.0/104", 104},
                                         {"2001:db8::1/129", nullptr, 0},
                                         {"fe80::1%eth0/64", nullptr, 0},
                                         {"10.0.0.1/+8", nullptr, 0},
                                         {"10.0.0.1/ 8", nullptr, 0},
                                         {"10.0.0.1/8/8", nullptr, 0},
                                         {"/8", nullptr, 0}}) {
    auto net = IpNet::parseCidr(c.text);
    if (!c.canonical) {
      ASSERT_FALSE(net) << c.text;
      EXPECT_EQ(net.error().message(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    ASSERT_TRUE(net) << c.text << ": " << net.error().message();
    EXPECT_EQ(net->toText(), c.canonical);
    EXPECT_EQ(net->prefixLength(), c.length) << c.text;
  }
  EXPECT_TRUE(IpNet::parseCidr("0.0.0.0/0")->contains(*IpAddr::parse("::ffff:1.2.3.4")));
  EXPECT_FALSE(IpNet::parseCidr("0.0.0.0/0")->contains(*IpAddr::parse("2001:db8::1")));
  EXPECT_FALSE(IpNet::parseCidr("::/0")->contains(IpAddr::v4(1, 2, 3, 4)));

  // Masks that are not a run of ones come from stored rows and peers as
  // raw bytes: written in hexadecimal, still matched bit by bit.
  IpNet odd{IpAddr::v4(10, 0, 0, 0), {0xff, 0x00, 0xff, 0x00}};
  EXPECT_EQ(odd.toText(), "10.0.0.0/ff00ff00");
  // The mask ignores the second and fourth bytes, so both nines drop out here. In the next check
  // the third byte is compared, and 1 differs from 0.
  EXPECT_TRUE(odd.contains(IpAddr::v4(10, 9, 0, 9)));
  EXPECT_FALSE(odd.contains(IpAddr::v4(10, 9, 1, 9)));
}

TEST(Ids, NewIdIs32LowerCaseHexAndUnique) {
  std::string a = newId(), b = newId();
  // regex_match must cover the whole string, so the count of 32 is exact, not a minimum.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-z]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST(Context, DerivedDeadlineNeverExtendsAndCancelIsShared) {
  Context base = Context::background();
  EXPECT_FALSE(base.done());
  Context shortLived = base.withTimeout(std::chrono::milliseconds(0));
  EXPECT_TRUE(shortLived.expired());
  EXPECT_FALSE(base.expired());
  // The new hour is capped by the parent's deadline, which has already passed.
  Context longer = shortLived.withTimeout(std::chrono::hours(1));
  EXPECT_TRUE(longer.expired());

  Context child = base.withTimeout(std::chrono::hours(1));
  child.cancel();
  // Cancelling also works upwards: the derived context shares its cancel state with the one it
  // came from, so ending the child ends the base.
  EXPECT_TRUE(base.cancelled());
}

}  // namespace
}  // namespace veyra::util
