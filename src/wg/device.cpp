// The device: configuration changes, snapshots, threads and timers. The
// packet paths live in send.cpp and receive.cpp.
#include "wg/device.hpp"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "wg/device_impl.hpp"
#include "wg/messages.hpp"

namespace veyra::wg {

Device::Impl::Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<UdpBind> b, std::shared_ptr<Clock> c)
    : tun(std::move(t)), bind(std::move(b)), clock(c ? std::move(c) : systemClock()) {}

Device::Impl::~Impl() {
  stop();
  std::unique_lock config(mu);
  while (!peers.empty()) removePeer(peers.begin()->second);
}

std::uint32_t Device::Impl::registerIndex(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(indexMu);
  std::uint32_t index;
  do {
    index = randomUint32();
  } while (index == 0 || indices.contains(index));
  indices[index] = IndexEntry{peer, nullptr};
  return index;
}

void Device::Impl::attachIndex(std::uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::lock_guard lock(indexMu);
  auto it = indices.find(index);
  if (it != indices.end()) it->second.keypair = keypair;
}

void Device::Impl::unregisterIndex(std::uint32_t index) {
  std::lock_guard lock(indexMu);
  indices.erase(index);
}

void Device::Impl::clearSessions(Peer& peer) {
  for (auto* slot : {&peer.current, &peer.previous, &peer.next}) {
    if (!*slot) continue;
    (*slot)->expire();
    unregisterIndex((*slot)->localIndex);
    slot->reset();
  }
  if (peer.handshake.stage == Handshake::Stage::InitiationCreated)
    unregisterIndex(peer.handshake.localIndex);
  peer.handshake.clear();
  peer.lastInitiationSent.reset();
}

void Device::Impl::releaseStaged(Peer& peer) {
  while (!peer.staged.empty()) txPool->release(peer.staged.pop());
}

void Device::Impl::removePeer(const std::shared_ptr<Peer>& peer, bool routesCleared) {
  if (!routesCleared) {
    std::unique_lock lock(routesMu);
    routes.removeOwner(peer.get());
  }
  {
    std::lock_guard lock(peer->mu);
    peer->removed = true;
    peer->timers.stop();
    clearSessions(*peer);
    releaseStaged(*peer);
    peer->cookies.clear();
    peer->secrets.staticStatic.clear();
    peer->secrets.presharedKey.clear();
  }
  peers.erase(peer->publicKey);
}

void Device::Impl::recomputeSecrets(Peer& peer) {
  Bytes32 ss{};
  bool valid = identity.present && dh(ss, identity.privateKey.bytes, peer.publicKey);
  bool changed = valid != peer.secrets.staticStaticValid ||
                 !equalConstTime(ss, peer.secrets.staticStatic.bytes);
  if (changed) {
    // Sessions built on the old static-static secret no longer prove who
    // we are.
    clearSessions(peer);
    peer.cookies.clear();
  }
  peer.secrets.staticStatic.bytes = ss;
  peer.secrets.staticStaticValid = valid;
  peer.secretsPending = false;
  secureZero(ss);
}

void Device::Impl::ensureSecrets(Peer& peer) {
  if (!peer.secretsPending) return;
  // No session or cookie predates the secret: nothing to clear.
  Bytes32 ss{};
  peer.secrets.staticStaticValid = identity.present && dh(ss, identity.privateKey.bytes, peer.publicKey);
  peer.secrets.staticStatic.bytes = ss;
  peer.secretsPending = false;
  secureZero(ss);
}

