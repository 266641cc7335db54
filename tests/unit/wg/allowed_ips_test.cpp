/*
 * Exercises the table that maps address ranges to owners, first with fixed cases and then with a
 * long random run. The fixed tests build a small table and ask for the owner of single addresses.
 * The random run applies each change to the table and to a plain std::map, then compares lookups
 * and listings after every step. Owners are passed as pointers into objects local to the test, so
 * those objects must stay in place while the table is used.
 */
#include "wg/allowed_ips.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "cidr.hpp"

namespace veyra::wg {
namespace {

// Owners are told apart by address, not by name, so two with equal names are still different
// owners.
struct Owner {
  const char* name;
};

using testing::net;
// Dereferences the parse result directly, so the text must be a valid address.
util::IpAddr ip(const char* text) { return *util::IpAddr::parse(text); }

TEST(AllowedIps, LongestPrefixLookups) {
  Owner a{"a"}, b{"b"}, c{"c"}, d{"d"};
  AllowedIps<Owner> t;
  ASSERT_TRUE(t.insert(net("10.0.0.0/8"), &a));
  ASSERT_TRUE(t.insert(net("10.1.0.0/16"), &b));
  ASSERT_TRUE(t.insert(net("10.1.2.3/32"), &c));
  // The IPv4 default route catches what no longer prefix covers, such as 11.0.0.1. No IPv6 default
  // is inserted, so fe80::1 must find nothing: the two families do not answer for each other.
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

  // The list order is part of the check: the IPv4 network comes before the IPv6 one, and the /25
  // that moved to b is gone from it.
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

  // Both networks of b go at once, the /16 and the /25, which leaves no IPv4 entry at all.
  t.removeOwner(&b);
  EXPECT_EQ(t.lookup(ip("10.0.0.200")), nullptr);
  EXPECT_EQ(t.lookup(ip("fd00::1")), &a);
  EXPECT_TRUE(t.networksOf(&b).empty());
}

// Random inserts, moves and removals over a small set of overlapping
// networks, each step checked against a plain list of (network, owner):
// lookups pick the longest prefix, each owner lists exactly its networks,
// and a table emptied again holds no node (removals tidy up after
// themselves without a walk of the whole table).
TEST(AllowedIps, ChurnAgreesWithAPlainList) {
  Owner owners[5] = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}};
  const char* const universe[] = {
      "10.0.0.0/8",     "10.1.0.0/16",    "10.1.2.0/24",  "10.1.2.3/32",  "10.1.2.4/32",  "10.1.3.0/24",
      "10.2.0.0/16",    "10.2.0.1/32",    "0.0.0.0/0",    "10.1.2.0/31",  "192.168.0.0/24", "192.168.0.7/32",
      "fd00::/8",       "fd00:1::/32",    "fd00:1::7/128", "fd00:2::/32", "::/0",
  };
  const char* const probes[] = {"10.1.2.3", "10.1.2.4", "10.1.2.1", "10.1.3.9", "10.2.0.1", "10.2.0.2",
                                "10.9.9.9", "11.0.0.1", "192.168.0.7", "192.168.0.8", "fd00:1::7",
                                "fd00:1::8", "fd00:2::1", "fd00:9::1", "2001:db8::1"};
  // Keyed by the network's text, which works because each entry of universe spells a different
  // network. Assigning to an existing key is then a move to a new owner, as insert is in the
  // table.
  std::map<std::string, const Owner*> model;
  auto isV6 = [](const std::string& text) { return text.find(':') != std::string::npos; };
  auto expectedOwner = [&](const std::string& probe) -> const Owner* {
    const Owner* best = nullptr;
    // Starts below zero so that a /0 network, with prefix length 0, still beats having no match.
    int bestBits = -1;
    for (const auto& [text, owner] : model) {
      if (isV6(text) != isV6(probe)) continue;
      auto n = net(text.c_str());
      if (n.contains(ip(probe.c_str())) && n.prefixLength() > bestBits) {
        best = owner;
        bestBits = n.prefixLength();
      }
    }
    return best;
  };

  AllowedIps<Owner> t;
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 random(24);
  for (int step = 0; step < 3000; ++step) {
    const Owner* owner = &owners[random() % 5];
    const std::string text = universe[random() % std::size(universe)];
    // Five of the eight values insert, since cases 1 and 2 may drop many networks in one step.
    switch (random() % 8) {
      case 0:
        t.remove(net(text.c_str()));
        model.erase(text);
        break;
      case 1:
        t.removeOwner(owner);
        std::erase_if(model, [&](const auto& e) { return e.second == owner; });
        break;
      case 2:
        // Removes an owner and its successor in one call. The index wraps round, so owner 4 is
        // paired with (4 + 1) % 5 = 0.
        t.removeOwners({owner, &owners[(owner - owners + 1) % 5]});
        std::erase_if(model, [&](const auto& e) { return e.second == owner || e.second == &owners[(owner - owners + 1) % 5]; });
        break;
      default:
        ASSERT_TRUE(t.insert(net(text.c_str()), owner));
        model[text] = owner;
    }
    SCOPED_TRACE("step " + std::to_string(step));
    for (const char* probe : probes) ASSERT_EQ(t.lookup(ip(probe)), expectedOwner(probe)) << probe;
    // Sets leave the order out of the comparison, and an owner with an empty list counts the same
    // as one not listed. Both sides go through toText(), so spelling cannot differ.
    std::map<const void*, std::set<std::string>> listed, wanted;
    for (const auto& [o, nets] : t.networksByOwner())
      for (const auto& n : nets) listed[o].insert(n.toText());
    for (const auto& [text, o] : model) wanted[o].insert(net(text.c_str()).toText());
    ASSERT_EQ(listed, wanted);
  }
  for (auto& o : owners) t.removeOwner(&o);
  EXPECT_EQ(t.nodeCount(), 0u);

  // Thousands of single-address peers, then all but one gone one by one.
  std::vector<Owner> many(3000, Owner{"p"});
  for (std::size_t i = 0; i < many.size(); ++i) {
    auto text = "100.100." + std::to_string(60 + i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
    ASSERT_TRUE(t.insert(net(text.c_str()), &many[i]));
  }
  for (std::size_t i = 1; i < many.size(); ++i) t.removeOwner(&many[i]);
  // One remaining address needs one node, so the nodes that joined it to the others must be gone
  // too.
  EXPECT_EQ(t.nodeCount(), 1u);
  EXPECT_EQ(t.lookup(ip("100.100.60.1")), &many[0]);
  EXPECT_EQ(t.lookup(ip("100.100.60.2")), nullptr);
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
