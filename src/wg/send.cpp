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
  std::array<std::shared_ptr<Peer>, kTunReadBatch> owners;
  std::vector<std::uint8_t> scratch(txPool ? 65536 : 0);
  while (running.load()) {
    std::size_t have = txPool->acquireBatch(batch);
    if (have == 0) {
      // Every buffer is in flight: read and drop so the TUN queue moves.
      (void)tun->read(scratch);
      continue;
    }
    for (std::size_t i = 0; i < have; ++i)
      // Leave room for the header in front and padding and tag behind.
      spans[i] = batch[i]->buffer().subspan(Packet::kHeadroom,
                                            batch[i]->capacity - Packet::kHeadroom - kPaddingMultiple - kTagSize);
    auto n = tun->readBatch(std::span(spans.data(), have), std::span(sizes.data(), have));
    std::size_t used = n ? *n : 0;
    // Buffers that got no packet go back at once; after a failed read that is the whole batch.
    if (used < have) txPool->releaseBatch(std::span(batch.data() + used, have - used));
    {
      // One routing lock for the whole batch.
      std::shared_lock lock(routesMu);
      for (std::size_t i = 0; i < used; ++i) {
        batch[i]->length = sizes[i];
        Peer* owner = routeOf(batch[i]);
        // The shared reference keeps the peer alive once the routing lock is dropped, even if it
        // is removed meanwhile.
        owners[i] = owner ? owner->shared_from_this() : nullptr;
      }
    }
    // Runs of packets for one peer are queued together: a segment train
    // usually goes to one peer whole.
    for (std::size_t i = 0; i < used;) {
      std::size_t j = i + 1;
      while (j < used && owners[j] == owners[i]) ++j;
      if (owners[i]) sendData(owners[i], std::span(batch.data() + i, j - i));
      else txPool->releaseBatch(std::span(batch.data() + i, j - i));
      i = j;
    }
    // Let go of the peers now, or a removed one would stay alive while the next read blocks.
    for (std::size_t i = 0; i < used; ++i) owners[i].reset();
    if (!n && running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Picks the peer by destination address, at byte 16 of an IPv4 header and byte 24 of an IPv6 one.
// The length checks keep stale bytes of a short packet from being read as an address; null makes
// the reader drop the packet.
Peer* Device::Impl::routeOf(const Packet* p) const {
  const std::uint8_t* ip = p->storage.get() + Packet::kHeadroom;
  if (p->length >= 20 && ip[0] >> 4 == 4) return routes.lookupV4(ip + 16);
  if (p->length >= 40 && ip[0] >> 4 == 6) return routes.lookupV6(ip + 24);
  return nullptr;
}

// Takes ownership of every packet: each one ends up in the transmit queue, in the staged queue or
// back in the pool. Larger spans are cut up first because the local array holds kTunReadBatch
// entries.
void Device::Impl::sendData(const std::shared_ptr<Peer>& peer, std::span<Packet* const> packets) {
  while (packets.size() > kTunReadBatch) {
    sendData(peer, packets.first(kTunReadBatch));
    packets = packets.subspan(kTunReadBatch);
  }
  SteadyTime now = clock->now();
  bool initiate = false;
  std::array<Packet*, kTunReadBatch> queued{};
  std::size_t nq = 0;
  {
    std::lock_guard lock(peer->mu);
    if (peer->removed) {
      txPool->releaseBatch(packets);
      return;
    }
    std::shared_ptr<Keypair> kp = peer->current;
    // Lock order is peer->mu, then txMu. Reserving counters and queueing under the same lock makes
    // queue order counter order, even with several senders.
    std::lock_guard txLock(peer->txMu);
    for (Packet* p : packets) {
      std::uint64_t counter = 0;
      if (kp && kp->reserveCounter(now, counter)) {
        initiate = initiate || kp->wantsRekeyOnSend(now, counter);
        p->keypair = kp;
        p->peer = peer;
        p->counter = counter;
        p->direction = Packet::Direction::Outgoing;
        // Must be set before the push, since drainTx stops at a Pending packet and would take any
        // other state as finished.
        p->state.store(Packet::State::Pending, std::memory_order_relaxed);
        if (!peer->txQueue.push(p)) txPool->release(p);
        else queued[nq++] = p;
      } else {
        if (peer->staged.size() == kMaxStagedPackets) txPool->release(peer->staged.pop());
        peer->staged.push(p);
        initiate = true;
      }
    }
  }
  // Runs after both locks are released, as sendInitiation takes peer->mu itself.
  dispatchCrypto(*peer, std::span(queued.data(), nq), Packet::Direction::Outgoing);
  if (initiate) sendInitiation(peer, false);
}

// Sends an empty packet down the normal data path, so without a usable session it is staged and
// starts a handshake. With no free buffer the keepalive is skipped.
void Device::Impl::sendKeepalive(const std::shared_ptr<Peer>& peer) {
  Packet* p = txPool ? txPool->acquire() : nullptr;
  if (!p) return;
  p->length = 0;
  Packet* one[1] = {p};
  sendData(peer, one);
}

// Empties the staged queue under the lock but sends after releasing it, because sendData locks
// peer->mu again and may stage the packets anew. sendData caps the queue at kMaxStagedPackets, so
// the array is large enough.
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
  sendData(peer, std::span(staged.data(), n));
}

// True means an initiation was built and its retry timer armed, not that the datagram left; a
// failed send is left to that timer.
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
      // A new request gets the full number of attempts, while a retry keeps the count so that poll
      // can give up eventually.
      peer->timers.handshakeRequested();
    }
    if (!peer->copyEndpoint(to)) return false;
    // The unanswered initiation is being replaced, so its index is freed; otherwise each retry
    // would leave one registered.
    if (peer->handshake.stage == Handshake::Stage::InitiationCreated)
      unregisterIndex(peer->handshake.localIndex);
    ensureSecrets(*peer);
    std::uint32_t index = registerIndex(peer);
    if (!createInitiation(peer->handshake, identity, peer->secrets, index, clock->wallNow(), msg)) {
      unregisterIndex(index);
      return false;
    }
    // The MACs cover the message bytes, so they can only be added once createInitiation has filled
    // them in.
    peer->cookies.addMacs(msg, now);
    peer->lastInitiationSent = now;
    peer->timers.handshakeInitiated(now);
    peer->timers.anyAuthenticatedPacketSent(now);
    peer->timers.anyAuthenticatedPacketTraversal(now);
  }
  if (bind->send(msg, to)) peer->txBytes += msg.size();
  return true;
}