util::Status Device::Impl::apply(const DeviceConfig& change) {
  // Validate everything first so a rejected change leaves nothing applied.
  for (const auto& pc : change.peers)
    for (const auto& net : pc.allowedIps) {
      AllowedIpsTable probe;
      if (!probe.insert(net, &probe)) return util::fail("invalid allowed IP " + net.toText(), EINVAL);
    }

  std::vector<std::shared_ptr<Peer>> keepaliveNow;
  {
    std::unique_lock config(mu);
    if (change.listenPort && (!bound || *change.listenPort != listenPort)) {
      auto port = bind->open(*change.listenPort);
      if (!port) return util::failWrap("listen port: ", port.error());
      listenPort = *port;
      bound = true;
      if (firewallMark != 0) (void)bind->setFirewallMark(firewallMark);
    }
    if (change.firewallMark) {
      if (bound) {
        if (auto s = bind->setFirewallMark(*change.firewallMark); !s) return util::failWrap("fwmark: ", s.error());
      }
      firewallMark = *change.firewallMark;
    }
    if (change.privateKey) {
      Bytes32 priv = *change.privateKey;
      StaticIdentity next;
      if (!isZero(priv)) {
        clampPrivateKey(priv);
        next.privateKey.bytes = priv;
        next.present = publicKeyOf(priv, next.publicKey);
      }
      secureZero(priv);
      identity = next;
      cookieChecker.setLocalPublicKey(identity.publicKey);
      std::vector<std::shared_ptr<Peer>> self;
      for (auto& [key, peer] : peers) {
        if (identity.present && key == identity.publicKey) {
          self.push_back(peer);
          continue;
        }
        std::lock_guard lock(peer->mu);
        recomputeSecrets(*peer);
      }
      // A peer with our own public key cannot be talked to.
      for (auto& p : self) removePeer(p);
    }
    if (change.replacePeers)
      while (!peers.empty()) removePeer(peers.begin()->second);

    // Several removals in one change: their networks go in one walk of the
    // table after the loop (a walk per peer made dropping thousands of
    // peers quadratic). The removed peers stay allocated until then, so the
    // table never points at freed memory.
    const bool batchRemovals =
        std::count_if(change.peers.begin(), change.peers.end(), [](const PeerConfig& p) { return p.remove; }) > 1;
    std::vector<std::shared_ptr<Peer>> leaving;

    SteadyTime now = clock->now();
    for (const auto& pc : change.peers) {
      auto it = peers.find(pc.publicKey);
      if (pc.remove) {
        if (it == peers.end()) continue;
        if (batchRemovals) leaving.push_back(it->second);
        removePeer(it->second, batchRemovals);
        continue;
      }
      if (it == peers.end()) {
        if (pc.updateOnly) continue;
        if (identity.present && pc.publicKey == identity.publicKey) continue;
        auto peer = std::make_shared<Peer>(pc.publicKey);
        // The X25519 of the static-static secret waits for the peer's
        // first handshake: a server adds thousands of peers at once (those
        // online at the other servers), most of which never shake hands
        // with it, and the work held the configuration lock that every
        // handshake and login waits for. A new peer has no session the
        // secret could invalidate.
        peer->secretsPending = true;
        it = peers.emplace(pc.publicKey, std::move(peer)).first;
      }
      auto& peer = it->second;
      {
        std::lock_guard lock(peer->mu);
        if (pc.presharedKey) {
          peer->hasPresharedKey = !isZero(*pc.presharedKey);
          peer->secrets.presharedKey.bytes = *pc.presharedKey;
        }
        if (pc.persistentKeepaliveInterval) {
          auto interval = *pc.persistentKeepaliveInterval;
          bool turnedOn = interval.count() > 0 && interval != peer->persistentKeepalive;
          peer->persistentKeepalive = interval;
          peer->timers.setPersistentKeepalive(interval, now);
          if (turnedOn) keepaliveNow.push_back(peer);
        }
      }
      if (pc.endpoint) {
        std::lock_guard lock(peer->endpointMu);
        peer->endpoint = *pc.endpoint;
      }
      if (pc.replaceAllowedIps || !pc.allowedIps.empty()) {
        std::unique_lock lock(routesMu);
        if (pc.replaceAllowedIps) routes.removeOwner(peer.get());
        for (const auto& net : pc.allowedIps) routes.insert(net, peer.get());
      }
    }
    if (!leaving.empty()) {
      std::unordered_set<const void*> owners;
      for (const auto& p : leaving) owners.insert(p.get());
      std::unique_lock lock(routesMu);
      routes.removeOwners(owners);
    }
  }
  if (running.load())
    for (auto& peer : keepaliveNow) sendKeepalive(peer);
  return {};
}

