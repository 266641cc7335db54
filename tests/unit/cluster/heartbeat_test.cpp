#include "cluster/heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <thread>

#include <cstdio>
#include <random>

#include <fcntl.h>

#include "cluster_fixture.hpp"
#include "codec/seal.hpp"
#include "log/log_limit.hpp"
#include "log/logger.hpp"

namespace veyra::cluster {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<std::int64_t> ms{1'000'000};
  NowFn fn() {
    return [this] { return SteadyClock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void advance(std::chrono::milliseconds d) { ms += d.count(); }
};

// One server's heartbeat side: database, record, cache, white-list fake.
struct Member {
  Member(Runtime& runtime, const std::filesystem::path& dir, std::int64_t id, std::uint16_t port, NowFn now)
      : record(store::kServerConfigKey, store::cServer{}), online(now), clients(runtime, port) {
    std::filesystem::create_directories(dir);
    std::string path = (dir / "veyra.db").string();
    std::ofstream(path).close();
    db = std::move(*store::Database::open(path));
    EXPECT_TRUE(db->execScript(util::Context::background(), store::schemaScript()));
    record.modify([&](store::cServer& c) {
      c.ClusterId = id;
      c.ClusterIP = "127.0.0." + std::to_string(id);
      c.Uuid = "uuid-" + std::to_string(id);
      c.RegistryServers = {{id, c.ClusterIP}};
    });
    heartbeat = std::make_unique<Heartbeat>(Heartbeat::Deps{
        runtime, *db, record, online,
        [this](const std::string& ip) {
          std::lock_guard lock(mu);
          whiteListed.push_back(ip);
          return util::ok();
        },
        [this]() -> util::Result<TunnelState> {
          std::lock_guard lock(mu);
          if (!tunnelUp) return util::fail("no device");
          return TunnelState{"", std::string(44, 'S'), devicePeers};
        },
        [id] { return "100.100.100." + std::to_string(id); }, {}, "127.0.0." + std::to_string(id), port, now,
        /*claims=*/nullptr, &clients});
    registerStatusMethods(services, *heartbeat, *db, {});
    rpc = std::make_unique<RpcServer>(runtime, services, record, "127.0.0." + std::to_string(id), port);
  }
  ~Member() {
    rpc->stop();
    heartbeat->stop();
  }

  void setDevicePeers(std::vector<OnlinePeer> peers) {
    std::lock_guard lock(mu);
    tunnelUp = true;
    devicePeers = std::move(peers);
  }
  // The online list this member holds for server `id`; empty when offline.
  std::vector<OnlinePeer> peersOf(std::int64_t id) {
    const auto online = heartbeat->GetOnlineServers();
    for (const auto& s : *online) {
      if (s.ClusterId == id) return s.OnlinePeers;
    }
    return {};
  }

  std::vector<std::string> whiteList() {
    std::lock_guard lock(mu);
    return whiteListed;
  }
  std::vector<std::int64_t> onlineIds() {
    std::vector<std::int64_t> ids;
    auto online = heartbeat->GetOnlineServers();
    for (const auto& s : *online) ids.push_back(s.ClusterId);
    return ids;
  }
  // The registry list as stored in the database.
  std::vector<store::RegistryServerInfo> storedRegistry() {
    store::cServer stored;
    stored.RegistryServers.clear();
    EXPECT_TRUE(store::Get(*db, store::kServerConfigKey, stored));
    return stored.RegistryServers;
  }

  std::unique_ptr<store::Database> db;
  store::ConfigRecord<store::cServer> record;
  OnlineCache online;
  std::mutex mu;
  std::vector<std::string> whiteListed;
  bool tunnelUp = false;
  std::vector<OnlinePeer> devicePeers;
  Services services;
  ClientCache clients;
  std::unique_ptr<Heartbeat> heartbeat;
  std::unique_ptr<RpcServer> rpc;
};

std::vector<OnlinePeer> peerList(std::size_t n, std::size_t from = 0) {
  std::vector<OnlinePeer> out;
  for (std::size_t i = from; i < from + n; ++i) {
    std::string key = std::to_string(i);
    key = std::string(43 - key.size(), 'K') + key + "=";
    out.push_back({key, "100.100." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32"});
  }
  return out;
}

std::vector<OnlinePeer> sorted(std::vector<OnlinePeer> peers) {
  std::sort(peers.begin(), peers.end(), [](const OnlinePeer& a, const OnlinePeer& b) {
    return std::tie(a.PublicKey, a.TunnelAddress) < std::tie(b.PublicKey, b.TunnelAddress);
  });
  return peers;
}

class HeartbeatTest : public testing::ClusterTest {
 protected:
  Member& member(std::int64_t id) {
    auto& slot = members_[id];
    if (!slot) slot = std::make_unique<Member>(*runtime_, root_ / ("m" + std::to_string(id)), id, port_, clock_.fn());
    return *slot;
  }
  void TearDown() override {
    members_.clear();
    ClusterTest::TearDown();
  }

  // The sealed heartbeat of `id` as that server would send it.
  std::string sealedStatus(std::int64_t id, const std::string& uuid = "", std::int64_t logNum = 0) {
    ServerStatus s = testing::statusOf(id);
    s.ServerSecurityCode = store::defaultServerSecurityCode();
    if (!uuid.empty()) s.Uuid = uuid;
    s.ConfigLogNum = logNum;
    s.RegistryServers = {{id, s.ClusterIP}};
    return *sealHeartbeat(s, s.ServerSecurityCode);
  }

  FakeClock clock_;
  std::map<std::int64_t, std::unique_ptr<Member>> members_;
};

TEST_F(HeartbeatTest, OtherNetworksCodeChangesNothing) {
  Member& m = member(1);
  ServerStatus foreign = testing::statusOf(2);
  foreign.ServerSecurityCode = "anotherNetworkSecurityCode";
  foreign.ConfigLogNum = 50;
  foreign.RegistryServers = {{2, "127.0.0.2"}};
  m.heartbeat->handleDatagram(*sealHeartbeat(foreign, foreign.ServerSecurityCode));
  // An outsider who knows the data key and guesses the built-in code: the
  // old seal opens nothing.
  ServerStatus outsider = foreign;
  outsider.ServerSecurityCode = store::defaultServerSecurityCode();
  m.heartbeat->handleDatagram(*codec::EncodeData(outsider));
  m.heartbeat->handleDatagram("not a sealed datagram at all, just noise!");
  m.heartbeat->handleDatagram("");
  EXPECT_TRUE(m.onlineIds().empty());
  EXPECT_TRUE(m.whiteList().empty());
  EXPECT_EQ(m.record.snapshot().RegistryServers.size(), 1u);
  EXPECT_TRUE(m.record.snapshot().Active);
}

// Reads what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::filesystem::path& file) : path_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Verifies that a flood of random datagrams costs a bounded number of
// trace and error lines (with the count left out) and that a genuine
// heartbeat is still taken after it.
TEST_F(HeartbeatTest, RandomDatagramFloodWritesBoundedLines) {
  Member& m = member(1);
  const auto logPath = root_ / "veyra.log";
  ASSERT_TRUE(logs::openLogFile(logPath.string()));
  StdoutCapture out(root_ / "stdout");
  std::mt19937 random(7);
  const int flood = 3000;
  for (int i = 0; i < flood; ++i) {
    std::string datagram(1 + random() % 4096, '\0');
    for (auto& c : datagram) c = static_cast<char>(random());
    m.heartbeat->handleDatagramGuarded(datagram);
  }
  clock_.advance(1s);
  m.heartbeat->handleDatagram(sealedStatus(2));
  auto printed = out.lines();
  logs::closeLogFile();

  const auto burst = static_cast<std::size_t>(logs::kFloodLineBurst);
  // One trace line per shown datagram, its length only (the bytes carry
  // the security code), and the count before the last.
  ASSERT_EQ(printed.size(), burst + 2);
  EXPECT_EQ(printed[burst], "(suppressed " + std::to_string(flood - burst) + " similar lines)");
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (i != burst) {
      EXPECT_TRUE(printed[i].starts_with("Received data length: ")) << printed[i];
    }
  }
  std::ifstream in(logPath);
  std::size_t errors = 0;
  for (std::string l; std::getline(in, l);) errors += l.find("[err]Heartbeat report handle") != std::string::npos;
  EXPECT_EQ(errors, burst);
  EXPECT_EQ(m.onlineIds(), (std::vector<std::int64_t>{2}));
}

TEST_F(HeartbeatTest, SecondInstallationWithUsedIdIsRefusedUntilTheFirstExpires) {
  Member& m = member(1);
  m.heartbeat->handleDatagram(sealedStatus(2, "first"));
  clock_.advance(3s);
  m.heartbeat->handleDatagram(sealedStatus(2, "second"));
  clock_.advance(3s);
  m.heartbeat->handleDatagram(sealedStatus(2, "first"));  // the first keeps sending
  clock_.advance(3s);
  m.heartbeat->handleDatagram(sealedStatus(2, "second"));
  auto online = *m.heartbeat->GetOnlineServers();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].Uuid, "first");

  // Once the first has been silent for 9 s the second is accepted, and
  // as a newly seen server it is white-listed again.
  clock_.advance(6s);
  m.heartbeat->handleDatagram(sealedStatus(2, "second"));
  online = *m.heartbeat->GetOnlineServers();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].Uuid, "second");
  EXPECT_EQ(m.whiteList(), (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
}

TEST_F(HeartbeatTest, SilentServerLeavesNineSecondsAfterItsLastHeartbeat) {
  Member& m = member(1);
  m.heartbeat->handleDatagram(sealedStatus(2));
  clock_.advance(3s);
  m.heartbeat->handleDatagram(sealedStatus(2));  // last heartbeat
  EXPECT_EQ(m.whiteList().size(), 1u);           // a refresh is not a new server
  clock_.advance(8999ms);
  EXPECT_EQ(m.onlineIds(), std::vector<std::int64_t>{2});
  clock_.advance(1ms);
  EXPECT_TRUE(m.onlineIds().empty());
}

TEST_F(HeartbeatTest, UnknownRegistryEntrySpreadsAfterOneHeartbeat) {
  Member& m = member(1);
  ServerStatus s = testing::statusOf(2);
  s.ServerSecurityCode = store::defaultServerSecurityCode();
  s.RegistryServers = {{1, "127.0.0.1"}, {2, "127.0.0.2"}, {7, "127.0.0.7"}};
  m.heartbeat->handleDatagram(*sealHeartbeat(s, s.ServerSecurityCode));
  std::vector<store::RegistryServerInfo> want = {{1, "127.0.0.1"}, {2, "127.0.0.2"}, {7, "127.0.0.7"}};
  EXPECT_EQ(m.record.snapshot().RegistryServers, want);
  EXPECT_EQ(m.storedRegistry(), want);
}

// Verifies that a peer with the code offering a long registry list grows
// the registry by at most kRegistryAdditionsPerHeartbeat per heartbeat and
// never past kRegistryMaxEntries, that a list too long to announce is not
// taken at all, and that the receiver's own heartbeat still fits a
// datagram afterwards.
TEST_F(HeartbeatTest, RegistryGrowthFromHeartbeatsIsCapped) {
  Member& m = member(1);
  const auto logPath = root_ / "veyra.log";
  ASSERT_TRUE(logs::openLogFile(logPath.string()));
  auto offer = [&](std::size_t count) {
    ServerStatus s = testing::statusOf(2);
    s.ServerSecurityCode = store::defaultServerSecurityCode();
    s.RegistryServers = {{2, "127.0.0.2"}};
    for (std::size_t i = 0; s.RegistryServers.size() < count; ++i) {
      s.RegistryServers.push_back({static_cast<std::int64_t>(10 + i), "10.9." + std::to_string(i / 250) + "." +
                                                                          std::to_string(i % 250 + 1)});
    }
    m.heartbeat->handleDatagram(*sealHeartbeat(s, s.ServerSecurityCode));
  };
  offer(100);
  EXPECT_EQ(m.record.snapshot().RegistryServers.size(), 1u);
  EXPECT_EQ(m.onlineIds(), (std::vector<std::int64_t>{2}));  // the sender itself is taken
  offer(kRegistryMaxEntries);
  EXPECT_EQ(m.record.snapshot().RegistryServers.size(), 1 + kRegistryAdditionsPerHeartbeat);
  for (int round = 0; round < 20; ++round) offer(kRegistryMaxEntries);
  EXPECT_EQ(m.record.snapshot().RegistryServers.size(), kRegistryMaxEntries);
  EXPECT_EQ(m.storedRegistry().size(), kRegistryMaxEntries);
  logs::closeLogFile();
  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[err]registry from server 2: 100 offered, 0 added"), std::string::npos) << text;
  EXPECT_LE(sealHeartbeat(announced(m.heartbeat->localStatus()), "x")->size(), kHeartbeatSendMax);
}

TEST_F(HeartbeatTest, SenderAheadMakesReceiverInactive) {
  Member& m = member(1);
  m.heartbeat->handleDatagram(sealedStatus(2, "", 0));
  EXPECT_TRUE(m.record.snapshot().Active);
  m.heartbeat->handleDatagram(sealedStatus(2, "", 3));
  EXPECT_FALSE(m.record.snapshot().Active);
  EXPECT_FALSE(m.heartbeat->localStatus().Active);
}

TEST_F(HeartbeatTest, RealRoundOverUdpListsEveryServer) {
  std::vector<store::RegistryServerInfo> registry = {{1, "127.0.0.1"}, {2, "127.0.0.2"}, {3, "127.0.0.3"}};
  for (std::int64_t id = 1; id <= 3; ++id) {
    Member& m = member(id);
    m.record.modify([&](store::cServer& c) { c.RegistryServers = registry; });
    ASSERT_TRUE(m.heartbeat->start());
  }
  for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(member(id).heartbeat->Call());
  for (int k = 0; k < 300 && member(3).onlineIds().size() < 3; ++k) std::this_thread::sleep_for(10ms);
  for (std::int64_t id = 1; id <= 3; ++id) {
    for (int k = 0; k < 300 && member(id).onlineIds().size() < 3; ++k) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(member(id).onlineIds(), (std::vector<std::int64_t>{1, 2, 3})) << id;
  }
  auto others = *member(1).heartbeat->GetOnlineServers(/*excludeLocal=*/true);
  ASSERT_EQ(others.size(), 2u);
  for (const auto& s : others) EXPECT_NE(s.ClusterId, 1);
  EXPECT_EQ(others[0].TunnelIP, "100.100.100.2");
  EXPECT_EQ(others[0].TunnelStatus, "stop");
}

// Verifies that an online list too long for a datagram reaches the other
// server over RPC after the heartbeat that announces it, and that a change
// of the list (one peer gone, one new) reaches it after the next round.
TEST_F(HeartbeatTest, LongOnlineListIsFetchedAfterTheRoundThatAnnouncesIt) {
  std::vector<store::RegistryServerInfo> registry = {{1, "127.0.0.1"}, {2, "127.0.0.2"}};
  for (std::int64_t id = 1; id <= 2; ++id) {
    Member& m = member(id);
    m.record.modify([&](store::cServer& c) { c.RegistryServers = registry; });
    ASSERT_TRUE(m.heartbeat->start());
    ASSERT_TRUE(m.rpc->start());
  }
  Member& receiver = member(1);
  Member& sender = member(2);
  auto waitForList = [&](const std::vector<OnlinePeer>& want) {
    for (int k = 0; k < 1500 && sorted(receiver.peersOf(2)) != want; ++k) std::this_thread::sleep_for(10ms);
    return sorted(receiver.peersOf(2));
  };

  auto peers = peerList(10000);
  sender.setDevicePeers(peers);
  ASSERT_TRUE(sender.heartbeat->Call());
  EXPECT_EQ(waitForList(sorted(peers)), sorted(peers));

  peers.erase(peers.begin() + 17);
  peers.push_back(peerList(1, 20000).front());
  sender.setDevicePeers(peers);
  ASSERT_TRUE(sender.heartbeat->Call());
  EXPECT_EQ(waitForList(sorted(peers)), sorted(peers));
  EXPECT_EQ(receiver.heartbeat->failedPeerFetches(), 0u);

  // A short list travels inside the datagram, and replaces the long one.
  sender.setDevicePeers(peerList(3));
  ASSERT_TRUE(sender.heartbeat->Call());
  EXPECT_EQ(waitForList(sorted(peerList(3))), sorted(peerList(3)));
}

// Verifies that a status of an earlier build (whole list, no digest) is
// taken as it stands, and that a status naming a list that cannot be
// fetched keeps the list last held: its peers do not drop out of
// reconciliation while the sender is unreachable over RPC.
TEST_F(HeartbeatTest, OldFormatListIsReadAndAnUnfetchableListKeepsTheLastOne) {
  Member& m = member(1);  // no RPC server listens for server 2
  ServerStatus old = testing::statusOf(2);
  old.ServerSecurityCode = store::defaultServerSecurityCode();
  old.RegistryServers = {{2, "127.0.0.2"}};
  old.OnlinePeers = peerList(3);
  ASSERT_TRUE(old.OnlinePeerDigest.empty());
  m.heartbeat->handleDatagram(*sealHeartbeat(old, old.ServerSecurityCode));
  EXPECT_EQ(m.peersOf(2), peerList(3));

  ServerStatus next = old;
  next.OnlinePeers = peerList(40);
  m.heartbeat->handleDatagram(*sealHeartbeat(announced(next), next.ServerSecurityCode));
  for (int k = 0; k < 1500 && m.heartbeat->failedPeerFetches() == 0; ++k) std::this_thread::sleep_for(10ms);
  EXPECT_GE(m.heartbeat->failedPeerFetches(), 1u);
  EXPECT_EQ(m.peersOf(2), peerList(3));
  auto online = *m.heartbeat->GetOnlineServers();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].OnlinePeerCount, 40);
}

TEST(WaitingList, KeysLiveFifteenSeconds) {
  FakeClock clock;
  WaitingList list(clock.fn());
  list.add("key");
  clock.advance(14999ms);
  EXPECT_TRUE(list.contains("key"));
  EXPECT_FALSE(list.contains("other"));
  clock.advance(1ms);
  EXPECT_FALSE(list.contains("key"));
}

TEST(WaitingList, AKeyAddedAgainLivesFromItsLastAdd) {
  FakeClock clock;
  WaitingList list(clock.fn());
  list.add("again");
  list.add("once");
  clock.advance(10s);
  list.add("again");
  clock.advance(6s);
  list.add("later");  // sweeps what expired: "once" and the first "again"
  EXPECT_FALSE(list.contains("once"));
  EXPECT_TRUE(list.contains("again"));
  clock.advance(9s);
  list.add("last");
  EXPECT_FALSE(list.contains("again"));
  EXPECT_TRUE(list.contains("later"));
}

}  // namespace
}  // namespace veyra::cluster