// Seals the packet in place, behind the space left for the header. With WireGuard's 16-byte
// header, padding unit and tag, a 100-byte packet is padded to 112 and leaves as 144 bytes.
void Device::Impl::encrypt(Packet* p) {
  std::uint8_t* d = p->storage.get();
  std::size_t padded = paddedLength(p->length, mtu);
  if (kTransportHeaderSize + padded + kTagSize > p->capacity) {
    // A dropped packet still needs a final state, or it would block everything queued behind it in
    // drainTx.
    p->state.store(Packet::State::Dropped, std::memory_order_release);
    return;
  }
  // Buffers are reused, so without this the padding would carry bytes of an earlier packet to the
  // peer.
  std::memset(d + kTransportHeaderSize + p->length, 0, padded - p->length);
  writeHeader(d, kMessageTransport);
  writeLe32(d + transport::kReceiver, p->keypair->remoteIndex);
  writeLe64(d + transport::kCounter, p->counter);
  std::span<std::uint8_t> body(d + kTransportHeaderSize, padded + kTagSize);
  // The counter is the nonce and must never repeat under one sendKey.
  aeadSeal(body, p->keypair->sendKey.data(), p->counter, body.first(padded), {});
  p->length = kTransportHeaderSize + padded + kTagSize;
  // Must come last: the release store pairs with the acquire load in drainTx and publishes the
  // bytes and the length.
  p->state.store(Packet::State::Ready, std::memory_order_release);
}

// Sends the finished run at the head of the queue and repeats until the head is Pending or the
// queue is empty. With Ready, Dropped, Pending, Ready it takes the first two; the last waits for
// the third, however early it was encrypted.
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
    // Without an endpoint or after a failed send nothing is counted and no timer moves, yet the
    // buffers are still released below.
    if (ready > 0) {
      SteadyTime now = clock->now();
      peer.txBytes += bytes;
      // Taken only after txMu is released: sendData nests the two the other way round, so holding
      // both here could deadlock.
      std::lock_guard lock(peer.mu);
      peer.timers.anyAuthenticatedPacketSent(now);
      peer.timers.anyAuthenticatedPacketTraversal(now);
      if (anyData) peer.timers.dataSent(now);
    }
    txPool->releaseBatch(std::span(done.data(), n));
  }
}

}  // namespace veyra::wg