DeviceSnapshot Device::Impl::snapshot() const {
  DeviceSnapshot snap;
  snap.name = tun ? tun->name() : std::string();
  std::vector<std::shared_ptr<Peer>> present;
  {
    // Held only to copy the list: every change (a login's one new peer)
    // waits for this lock, and reading thousands of peers under it held
    // them up for tens of milliseconds. The peers are read one by one
    // after it, leaving out any removed since.
    std::shared_lock config(mu);
    if (identity.present) {
      snap.privateKey = identity.privateKey.bytes;
      snap.publicKey = identity.publicKey;
    }
    snap.listenPort = listenPort;
    snap.firewallMark = firewallMark;
    present.reserve(peers.size());
    for (const auto& entry : peers) present.push_back(entry.second);
  }
  std::unordered_map<const void*, std::vector<util::IpNet>> networks;
  {
    std::shared_lock lock(routesMu);
    networks = routes.networksByOwner();
  }
  snap.peers.reserve(present.size());
  for (const auto& peer : present) {
    PeerSnapshot ps;
    ps.publicKey = peer->publicKey;
    {
      std::lock_guard lock(peer->mu);
      if (peer->removed) continue;
      if (peer->hasPresharedKey) ps.presharedKey = peer->secrets.presharedKey.bytes;
      ps.persistentKeepaliveInterval = peer->persistentKeepalive;
      ps.lastHandshake = peer->lastHandshake;
    }
    {
      std::lock_guard lock(peer->endpointMu);
      ps.endpoint = peer->endpoint;
    }
    ps.rxBytes = peer->rxBytes.load();
    ps.txBytes = peer->txBytes.load();
    if (auto it = networks.find(peer.get()); it != networks.end()) ps.allowedIps = std::move(it->second);
    snap.peers.push_back(std::move(ps));
  }
  return snap;
}

util::Status Device::Impl::start() {
  std::lock_guard life(lifecycleMu);
  if (running.load()) return {};
  {
    std::unique_lock config(mu);
    if (!bound) {
      auto port = bind->open(listenPort);
      if (!port) return util::failWrap("listen port: ", port.error());
      listenPort = *port;
      bound = true;
      if (firewallMark != 0) (void)bind->setFirewallMark(firewallMark);
    }
  }
  int tunMtu = tun->mtu();
  mtu = tunMtu > 0 ? std::size_t(tunMtu) : 1420;
  // Room for the largest packet the TUN hands us plus header, padding and tag.
  std::size_t capacity = std::max<std::size_t>(mtu, 1500) + 128;
  if (!txPool) txPool = std::make_unique<PacketPool>(kPoolPackets, capacity);
  if (!rxPool) rxPool = std::make_unique<PacketPool>(kPoolPackets, capacity);
  work.reopen();
  running = true;
  threads.emplace_back([this] { tunReaderLoop(); });
  threads.emplace_back([this] { udpReceiverLoop(); });
  for (int i = 0; i < kCryptoWorkers; ++i) threads.emplace_back([this] { workerLoop(); });
  threads.emplace_back([this] { timerLoop(); });
  return {};
}

void Device::Impl::stop() {
  std::lock_guard life(lifecycleMu);
  if (!running.exchange(false)) return;
  tun->close();
  bind->close();
  work.close();
  {
    // Taken so that the timer thread is either before its check of
    // `running` or already waiting: the notice cannot fall in between.
    std::lock_guard lock(timerMu);
  }
  timerCv.notify_all();
  for (auto& t : threads) t.join();
  threads.clear();
  // Packets still queued per peer go back to their pools (the work queue
  // only ever holds packets that are also in a peer queue).
  std::shared_lock config(mu);
  for (auto& [key, peer] : peers) {
    {
      std::lock_guard lock(peer->txMu);
      while (!peer->txQueue.empty()) txPool->release(peer->txQueue.pop());
    }
    std::lock_guard lock(peer->rxMu);
    while (!peer->rxQueue.empty()) rxPool->release(peer->rxQueue.pop());
  }
}

void Device::Impl::dispatchCrypto(Peer& peer, std::span<Packet* const> packets, Packet::Direction direction) {
  if (packets.empty()) return;
  bool outgoing = direction == Packet::Direction::Outgoing;
  if (packets.size() <= kInlineCryptoPackets) {
    for (Packet* p : packets) outgoing ? encrypt(p) : decrypt(p);
  } else {
    // The packets stay in the peer's queue until their state leaves
    // Pending; one the workers cannot take is marked dropped and the drain
    // frees it in order.
    std::size_t pushed = work.pushBatch(packets);
    if (pushed == packets.size()) return;
    for (Packet* p : packets.subspan(pushed)) p->state.store(Packet::State::Dropped, std::memory_order_release);
  }
  outgoing ? drainTx(peer) : drainRx(peer);
}

