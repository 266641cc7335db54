// The outgoing path: TUN packet -> cryptokey route -> session (or staging
// and a handshake) -> worker encryption -> in-order send per peer. Also the
// handshake initiation and keepalives, which ride the same path.
#include <array>

#include "wg/device_impl.hpp"
#include "wg/messages.hpp"

namespace veyra::wg {

void Device::Impl::tunReaderLoop() {
  std::array<Packet*, kTunReadBatch> batch{};
  std::array<std::span<std::uint8_t>, kTunReadBatch> spans;
  std::array<std::size_t, kTunReadBatch> sizes{};
  std::vector<std::uint8_t> scratch(txPool ? 65536 : 0);
  while (running.load()) {
    std::size_t have = 0;
    while (have < kTunReadBatch) {
      Packet* p = txPool->acquire();
      if (!p) break;
      batch[have] = p;
      // Leave room for the header in front and padding and tag behind.
      spans[have] = p->buffer().subspan(Packet::kHeadroom,
                                        p->capacity - Packet::kHeadroom - kPaddingMultiple - kTagSize);
      ++have;
    }
    if (have == 0) {
      // Every buffer is in flight: read and drop so the TUN queue moves.
      (void)tun->read(scratch);
      continue;
    }
    auto n = tun->readBatch(std::span(spans.data(), have), std::span(sizes.data(), have));
    std::size_t used = n ? *n : 0;
    for (std::size_t i = 0; i < used; ++i) {
      batch[i]->length = sizes[i];
      routeAndSend(batch[i]);
    }
    for (std::size_t i = used; i < have; ++i) txPool->release(batch[i]);
    if (!n && running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Device::Impl::routeAndSend(Packet* p) {
  const std::uint8_t* ip = p->storage.get() + Packet::kHeadroom;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(routesMu);
    Peer* owner = nullptr;
    if (p->length >= 20 && ip[0] >> 4 == 4) owner = routes.lookupV4(ip + 16);
    else if (p->length >= 40 && ip[0] >> 4 == 6) owner = routes.lookupV6(ip + 24);
    if (owner) peer = owner->shared_from_this();
  }
  if (!peer) {
    txPool->release(p);
    return;
  }
  sendData(peer, p);
}

void Device::Impl::sendData(const std::shared_ptr<Peer>& peer, Packet* p) {
  SteadyTime now = clock->now();
  bool initiate = false, drain = false;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) {
      txPool->release(p);
      return;
    }
    std::shared_ptr<Keypair> kp = peer->current;
    std::uint64_t counter = 0;
    if (kp && kp->reserveCounter(now, counter)) {
      initiate = kp->wantsRekeyOnSend(now, counter);
      p->keypair = std::move(kp);
      p->peer = peer;
      p->counter = counter;
      p->direction = Packet::Direction::Outgoing;
      p->state.store(Packet::State::Pending, std::memory_order_relaxed);
      std::lock_guard txLock(peer->txMu);
      if (!peer->txQueue.push(p)) {
        txPool->release(p);
      } else if (!work.push(p)) {
        p->state.store(Packet::State::Dropped, std::memory_order_release);
        drain = true;
      }
    } else {
      if (peer->staged.size() == kMaxStagedPackets) txPool->release(peer->staged.pop());
      peer->staged.push(p);
      initiate = true;
    }
  }
  if (drain) drainTx(*peer);
  if (initiate) sendInitiation(peer, false);
}

void Device::Impl::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  Packet* p = txPool ? txPool->acquire() : nullptr;
  if (!p) return;
  p->length = 0;
  sendData(peer, p);
}

void Device::Impl::flushStaged(const std::shared_ptr<Peer>& peer) {
  std::array<Packet*, kMaxStagedPackets> staged{};
  std::size_t n = 0;
  {
    std::lock_guard lock(peer->mu);
    while (!peer->staged.empty()) staged[n++] = peer->staged.pop();
  }
  if (n == 0) {
    // The initiator confirms a fresh session at once, so the responder can
    // start sending with it.
    sendKeepalive(peer);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) sendData(peer, staged[i]);
}

