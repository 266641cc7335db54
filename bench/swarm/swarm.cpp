#include "swarm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <cerrno>
#include <optional>
#include <span>
#include <unordered_map>

#include "wg/cookie.hpp"
#include "wg/messages.hpp"
#include "wg/noise.hpp"

namespace veyra::bench {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server counts a peer live for 180 s after its last handshake; a new
// one well before that keeps it listed without gaps (WireGuard's own rekey
// interval is 120 s).
constexpr auto kRehandshakeAfter = 120s;
// An initiation that got no answer is sent again after this (WireGuard's
// rekey timeout).
constexpr auto kRetryAfter = 5s;
// Keeps the path to the server warm, as a real client's persistent
// keepalive does.
constexpr auto kKeepaliveEvery = 25s;
constexpr auto kLiveWindow = 180s;
constexpr auto kPollEvery = 10ms;
// Enough kernel buffer for a burst of responses to every client at once.
constexpr int kSocketBuffer = 8 << 20;

}  // namespace

struct Swarm::State {
  struct Client {
    wg::StaticIdentity self;
    wg::PeerSecrets peer;
    wg::Handshake hs;
    wg::CookieGenerator cookie;
    std::optional<wg::SessionKeys> session;
    std::uint64_t sendCounter = 0;
    std::uint32_t localIndex = 0;
    std::optional<Steady::time_point> initiationSent;
    std::optional<Steady::time_point> sessionAt;
    Steady::time_point lastSent{};
    std::string tunnelAddress;
    std::size_t user = 0;
    Steady::time_point keyedAt{};  // added, or handed out for a new login
    unsigned relogins = 0;
  };

  SwarmTarget target;
  std::deque<Client> clients;  // stable addresses; index i has local index i + 1
  std::mutex pendingMu;
  std::vector<SwarmClient> pending;  // added, not yet set up
  std::vector<SwarmClient> renewed;  // new keys, not yet taken
  std::unordered_map<std::size_t, std::size_t> byUser;  // user -> position
  std::size_t perSecond;
  // Initiations that may go now, and when they were last topped up: kept
  // across runs, which at a low rate are shorter than one initiation's
  // share of a second.
  std::size_t budget = 0;
  Steady::time_point lastRefill = Steady::now();
  int fd = -1;
  SwarmFigures counts;

  void send(std::span<const std::uint8_t> msg) { (void)::send(fd, msg.data(), msg.size(), MSG_DONTWAIT); }

  bool initiate(Client& c, Steady::time_point now) {
    std::array<std::uint8_t, wg::kInitiationSize> msg{};
    if (!wg::createInitiation(c.hs, c.self, c.peer, c.localIndex, std::chrono::system_clock::now(), msg)) return false;
    c.cookie.addMacs(msg, now);
    send(msg);
    c.initiationSent = now;
    c.lastSent = now;
    ++counts.initiations;
    return true;
  }

  void keepalive(Client& c, Steady::time_point now) {
    std::array<std::uint8_t, wg::kTransportMinSize> msg{};
    wg::writeHeader(msg.data(), wg::kMessageTransport);
    wg::writeLe32(msg.data() + wg::transport::kReceiver, c.session->remoteIndex);
    wg::writeLe64(msg.data() + wg::transport::kCounter, c.sendCounter);
    wg::aeadSeal(std::span(msg).subspan(wg::transport::kData), c.session->sendKey.bytes.data(), c.sendCounter++, {},
                 {});
    send(msg);
    c.lastSent = now;
    ++counts.keepalives;
  }

  // Takes `key` as the client's own, with the secret it shares with the
  // server, and starts its handshake afresh.
  void setKey(Client& c, wg::Bytes32& key, Steady::time_point now) {
    c.self.privateKey = wg::SecretKey(key);
    wg::clampPrivateKey(c.self.privateKey.bytes);
    c.self.present = wg::publicKeyOf(c.self.privateKey.bytes, c.self.publicKey);
    c.peer.remoteStatic = target.serverPublicKey;
    wg::Bytes32 shared{};
    c.peer.staticStaticValid = wg::dh(shared, c.self.privateKey.bytes, c.peer.remoteStatic);
    c.peer.staticStatic = wg::SecretKey(shared);
    wg::secureZero(shared);
    wg::secureZero(key);
    restart(c);
    c.keyedAt = now;
  }

  // Drops the session and lets the client initiate at once.
  static void restart(Client& c) {
    c.session.reset();
    c.sessionAt.reset();
    c.initiationSent.reset();
    c.hs.clear();
  }

  void adoptPending() {
    std::vector<SwarmClient> added;
    std::vector<SwarmClient> renewals;
    {
      std::lock_guard lock(pendingMu);
      added.swap(pending);
      renewals.swap(renewed);
    }
    const auto now = Steady::now();
    for (auto& a : added) {
      auto& c = clients.emplace_back();
      setKey(c, a.privateKey, now);
      c.cookie.setRemotePublicKey(target.serverPublicKey);
      c.localIndex = static_cast<std::uint32_t>(clients.size());
      c.tunnelAddress = a.tunnelAddress;
      c.user = a.user;
      byUser[a.user] = clients.size() - 1;
    }
    for (auto& r : renewals) {
      auto it = byUser.find(r.user);
      if (it == byUser.end()) {
        wg::secureZero(r.privateKey);
        continue;
      }
      setKey(clients[it->second], r.privateKey, now);
    }
    counts.clients = clients.size();
  }