void Device::Impl::workerLoop() {
  std::array<Packet*, kWorkerBatch> batch{};
  std::array<std::shared_ptr<Peer>, kWorkerBatch> touched;
  while (true) {
    std::size_t n = work.popBatch(batch);
    if (n == 0) return;
    // Seal or open the whole batch first, then drain each peer once: a
    // drain per packet would take the peer's queue lock per packet.
    std::size_t peers = 0;
    bool outgoing[kWorkerBatch] = {};
    for (std::size_t i = 0; i < n; ++i) {
      Packet* p = batch[i];
      bool out = p->direction == Packet::Direction::Outgoing;
      std::size_t k = 0;
      while (k < peers && !(touched[k] == p->peer && outgoing[k] == out)) ++k;
      if (k == peers) {
        // Hold the peer: the drain may hand `p` back to the pool.
        touched[peers] = p->peer;
        outgoing[peers++] = out;
      }
      if (out) encrypt(p);
      else decrypt(p);
    }
    for (std::size_t k = 0; k < peers; ++k) {
      if (outgoing[k]) drainTx(*touched[k]);
      else drainRx(*touched[k]);
      touched[k].reset();
    }
  }
}

void Device::Impl::timerLoop() {
  // A scan of every peer 100 times a second cost thousands of peers a core
  // of their own; the thread sleeps until the next deadline instead (see
  // kShortestTimerDelay for why nothing armed meanwhile is missed).
  std::unique_lock lock(timerMu);
  while (running.load()) {
    lock.unlock();
    const SteadyTime scanned = clock->now();
    const auto next = runTimers();
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kShortestTimerDelay);
    if (next) sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::nanoseconds>(*next - scanned));
    sleep = std::max(sleep, std::chrono::duration_cast<std::chrono::nanoseconds>(kTimerTick));
    lock.lock();
    if (!running.load()) break;
    timerCv.wait_for(lock, sleep);
  }
}

std::optional<SteadyTime> Device::Impl::runTimers() {
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock config(mu);
    list.reserve(peers.size());
    for (auto& [key, peer] : peers) list.push_back(peer);
  }
  SteadyTime now = clock->now();
  std::optional<SteadyTime> earliest;
  for (auto& peer : list) {
    unsigned actions;
    {
      std::lock_guard lock(peer->mu);
      actions = peer->timers.poll(now);
      if (auto d = peer->timers.nextDeadline(); d && (!earliest || *d < *earliest)) earliest = d;
      if (actions & kZeroKeys) clearSessions(*peer);
      if (actions & kGiveUpHandshake) {
        if (txPool) releaseStaged(*peer);
        if (peer->handshake.stage == Handshake::Stage::InitiationCreated)
          unregisterIndex(peer->handshake.localIndex);
        peer->handshake.clear();
      }
    }
    if (actions & kRetransmitHandshake) sendInitiation(peer, true);
    if (actions & kNewHandshake) sendInitiation(peer, false);
    if ((actions & (kSendKeepalive | kPersistentKeepalive)) && running.load()) sendKeepalive(peer);
  }
  return earliest;
}

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind)
    : Device(std::move(tun), std::move(bind), systemClock()) {}

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<UdpBind> bind,
               std::shared_ptr<Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(clock))) {}

Device::~Device() = default;

util::Status Device::apply(const DeviceConfig& change) { return impl_->apply(change); }
DeviceSnapshot Device::snapshot() const { return impl_->snapshot(); }
util::Status Device::start() { return impl_->start(); }
void Device::stop() { impl_->stop(); }
void Device::runTimers() { (void)impl_->runTimers(); }
DeviceDrops Device::drops() const {
  return {impl_->invalidDatagrams.load(std::memory_order_relaxed), impl_->rejectedTransport.load(std::memory_order_relaxed)};
}

}  // namespace veyra::wg