bool Device::Impl::sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry) {
  std::array<std::uint8_t, kInitiationSize> msg{};
  UdpEndpoint to;
  SteadyTime now = clock->now();
  {
    std::shared_lock config(mu);
    std::lock_guard lock(peer->mu);
    if (peer->removed) return false;
    if (!isRetry) {
      // One handshake in flight at a time; the retry timer takes it from here.
      if (peer->lastInitiationSent && now - *peer->lastInitiationSent < kRekeyTimeout) return false;
      peer->timers.handshakeRequested();
    }
    if (!peer->copyEndpoint(to)) return false;
    if (peer->handshake.stage == Handshake::Stage::InitiationCreated)
      unregisterIndex(peer->handshake.localIndex);
    std::uint32_t index = registerIndex(peer);
    if (!createInitiation(peer->handshake, identity, peer->secrets, index, clock->wallNow(), msg)) {
      unregisterIndex(index);
      return false;
    }
    peer->cookies.addMacs(msg, now);
    peer->lastInitiationSent = now;
    peer->timers.handshakeInitiated(now);
    peer->timers.anyAuthenticatedPacketSent(now);
    peer->timers.anyAuthenticatedPacketTraversal(now);
  }
  if (bind->send(msg, to)) peer->txBytes += msg.size();
  return true;
}

void Device::Impl::encrypt(Packet* p) {
  std::uint8_t* d = p->storage.get();
  std::size_t padded = paddedLength(p->length, mtu);
  if (kTransportHeaderSize + padded + kTagSize > p->capacity) {
    p->state.store(Packet::State::Dropped, std::memory_order_release);
    return;
  }
  std::memset(d + kTransportHeaderSize + p->length, 0, padded - p->length);
  writeHeader(d, kMessageTransport);
  writeLe32(d + transport::kReceiver, p->keypair->remoteIndex);
  writeLe64(d + transport::kCounter, p->counter);
  std::span<std::uint8_t> body(d + kTransportHeaderSize, padded + kTagSize);
  aeadSeal(body, p->keypair->sendKey.data(), p->counter, body.first(padded), {});
  p->length = kTransportHeaderSize + padded + kTagSize;
  p->state.store(Packet::State::Ready, std::memory_order_release);
}

void Device::Impl::drainTx(Peer& peer) {
  thread_local UdpEndpoint to;
  std::array<Packet*, kBatchSize> done{};
  std::array<std::span<const std::uint8_t>, kBatchSize> datagrams;
  while (true) {
    std::size_t n = 0, ready = 0;
    std::uint64_t bytes = 0;
    bool anyData = false;
    {
      std::lock_guard lock(peer.txMu);
      while (n < kBatchSize && !peer.txQueue.empty() &&
             peer.txQueue.front()->state.load(std::memory_order_acquire) != Packet::State::Pending)
        done[n++] = peer.txQueue.pop();
      if (n == 0) return;
      for (std::size_t i = 0; i < n; ++i) {
        if (done[i]->state.load(std::memory_order_relaxed) != Packet::State::Ready) continue;
        datagrams[ready++] = std::span<const std::uint8_t>(done[i]->storage.get(), done[i]->length);
        bytes += done[i]->length;
        anyData = anyData || done[i]->length > kTransportMinSize;
      }
      // Sent under the queue lock: the order of the queue is the order on
      // the wire, which keeps the receiver's replay window happy.
      if (ready > 0 && !(peer.copyEndpoint(to) && bind->sendBatch(std::span(datagrams.data(), ready), to)))
        ready = 0;
    }
    if (ready > 0) {
      SteadyTime now = clock->now();
      peer.txBytes += bytes;
      std::lock_guard lock(peer.mu);
      peer.timers.anyAuthenticatedPacketSent(now);
      peer.timers.anyAuthenticatedPacketTraversal(now);
      if (anyData) peer.timers.dataSent(now);
    }
    for (std::size_t i = 0; i < n; ++i) txPool->release(done[i]);
  }
}

}  // namespace veyra::wg
