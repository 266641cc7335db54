/*
 * Checks the exact ipset command lines made from a set description, and the errors returned for
 * unusable input or a failing command. A recording runner takes the place of real processes: it
 * keeps each argument list and answers with the scripted result, or with success when none is
 * scripted. Creation and input errors are tables of cases; entry commands, New() and command
 * failures have tests of their own.
 */
#include "firewall/ipset.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/recording_process_runner.hpp"

namespace veyra::firewall::ipset {
namespace {

using Argv = std::vector<std::string>;

// One set and the single command its creation must run. The name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct CreateCase {
  const char* name;
  Set set;
  Argv expected;
};

class CreateArgs : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateArgs, CreatesWithExist) {
  const auto& c = GetParam();
  util::RecordingProcessRunner runner;
  auto st = c.set.CreateIfNotExist(runner);
  ASSERT_TRUE(st) << st.error().message();
  // The whole call list is compared, so an additional command fails the test as much as a wrong
  // argument.
  EXPECT_EQ(runner.calls(), std::vector<Argv>{c.expected});
}

// describe() takes only a name and a type; this fills in the remaining fields for the cases that
// need them.
Set make(std::string name, std::string type, std::string range, std::int64_t hashSize, std::int64_t maxElem,
         std::int64_t timeout) {
  Set s = describe(name, type);
  s.Range = std::move(range);
  s.HashSize = hashSize;
  s.MaxElem = maxElem;
  s.Timeout = timeout;
  return s;
}