  Client* byIndex(std::uint32_t index) {
    if (index == 0 || index > clients.size()) return nullptr;
    return &clients[index - 1];
  }

  void receive(std::span<const std::uint8_t> msg, Steady::time_point now) {
    switch (wg::classify(msg)) {
      case wg::kMessageResponse: {
        Client* c = byIndex(wg::readLe32(msg.data() + wg::response::kReceiver));
        if (!c || c->hs.stage != wg::Handshake::Stage::InitiationCreated) return;
        if (!wg::consumeResponse(c->hs, c->self, c->peer, msg)) return;
        c->session = wg::deriveSession(c->hs);
        if (!c->session) return;
        c->sendCounter = 0;
        c->sessionAt = now;
        c->initiationSent.reset();
        // The first transport message confirms the session at the server.
        keepalive(*c, now);
        return;
      }
      case wg::kMessageCookieReply: {
        Client* c = byIndex(wg::readLe32(msg.data() + wg::cookie_reply::kReceiver));
        if (!c || !c->cookie.consumeReply(msg, now)) return;
        ++counts.cookieReplies;
        c->initiationSent.reset();  // resend at once, now with MAC2
        return;
      }
      default:
        return;  // the server's keepalives
    }
  }

  void tick(Steady::time_point now, std::size_t& budget) {
    for (auto& c : clients) {
      const bool fresh = c.sessionAt && now - *c.sessionAt < kRehandshakeAfter;
      if (!fresh) {
        const bool waiting = c.initiationSent && now - *c.initiationSent < kRetryAfter;
        if (!waiting && budget > 0 && initiate(c, now)) --budget;
        continue;
      }
      if (now - c.lastSent >= kKeepaliveEvery) keepalive(c, now);
    }
  }

  std::size_t live(Steady::time_point now) const {
    std::size_t n = 0;
    for (const auto& c : clients) n += c.sessionAt && now - *c.sessionAt < kLiveWindow ? 1 : 0;
    return n;
  }
};

Swarm::Swarm(SwarmTarget target, std::size_t initiationsPerSecond) : s_(std::make_unique<State>()) {
  s_->target = std::move(target);
  s_->perSecond = initiationsPerSecond == 0 ? 1 : initiationsPerSecond;
}

void Swarm::add(SwarmClient client) {
  std::lock_guard lock(s_->pendingMu);
  s_->pending.push_back(std::move(client));
}

Swarm::~Swarm() {
  if (s_ && s_->fd >= 0) ::close(s_->fd);
}

util::Status Swarm::open() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s_->target.port);
  if (::inet_pton(AF_INET, s_->target.host.c_str(), &to.sin_addr) != 1) {
    return util::fail("endpoint host is no IPv4 address: " + s_->target.host);
  }
  s_->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s_->fd < 0) return util::fail(util::systemError("socket", errno));
  ::setsockopt(s_->fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(s_->fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (::connect(s_->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return util::fail(util::systemError("connect", errno));
  }
  return util::ok();
}

void Swarm::run(std::chrono::milliseconds duration, bool untilAllLive) {
  const auto end = Steady::now() + duration;
  std::array<std::uint8_t, 2048> buffer{};
  while (Steady::now() < end) {
    pollfd p{s_->fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kPollEvery.count()));
    s_->adoptPending();
    auto now = Steady::now();
    for (;;) {
      ssize_t n = ::recv(s_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      s_->receive(std::span(buffer.data(), static_cast<std::size_t>(n)), now);
    }
    // Whole initiations only, and the time of a fraction is kept: at a
    // low rate each 10-ms round earned less than one, and none were sent.
    // What an idle swarm saves is capped at a tenth of a second's worth:
    // clients logged in after a pause start in a stream, not all at once.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - s_->lastRefill);
    if (const auto earned = s_->perSecond * static_cast<std::size_t>(elapsed.count()) / 1000; earned > 0) {
      s_->budget = std::min(std::max<std::size_t>(1, s_->perSecond / 10), s_->budget + earned);
      s_->lastRefill = now;
    }
    s_->tick(now, s_->budget);
    if (untilAllLive && s_->live(now) == s_->clients.size()) return;
  }
}

void Swarm::handshakeAgain(const std::vector<std::size_t>& positions) {
  for (auto i : positions) {
    if (i >= s_->clients.size()) continue;
    State::restart(s_->clients[i]);
  }
}

std::vector<std::size_t> Swarm::stranded(std::chrono::milliseconds after, unsigned limit) {
  std::vector<std::size_t> users;
  const auto now = Steady::now();
  for (auto& c : s_->clients) {
    if (c.session || c.relogins >= limit || now - c.keyedAt < after) continue;
    ++c.relogins;
    ++s_->counts.relogins;
    c.keyedAt = now;
    users.push_back(c.user);
  }
  return users;
}

void Swarm::renew(SwarmClient client) {
  std::lock_guard lock(s_->pendingMu);
  s_->renewed.push_back(std::move(client));
}

SwarmFigures Swarm::figures() const {
  SwarmFigures f = s_->counts;
  f.live = s_->live(Steady::now());
  return f;
}

}  // namespace veyra::bench
