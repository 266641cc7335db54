#include "firewall/firewall.hpp"

#include <gtest/gtest.h>

#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

using Argv = std::vector<std::string>;

TEST(EntryOfSet, KnowsTheFourListSetsByName) {
  util::RecordingProcessRunner runner;
  Host host;
  host.runner = &runner;
  for (const char* name : {kWhiteIPSet, kBlackIPSet, kProxyNetSet, kWhitePortSet}) {
    ASSERT_TRUE(AddEntryOfSet(name, "1", host)) << name;
    ASSERT_TRUE(DelEntryOfSet(name, "1", host)) << name;
  }
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{
                                {"ipset", "add", "whiteIP", "1", "-exist"},
                                {"ipset", "del", "whiteIP", "1", "-exist"},
                                {"ipset", "add", "blackIP", "1", "-exist"},
                                {"ipset", "del", "blackIP", "1", "-exist"},
                                {"ipset", "add", "proxyNet", "1", "-exist"},
                                {"ipset", "del", "proxyNet", "1", "-exist"},
                                {"ipset", "add", "whitePort", "1", "-exist"},
                                {"ipset", "del", "whitePort", "1", "-exist"},
                            }));
}

TEST(EntryOfSet, OtherSetsAreRefused) {
  util::RecordingProcessRunner runner;
  Host host;
  host.runner = &runner;
  for (const char* name : {kKnockSet, "whiteip", ""}) {
    auto added = AddEntryOfSet(name, "10.0.0.1", host);
    ASSERT_FALSE(added) << name;
    EXPECT_EQ(added.error().message(), "not define set");
    auto deleted = DelEntryOfSet(name, "10.0.0.1", host);
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error().message(), "not define set");
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST(FirewallRecord, FreshRecordIsOpenWithPort22) {
  const firewall fresh;
  EXPECT_EQ(fresh.Mode, "open");
  EXPECT_EQ(fresh.WhitePort, (std::vector<std::string>{"22"}));
  EXPECT_TRUE(fresh.WhiteIP.empty() && fresh.BlackIP.empty() && fresh.ProxyNet.empty());
}

}  // namespace
}  // namespace veyra::firewall
