/*
 * Checks what the knock server does with a datagram, from the source address to the ipset commands
 * that open a port. Datagrams are sealed by a helper and handed straight to handleDatagram(),
 * without a socket. The outcome is read from the captured log, the recorded commands and the
 * counters in stats(). A datagram is decoded and its nonce used up before its code is judged, and
 * only an accepted knock reaches openDoor(), which creates the guest set and adds an entry to it.
 * A fake clock drives the limit on log lines.
 */
#include "firewall/knock_server.hpp"

#include <gtest/gtest.h>

#include "codec/crypto.hpp"
#include "firewall/knock_test_support.hpp"
#include "support/recording_process_runner.hpp"

namespace veyra::firewall {
namespace {

using Argv = std::vector<std::string>;
using Lines = std::vector<std::string>;
using testing::FakeClock;
using testing::KnockLog;
using testing::kCode;
using testing::message;
using testing::sealed;

const util::IpAddr kClient = util::IpAddr::v4(10, 1, 2, 3);

const Argv kCreateGuest{"ipset", "create", "temp_guest", "hash:ip,port", "timeout", "0", "-exist"};
// The entry carries its own 60 second timeout, while the set is created with a default of 0, so
// the door closes by itself without a delete command.
Argv addGuest(const std::string& entry) { return {"ipset", "add", "temp_guest", entry, "-exist", "timeout", "60"}; }

class KnockServerTest : public ::testing::Test {
 protected:
  // Several tests expect an empty log or an absent text, which would also hold if the capture had
  // not worked; so that is checked first.
  void SetUp() override { ASSERT_TRUE(log_.ok()); }

  // The options point at the fixture's runner and clock, which outlive a server made inside a
  // test. Moving clock_.now changes the time the server sees.
  KnockOptions options() {
    KnockOptions o;
    o.runner = &runner_;
    o.clock = [this] { return clock_.now; };
    return o;
  }

