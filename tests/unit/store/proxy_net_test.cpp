/*
 * Checks how a proxy network column, a JSON array of CIDR texts, is split into usable networks and
 * rejected entries, and how a list is written back. A bad entry is reported without losing the
 * good ones beside it.
 */
#include "store/proxy_net.hpp"

#include <gtest/gtest.h>

namespace veyra::store {
namespace {

using Texts = std::vector<std::string>;

TEST(ProxyNets, EveryEntryThatParsesIsKeptAndEveryOtherReported) {
  struct Case {
    const char* name;
    const char* column;
    Texts networks;
    Texts rejected;
  };
  const Case cases[] = {
      {"empty column", "", {}, {}},
      {"empty array", "[]", {}, {}},
      {"in stored order", R"(["10.8.0.0/16","192.168.7.0/24"])", {"10.8.0.0/16", "192.168.7.0/24"}, {}},
      {"host bits cleared", R"(["10.8.1.1/16"])", {"10.8.0.0/16"}, {}},
      {"bad prefix beside a good one", R"(["10.8.0.0/16","10.9.0.0/33"])", {"10.8.0.0/16"}, {"10.9.0.0/33"}},
      {"no prefix", R"(["10.8.0.0"])", {}, {"10.8.0.0"}},
      {"not a text", R"([5,"10.8.0.0/16",null])", {"10.8.0.0/16"}, {"5", "null"}},
      {"empty text", R"([""])", {}, {""}},
      {"not an array", R"({"a":1})", {}, {R"({"a":1})"}},
      {"null", "null", {}, {"null"}},
      {"not JSON", "10.8.0.0/16", {}, {"10.8.0.0/16"}},
  };
  for (const auto& c : cases) {
    auto got = parseProxyNets(c.column);
    EXPECT_EQ(got.networks, c.networks) << c.name;
    EXPECT_EQ(got.rejected, c.rejected) << c.name;
    EXPECT_EQ(got.clean(), c.rejected.empty()) << c.name;
  }
}

TEST(ProxyNets, TheColumnWrittenReadsBackAsTheSameList) {
  EXPECT_EQ(proxyNetColumn({}), "[]");
  const Texts nets{"10.8.0.0/16", "192.168.7.0/24"};
  EXPECT_EQ(proxyNetColumn(nets), R"(["10.8.0.0/16","192.168.7.0/24"])");
  EXPECT_EQ(parseProxyNets(proxyNetColumn(nets)).networks, nets);
}

TEST(ProxyNets, ANodesNetworksSkipWhatDoesNotParse) {
  // The node's own address, given first, shows up in neither list.
  auto got = nodeProxyNets("100.100.8.1/32", R"(["10.8.0.0/16","garbage"])");
  EXPECT_EQ(got.networks, Texts{"10.8.0.0/16"});
  EXPECT_EQ(got.rejected, Texts{"garbage"});
  EXPECT_EQ(proxyNetError("garbage").message(), "node proxy net error:garbage");
}

}  // namespace
}  // namespace veyra::store