// A zero hash size or element limit is left out of the command, while the timeout is passed even
// when it is 0. That matters because ipset accepts entries with their own timeout only in a set
// created with the timeout option. -exist lets the same create be repeated without an error.
INSTANTIATE_TEST_SUITE_P(
    Sets, CreateArgs,
    ::testing::Values(
        CreateCase{"BitmapPortDefaults",
                   describe("whitePort", "bitmap:port"),
                   {"ipset", "create", "whitePort", "bitmap:port", "range", "1-65535", "timeout", "0", "-exist"}},
        // Sizes mean nothing to a bitmap; only its range is passed.
        CreateCase{"BitmapPortOwnRange",
                   make("ports", "bitmap:port", "1000-2000", 64, 10, 30),
                   {"ipset", "create", "ports", "bitmap:port", "range", "1000-2000", "timeout", "30", "-exist"}},
        CreateCase{"HashWithoutSizes",
                   describe("blackIP", "hash:ip"),
                   {"ipset", "create", "blackIP", "hash:ip", "timeout", "0", "-exist"}},
        CreateCase{"HashWithSizes",
                   make("r1", "hash:ip,port,net", "", 1024, 65536, 60),
                   {"ipset", "create", "r1", "hash:ip,port,net", "hashsize", "1024", "maxelem", "65536", "timeout",
                    "60", "-exist"}},
        CreateCase{"HashWithMaxElemOnly",
                   make("r2", "hash:net", "", 0, 100, 0),
                   {"ipset", "create", "r2", "hash:net", "maxelem", "100", "timeout", "0", "-exist"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  // The runner is a parameter so that each case works on the fresh one made by the test.
  std::function<util::Status(util::ProcessRunner&)> operation;
  const char* message;
};

class InputErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InputErrors, FailWithoutRunningIpset) {
  const auto& c = GetParam();
  util::RecordingProcessRunner runner;
  auto st = c.operation(runner);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.message);
  // The runner would have accepted any command, so the error has to come from the input check,
  // before anything is started.
  EXPECT_TRUE(runner.calls().empty());
}

// New() returns a set or an error, the other operations a plain status. This drops the set and
// passes the error on, so that both kinds fit ErrorCase.
util::Status status(const util::Result<Set>& r) {
  if (!r) return util::fail(r.error());
  return util::ok();
}

// The message depends on the function as well as on the mistake. An unknown type is "unsupport
// type" from New() but "ipset type error" from CreateIfNotExist(), and a missing name has four
// different texts. The spelling is part of what is compared.
INSTANTIATE_TEST_SUITE_P(
    Sets, InputErrors,
    ::testing::Values(
        ErrorCase{"NewWithoutName", [](auto& r) { return status(New(r, "", "hash:ip")); }, "name can not be zero"},
        ErrorCase{"NewWithUnknownType", [](auto& r) { return status(New(r, "x", "hash:mac")); }, "unsupport type"},
        ErrorCase{"CreateWithoutType", [](auto& r) { return describe("x", "").CreateIfNotExist(r); },
                  "ipset struct error"},
        ErrorCase{"CreateWithoutName", [](auto& r) { return describe("", "hash:ip").CreateIfNotExist(r); },
                  "ipset struct error"},
        ErrorCase{"CreateWithUnknownType", [](auto& r) { return describe("x", "list:set").CreateIfNotExist(r); },
                  "ipset type error"},
        ErrorCase{"FlushWithoutName", [](auto& r) { return describe("", "hash:ip").Flush(r); }, "set name error"},
        ErrorCase{"AddWithoutEntry", [](auto& r) { return describe("x", "hash:ip").AddEntryIfNotExist(r, ""); },
                  "args error"},
        ErrorCase{"AddWithoutName", [](auto& r) { return describe("", "hash:ip").AddEntryIfNotExist(r, "1.2.3.4"); },
                  "args error"},
        ErrorCase{"AddWithTimeoutWithoutEntry",
                  [](auto& r) { return describe("x", "hash:ip").AddWithTimeout(r, "", 60); }, "args error"},
        ErrorCase{"DelWithoutEntry", [](auto& r) { return describe("x", "hash:ip").DelEntryIfExist(r, ""); },
                  "args error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpsetEntries, CommandsAreExact) {
  util::RecordingProcessRunner runner;
  const Set set = describe("temp_guest", "hash:ip,port");
  ASSERT_TRUE(set.AddEntryIfNotExist(runner, "10.0.0.1,tcp:80"));
  // The same entry is added a second time on purpose: with -exist ipset takes it and sets the
  // entry's timeout anew instead of reporting a duplicate.
  ASSERT_TRUE(set.AddWithTimeout(runner, "10.0.0.1,tcp:80", 60));
  ASSERT_TRUE(set.DelEntryIfExist(runner, "10.0.0.1,tcp:80"));
  ASSERT_TRUE(set.Flush(runner));
  // run() puts the program name in front of the arguments it is given and needs no set.
  ASSERT_TRUE(run(runner, {"destroy"}));
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{
                                {"ipset", "add", "temp_guest", "10.0.0.1,tcp:80", "-exist"},
                                {"ipset", "add", "temp_guest", "10.0.0.1,tcp:80", "-exist", "timeout", "60"},
                                {"ipset", "del", "temp_guest", "10.0.0.1,tcp:80", "-exist"},
                                {"ipset", "flush", "temp_guest"},
                                {"ipset", "destroy"},
                            }));
}

TEST(IpsetNew, CreatesTheSetItDescribes) {
  util::RecordingProcessRunner runner;
  auto set = New(runner, "proxyNet", "hash:net");
  ASSERT_TRUE(set) << set.error().message();
  // The returned set must equal the plain description, so creating it leaves no other trace in its
  // fields.
  EXPECT_EQ(*set, describe("proxyNet", "hash:net"));
  EXPECT_EQ(runner.calls(),
            (std::vector<Argv>{{"ipset", "create", "proxyNet", "hash:net", "timeout", "0", "-exist"}}));
}

TEST(IpsetErrors, FailingCommandGivesItsOutput) {
  util::RecordingProcessRunner runner;
  runner.script({1, "ipset v7.17: Syntax error: '70000' is out of range 0-65535\n"});
  // The entry's content is not checked beforehand: 70000 reaches the command, and the refusal is
  // ipset's own text without its final newline.
  auto st = describe("whitePort", "bitmap:port").AddEntryIfNotExist(runner, "70000");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ipset v7.17: Syntax error: '70000' is out of range 0-65535");

  // Each scripted reply is used up by one command, so this one answers the create that New() runs
  // next.
  runner.script({1, "ipset v7.17: Kernel error received: set type not supported\n"});
  auto created = New(runner, "x", "hash:ip");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "ipset v7.17: Kernel error received: set type not supported");
}

}  // namespace
}  // namespace veyra::firewall::ipset