  KnockLog log_;
  util::RecordingProcessRunner runner_;
  FakeClock clock_;
};

// Verifies the outcome of one datagram from a fresh server: its log lines,
// its ipset commands and the counter it lands in.
TEST_F(KnockServerTest, EachDatagramHasOneOutcome) {
  const std::string valid = sealed(message(kCode, "tcp", 51920, 1));
  struct Case {
    const char* name;
    std::string datagram;
    Lines log;  // after "get Knock from 10.1.2.3"
    std::vector<Argv> calls;
    // A pointer to member lets each row name the counter it expects; it is read below with
    // stats.*.
    std::uint64_t KnockStats::*counter;
  };
  // A wrong key, a cut or padded-out datagram and an empty one all end in this same text, so the
  // log does not tell them apart.
  const std::string eof = "unmarshal data error: EOF from: 10.1.2.3";
  // The code must match as a whole, so a prefix of it or a longer text is refused like any other.
  // Ports run from 1 to 65535, which rules out 0, 65536 and -53. An empty protocol leaves two
  // spaces in its line. The 48 bytes of garbage are three whole SM4 blocks, so it is their content
  // that fails and not their length, whereas the truncated row no longer ends on a block.
  const Case cases[] = {
      {"valid", valid, {"open: 51920 for: 10.1.2.3 success"}, {kCreateGuest, addGuest("10.1.2.3,tcp:51920")},
       &KnockStats::opened},
      {"udp", sealed(message(kCode, "udp", 53, 2)), {"open: 53 for: 10.1.2.3 success"},
       {kCreateGuest, addGuest("10.1.2.3,udp:53")}, &KnockStats::opened},
      {"wrong code", sealed(message("vyk02", "tcp", 51920, 3)), {"get invalid scode from: 10.1.2.3"}, {},
       &KnockStats::invalidCode},
      {"code prefix", sealed(message("vyk0", "tcp", 51920, 4)), {"get invalid scode from: 10.1.2.3"}, {},
       &KnockStats::invalidCode},
      {"code with more", sealed(message("vyk011", "tcp", 51920, 5)), {"get invalid scode from: 10.1.2.3"}, {},
       &KnockStats::invalidCode},
      {"empty code", sealed(message("", "tcp", 51920, 6)), {"get invalid scode from: 10.1.2.3"}, {},
       &KnockStats::invalidCode},
      {"port 0", sealed(message(kCode, "tcp", 0, 7)), {"get invalid data: tcp 0 from: 10.1.2.3"}, {},
       &KnockStats::invalidData},
      {"empty proto", sealed(message(kCode, "", 51920, 8)), {"get invalid data:  51920 from: 10.1.2.3"}, {},
       &KnockStats::invalidData},
      // The door set holds tcp and udp ports; nothing else is opened.
      {"sctp", sealed(message(kCode, "sctp", 80, 10)), {"get invalid data: sctp 80 from: 10.1.2.3"}, {},
       &KnockStats::invalidData},
      {"icmp", sealed(message(kCode, "icmp", 8, 11)), {"get invalid data: icmp 8 from: 10.1.2.3"}, {},
       &KnockStats::invalidData},
      {"port above 65535", sealed(message(kCode, "tcp", 65536, 12)), {"get invalid data: tcp 65536 from: 10.1.2.3"},
       {}, &KnockStats::invalidData},
      {"negative port", sealed(message(kCode, "udp", -53, 13)), {"get invalid data: udp -53 from: 10.1.2.3"}, {},
       &KnockStats::invalidData},
      {"empty datagram", "", {eof}, {}, &KnockStats::undecodable},
      {"garbage", std::string(48, '\x5a'), {eof}, {}, &KnockStats::undecodable},
      {"sealed under another code", sealed(message("x", "tcp", 22, 9), "x"), {eof}, {}, &KnockStats::undecodable},
      {"truncated", valid.substr(0, valid.size() - 3), {eof}, {}, &KnockStats::undecodable},
      // Longer than a read: only the first 256 bytes count, and they end
      // inside the junk, so the padding is wrong.
      {"oversized", valid + std::string(300, '\x01'), {eof}, {}, &KnockStats::undecodable},
      {"not a map", *codec::Sm4EcbEncode(knockKey(kCode), "\x93\x01\x02\x03"),
       {"unmarshal data error: msgpack: invalid array decoding map from: 10.1.2.3"}, {}, &KnockStats::undecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own runner, log and server, so commands, lines, nonces and counts from one
    // row cannot show up in the next.
    util::RecordingProcessRunner runner;
    KnockLog log;
    auto o = options();
    o.runner = &runner;
    KnockServer server(kCode, o);
    server.handleDatagram(c.datagram, kClient);

    Lines expected{"get Knock from 10.1.2.3"};
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(runner.calls(), c.calls);
    auto stats = server.stats();
    // A total of one together with the row's own counter shows that the datagram was counted once,
    // under the expected outcome.
    EXPECT_EQ(stats.handled(), 1u);
    EXPECT_EQ(stats.*(c.counter), 1u);
  }
}

TEST_F(KnockServerTest, SameDatagramTwiceOpensOnceThenReportsReplay) {
  KnockServer server(kCode, options());
  // Sealed once, so both deliveries carry the same nonce.
  const auto datagram = sealed(message(kCode, "tcp", 3389, 1));
  server.handleDatagram(datagram, kClient);
  server.handleDatagram(datagram, util::IpAddr::v4(10, 9, 9, 9));  // captured and resent elsewhere
  EXPECT_EQ(log_.messages(), (Lines{"get Knock from 10.1.2.3", "open: 3389 for: 10.1.2.3 success",
                                    "get Knock from 10.9.9.9", "possible replay attack detected from: 10.9.9.9"}));
  // Only the first sender gets an entry. The address comes from the source of the datagram, so
  // without the nonce check the resent copy would have opened the port for 10.9.9.9.
  EXPECT_EQ(runner_.calls(), (std::vector<Argv>{kCreateGuest, addGuest("10.1.2.3,tcp:3389")}));
}

// A wrong guess still burns its nonce, and the guess itself never reaches
// the log.
TEST_F(KnockServerTest, WrongCodeUsesUpTheNonceAndIsNotLogged) {
  KnockServer server(kCode, options());
  const std::string guess = "Guess-7f3a";
  const auto datagram = sealed(message(guess, "tcp", 22, 1));
  server.handleDatagram(datagram, kClient);
  server.handleDatagram(datagram, kClient);
  // The second delivery is reported as a replay and not as a wrong code, so the nonce is stored
  // before the code is compared.
  EXPECT_EQ(log_.messages(), (Lines{"get Knock from 10.1.2.3", "get invalid scode from: 10.1.2.3",
                                    "get Knock from 10.1.2.3", "possible replay attack detected from: 10.1.2.3"}));
  EXPECT_EQ(log_.raw().find(guess), std::string::npos);
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(KnockServerTest, OnlyIPv4SourcesAreServed) {
  KnockServer server(kCode, options());
  const auto datagram = sealed(message(kCode, "tcp", 22, 1));
  // Neither an IPv6 nor an unset address gets as far as a log line; each only raises the ignored
  // counter. The guest set is created without a family option, which in ipset means IPv4
  // addresses.
  server.handleDatagram(datagram, *util::IpAddr::parse("2001:db8::1"));
  server.handleDatagram(datagram, util::IpAddr{});
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_EQ(server.stats().ignored, 2u);

  // An IPv4 sender seen through a dual-stack socket.
  server.handleDatagram(datagram, *util::IpAddr::parse("::ffff:10.1.2.3"));
  // The same datagram still opens the port, so the two ignored deliveries did not use up its
  // nonce. The mapped address is written in dotted form in both the log and the entry.
  EXPECT_EQ(log_.messages(), (Lines{"get Knock from 10.1.2.3", "open: 22 for: 10.1.2.3 success"}));
  EXPECT_EQ(runner_.calls().back(), addGuest("10.1.2.3,tcp:22"));
}

TEST_F(KnockServerTest, FailingIpsetIsLoggedAndTheServerGoesOn) {
  KnockServer server(kCode, options());
  // The two replies answer the first knock: its create succeeds and its add fails. The second
  // knock finds nothing scripted and succeeds.
  runner_.script({0, ""});
  runner_.script({1, "ipset v7.17: Kernel error received: Invalid argument"});
  server.handleDatagram(sealed(message(kCode, "tcp", 3389, 1)), kClient);
  server.handleDatagram(sealed(message(kCode, "tcp", 22, 2)), kClient);
  EXPECT_EQ(log_.messages(),
            (Lines{"get Knock from 10.1.2.3",
                   "open door for 10.1.2.3 fail: ipset v7.17: Kernel error received: Invalid argument",
                   "get Knock from 10.1.2.3", "open: 22 for: 10.1.2.3 success"}));
  EXPECT_EQ(server.stats().openFailed, 1u);
  EXPECT_EQ(server.stats().opened, 1u);
}

TEST(OpenDoor, CreatesTheSetThenAddsTheEntryFor60Seconds) {
  util::RecordingProcessRunner runner;
  ASSERT_TRUE(openDoor(runner, "192.0.2.7", "udp", "51920"));
  // The create runs for every knock, not just the first; -exist makes the repeat harmless when the
  // set is already there.
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{kCreateGuest, addGuest("192.0.2.7,udp:51920")}));
}

TEST(OpenDoor, SetCreationFailureStopsBeforeTheAdd) {
  util::RecordingProcessRunner runner;
  runner.script({1, "ipset v7.17: Set cannot be created: \"x\""});
  auto st = openDoor(runner, "192.0.2.7", "tcp", "22");
  ASSERT_FALSE(st);
  // The inner error is put in quotes, and the quotes it contains are escaped, so the message can
  // be told apart from the text around it.
  EXPECT_EQ(st.error().message(), R"("temp_guest" set init error: "ipset v7.17: Set cannot be created: \"x\"")");
  EXPECT_EQ(runner.calls(), (std::vector<Argv>{kCreateGuest}));
}

TEST(OpenDoor, MissingIpsetProgramIsAnError) {
  util::RecordingProcessRunner runner;
  // The program cannot be started at all, which gives the same wrapped message as a create that
  // exits with an error.
  runner.scriptFailure(util::Error("spawn ipset: No such file or directory"));
  auto st = openDoor(runner, "192.0.2.7", "tcp", "22");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"("temp_guest" set init error: "spawn ipset: No such file or directory")");
}

// Verifies that a flood of refused knocks writes a bounded number of lines,
// with the count of what it left out, while every knock is still counted
// and a knock with the right code is still logged in full.
TEST_F(KnockServerTest, RefusedFloodIsLoggedUnderALimit) {
  KnockServer server(kCode, options());
  const int flood = 5000;
  // Each datagram is 48 equal bytes. The cast repeats its values every 256 rounds, but a datagram
  // that cannot be decoded has no nonce, so repeats count as undecodable and not as replays.
  for (int i = 0; i < flood; ++i) server.handleDatagram(std::string(48, static_cast<char>(i)), kClient);
  EXPECT_EQ(server.stats().undecodable, static_cast<std::uint64_t>(flood));
  const auto burst = static_cast<std::size_t>(logs::kFloodLineBurst);
  EXPECT_EQ(log_.messages().size(), 2 * burst);  // "get Knock from" and the outcome, per admitted knock

  // The refused knocks have used up their allowance by now, yet this one with the right code must
  // still write both of its lines.
  server.handleDatagram(sealed(message(kCode, "tcp", 51920, 1)), kClient);
  // One nanosecond short of the interval: the next garbage is counted but writes nothing, so only
  // the two lines of the good knock have been added.
  clock_.now += logs::kFloodLineEvery - std::chrono::nanoseconds(1);
  server.handleDatagram("garbage", kClient);
  EXPECT_EQ(log_.messages().size(), 2 * burst + 2);
  // This completes the interval and admits one refused knock, which adds two more lines.
  clock_.now += std::chrono::nanoseconds(1);
  server.handleDatagram("garbage", kClient);
  auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 2 * burst + 4);
  EXPECT_EQ(lines[2 * burst], "get Knock from 10.1.2.3");
  EXPECT_EQ(lines[2 * burst + 1], "open: 51920 for: 10.1.2.3 success");
  // The count is the flood without its admitted burst, plus the one held back a nanosecond too
  // early. With a burst of 10, for example, it would be 5000 - 10 + 1 = 4991. Only the first line
  // of the pair carries it.
  EXPECT_EQ(lines[2 * burst + 2],
            "get Knock from 10.1.2.3 (suppressed " + std::to_string(flood - burst + 1) + " similar lines)");
  EXPECT_EQ(lines[2 * burst + 3], "unmarshal data error: EOF from: 10.1.2.3");
}

}  // namespace
}  // namespace veyra::firewall
