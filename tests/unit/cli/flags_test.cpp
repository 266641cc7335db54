/*
 * Checks how install options become a server record. addInstallFlags binds the command line to the
 * record and to an InstallFlags, parseFlags then checks the server list and fills in what was left
 * empty, and chooseServerSecurityCode settles the security code. The tests run these steps
 * separately, each on a fresh record, and pass the address lookup in as a function so that no real
 * interface is consulted.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

namespace veyra::cli {
namespace {

using Registry = std::vector<std::pair<std::int64_t, std::string>>;

// Flattens the registry into pairs, which compare with == and therefore check the order of the
// entries as well.
Registry registryOf(const store::cServer& s) {
  Registry out;
  for (const auto& e : s.RegistryServers) out.emplace_back(e.ClusterId, e.ClusterIP);
  return out;
}

std::function<util::Result<std::string>()> defaultAddressIs(std::string ip) {
  return [ip] { return util::Result<std::string>(ip); };
}

// The install flags defined on a command of their own, read from `args`.
void parseInstallFlags(std::vector<std::string> args, store::cServer& server, InstallFlags& flags) {
  // A program of its own for each call, so no option value carries over from an earlier parse. The
  // options write through the two references while parsing.
  cmdline::Program program("", "");
  addInstallFlags(program, server, flags);
  // The first element stands where a program name would be, so parsing starts with the element
  // after it.
  std::vector<const char*> argv = {"install"};
  // The loop must go by reference: argv keeps pointers into the strings of `args`, which live
  // until the function returns.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  auto outcome = program.parseOnly(static_cast<int>(argv.size()), argv.data());
  // A failed ASSERT leaves only this helper, not the test that called it, and needs a function
  // returning void.
  ASSERT_EQ(outcome.kind, cmdline::Program::Outcome::Kind::kParsed) << outcome.error;
}

TEST(ParseFlags, Cases) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::string clusterIP;
    std::vector<std::string> servers;
    std::string error;  // empty: succeeds
    Registry registry;
    std::string advertise;
    std::string tunnelIP;
  };
  const std::vector<Case> cases = {
      {"own entry added after the given ones", 3, "", {"1:10.0.0.1"}, "",
       {{1, "10.0.0.1"}, {3, "10.0.0.3"}}, "10.0.0.3:51920", "100.100.100.3"},
      {"own id given with another address is not added twice", 3, "", {"3:10.0.0.9"}, "",
       {{3, "10.0.0.9"}}, "10.0.0.3:51920", "100.100.100.3"},
      {"no servers: only itself", 1, "192.168.1.5", {}, "", {{1, "192.168.1.5"}}, "192.168.1.5:51920",
       "100.100.100.1"},
      {"tunnel address takes the low 8 bits of the id", 257, "10.0.0.3", {}, "", {{257, "10.0.0.3"}},
       "10.0.0.3:51920", "100.100.100.1"},
      {"duplicate id", 1, "", {"2:10.0.0.2", "2:10.0.0.3"}, "node id duplicate:2:10.0.0.3", {}, "", ""},
      {"id zero", 1, "", {"0:10.0.0.2"}, "id error:0:10.0.0.2", {}, "", ""},
      {"id not a number", 1, "", {"x:10.0.0.2"}, "id error:x:10.0.0.2", {}, "", ""},
      {"no colon", 1, "", {"2-10.0.0.2"}, "nodes args error:2-10.0.0.2", {}, "", ""},
      {"ipv6 has colons", 1, "", {"2:fe80::1"}, "nodes args error:2:fe80::1", {}, "", ""},
      {"not an address", 1, "", {"2:host"}, "nodes args error:2:host", {}, "", ""},
  };
  for (const auto& c : cases) {
    store::cServer server;
    server.ClusterId = c.id;
    server.ClusterIP = c.clusterIP;
    util::IpAddr tunnelIP;
    auto st = parseFlags(server, tunnelIP, c.servers, defaultAddressIs("10.0.0.3"));
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // After a refusal the record is not looked at; the columns that follow hold only for rows
      // that succeed.
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(registryOf(server), c.registry) << c.name;
    EXPECT_EQ(server.AdvertiseAddress, c.advertise) << c.name;
    EXPECT_EQ(tunnelIP.toText(), c.tunnelIP) << c.name;
    // The record started without a Uuid, so this one was generated: 32 digits or lower-case
    // letters.
    EXPECT_TRUE(std::regex_match(server.Uuid, std::regex("[0-9a-z]{32}"))) << c.name;
  }
}

TEST(ParseFlags, KeepsGivenAddressesAndIdentity) {
  store::cServer server;
  server.ClusterIP = "10.9.9.9";
  server.AdvertiseAddress = "vpn.example.test:443";
  server.Uuid = "0123456789abcdef0123456789abcdef";
  // Set by the lookup function, to prove that a given ClusterIP keeps it from being called at all.
  bool looked = false;
  util::IpAddr tunnelIP;
  ASSERT_TRUE(parseFlags(server, tunnelIP, {}, [&] {
    looked = true;
    return util::Result<std::string>("10.0.0.3");
  }));
  EXPECT_FALSE(looked);
  EXPECT_EQ(server.AdvertiseAddress, "vpn.example.test:443");
  EXPECT_EQ(server.Uuid, "0123456789abcdef0123456789abcdef");
}

TEST(ParseFlags, NoDefaultAddress) {
  store::cServer server;
  util::IpAddr tunnelIP;
  auto st = parseFlags(server, tunnelIP, {}, [] { return util::Result<std::string>(util::fail("ip not found")); });
  ASSERT_FALSE(st);
  // The lookup's own text, "ip not found", does not come through; the caller sees parseFlags'
  // message instead.
  EXPECT_EQ(st.error().message(), "can not find ip");
}

TEST(InstallFlags, WriteIntoTheServerRecord) {
  store::cServer server;
  InstallFlags flags;
  // --servers may be repeated and each value may hold several entries separated by commas; the
  // result keeps the order given, here 3:c, then 1:a and 2:b. "3:c" passes although c is no
  // address, because parsing only stores the entries and parseFlags checks them.
  parseInstallFlags({"--servers", "3:c", "-a", "1.2.3.4:9", "--ip", "10.0.0.7", "-i", "2", "-s", "code", "--servers",
                     "1:a,2:b"},
                    server, flags);
  EXPECT_EQ(server.ServerSecurityCode, "code");
  EXPECT_EQ(server.ClusterId, 2);
  EXPECT_EQ(server.ClusterIP, "10.0.0.7");
  EXPECT_EQ(server.AdvertiseAddress, "1.2.3.4:9");
  EXPECT_EQ(flags.servers, (std::vector<std::string>{"3:c", "1:a", "2:b"}));
}

// Verifies that a server installed without --scode runs on a code of its
// own, never the built-in one, and that a given code is kept as given.
TEST(InstallFlags, SecurityCodeIsGeneratedUnlessGiven) {
  struct Case {
    std::vector<std::string> args;
    const char* expect;  // nullptr: a fresh random code
    const char* error;
  };
  // The first and last rows both leave no usable code and differ only in whether the option was
  // given: left out, it leads to a random code; given as an empty string, it is refused.
  const Case cases[] = {
      {{}, nullptr, nullptr},
      {{"--scode", "abcdefghijklmnopqrstuvwxyz"}, "abcdefghijklmnopqrstuvwxyz", nullptr},
      {{"-s", ""}, nullptr, "server security code empty"},
  };
  for (const auto& c : cases) {
    store::cServer server;
    InstallFlags flags;
    parseInstallFlags(c.args, server, flags);
    auto st = chooseServerSecurityCode(server, flags);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st);
    if (c.expect) {
      EXPECT_EQ(server.ServerSecurityCode, c.expect);
      continue;
    }
    EXPECT_EQ(server.ServerSecurityCode.size(), kServerSecurityCodeLength);
    EXPECT_NE(server.ServerSecurityCode, store::defaultServerSecurityCode());
    // The cast matters: isalnum is undefined for a negative char.
    EXPECT_TRUE(std::all_of(server.ServerSecurityCode.begin(), server.ServerSecurityCode.end(),
                            [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }));
  }
  // Two installs, two codes.
  EXPECT_NE(newServerSecurityCode(), newServerSecurityCode());
}

}  // namespace
}  // namespace veyra::cli
