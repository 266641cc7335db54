// The incoming path: UDP datagram -> handshake handling, or session lookup
// by receiver index -> worker decryption -> in-order replay check, roaming,
// cryptokey source check and TUN write per peer. Anything malformed or
// unauthenticated is dropped here without changing state.
#include <array>

#include "wg/device_impl.hpp"
#include "wg/messages.hpp"

namespace veyra::wg {
namespace {

// Turns received UDP datagrams into handshake steps or into decrypted IP packets written to the
// TUN device. udpReceiverLoop fills pool buffers for handleDatagrams, which passes handshake
// messages to their handlers and puts transport messages on the peer's rxQueue before dispatching
// them for decryption. decrypt marks each packet Ready or Dropped, and drainRx takes finished
// packets from the queue's front, so delivery keeps queue order even when decryption finishes out
// of order. The index table joins both halves: handshakes attach keypairs to indices, and
// transport lookups require them.
std::uint16_t readBe16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

// Length of the IP packet inside a decrypted payload (padding removed) and
// its source address; 0 if the payload is not a plausible IP packet.
std::size_t innerPacket(const std::uint8_t* d, std::size_t len, const std::uint8_t*& source, bool& v4) {
  if (len >= 20 && d[0] >> 4 == 4) {
    // The header's own length decides, not the payload's: a 52-byte packet padded to 64 returns
    // 52, while one claiming 80 bytes in a 64-byte payload is refused.
    std::size_t total = readBe16(d + 2);
    if (total < 20 || total > len || (d[0] & 0x0f) < 5) return 0;
    source = d + 12;
    v4 = true;
    return total;
  }
  if (len >= 40 && d[0] >> 4 == 6) {
    // IPv6 counts only what follows its fixed 40-byte header, so a length field of 60 means 100
    // bytes in all.
    std::size_t total = 40 + std::size_t(readBe16(d + 4));
    if (total > len) return 0;
    source = d + 8;
    v4 = false;
    return total;
  }
  return 0;
}

}  // namespace

void Device::Impl::udpReceiverLoop() {
  std::array<Packet*, kBatchSize> batch{};
  std::array<std::span<std::uint8_t>, kBatchSize> spans;
  std::array<std::size_t, kBatchSize> sizes{};
  std::array<UdpEndpoint, kBatchSize> froms;
  std::vector<std::uint8_t> scratch(65536);
  while (running.load()) {
    std::size_t have = rxPool->acquireBatch(batch);
    // With no free buffer, one datagram is read into scratch and discarded, then the pool is tried
    // again. Memory stays bounded and the socket keeps being read.
    if (have == 0) {
      UdpEndpoint ignored;
      if (!bind->receive(scratch, ignored) && running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (std::size_t i = 0; i < have; ++i) spans[i] = batch[i]->buffer();
    auto n = bind->receiveBatch(std::span(spans.data(), have), std::span(sizes.data(), have),
                                std::span(froms.data(), have));
    std::size_t used = n ? *n : 0;
    // Buffers that received nothing go straight back; after a failed receive that is the whole
    // batch.
    if (used < have) rxPool->releaseBatch(std::span(batch.data() + used, have - used));
    for (std::size_t i = 0; i < used; ++i) {
      batch[i]->length = sizes[i];
      batch[i]->from = froms[i];
    }
    // From here handleDatagrams owns the packets: each is either queued for its peer or released.
    handleDatagrams(std::span(batch.data(), used));
    // A closed or re-opened socket: back off briefly rather than spin.
    if (!n && running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Device::Impl::handleDatagrams(std::span<Packet* const> datagrams) {
  // Consecutive transport messages of one session are looked up once and
  // queued together.
  std::array<Packet*, kBatchSize> run{};
  std::size_t runLength = 0;
  std::shared_ptr<Peer> runPeer;
  std::shared_ptr<Keypair> runKeypair;
  std::uint32_t runIndex = 0;
  SteadyTime now = clock->now();
  // Uses runPeer, so it has to run before runPeer is replaced. It clears only the length, leaving
  // the cached session for datagrams that follow.
  auto flush = [&] {
    if (runLength > 0) enqueueIncoming(runPeer, std::span(run.data(), runLength));
    runLength = 0;
  };
  for (Packet* p : datagrams) {
    std::span<const std::uint8_t> d(p->storage.get(), p->length);
    if (classify(d) != kMessageTransport) {
      flush();
      handleDatagram(p);
      // The handshake message may have changed the index table, so the next transport message must
      // look its session up again.
      runKeypair.reset();
      continue;
    }
    std::uint32_t index = readLe32(d.data() + transport::kReceiver);
    // Receiver indices 7, 7, 7, 9 cost two lookups and are queued as a run of three and a run of
    // one.
    if (!runKeypair || index != runIndex) {
      flush();
      runKeypair.reset();
      runPeer.reset();
      {
        // The entry holds its peer weakly; the shared pointers copied here keep peer and keypair
        // alive after indexMu is released.
        std::lock_guard lock(indexMu);
        auto it = indices.find(index);
        if (it != indices.end() && it->second.keypair) {
          runKeypair = it->second.keypair;
          runPeer = it->second.peer.lock();
        }
      }
      runIndex = index;
      if (!runPeer || !runKeypair || !runKeypair->usable(now)) {
        // Clearing the cached keypair makes the next datagram with this index take the lookup
        // again, so a rejected index is never mistaken for a cached session.
        runKeypair.reset();
        invalidDatagrams.fetch_add(1, std::memory_order_relaxed);
        rxPool->release(p);
        continue;
      }
    }
    p->keypair = runKeypair;
    p->peer = runPeer;
    p->counter = readLe64(d.data() + transport::kCounter);
    p->direction = Packet::Direction::Incoming;
    // Must be Pending before the packet enters rxQueue, since drainRx would take any other state
    // as finished.
    p->state.store(Packet::State::Pending, std::memory_order_relaxed);
    run[runLength++] = p;
  }
  flush();
}

void Device::Impl::enqueueIncoming(const std::shared_ptr<Peer>& peer, std::span<Packet* const> packets) {
  std::array<Packet*, kBatchSize> queued{};
  std::size_t nq = 0;
  {
    // Queueing fixes the delivery order, so it comes before the workers can see the packets. A
    // packet that finds rxQueue full is released and left out of `queued`; dispatching it would
    // hand a worker a buffer already back in the pool.
    std::lock_guard lock(peer->rxMu);
    for (Packet* p : packets) {
      if (!peer->rxQueue.push(p)) rxPool->release(p);
      else queued[nq++] = p;
    }
  }
  dispatchCrypto(*peer, std::span(queued.data(), nq), Packet::Direction::Incoming);
}

// Handles everything but transport messages. The handlers only borrow the bytes and finish with
// them before returning, so the packet is released here on every path.
void Device::Impl::handleDatagram(Packet* p) {
  std::span<const std::uint8_t> d(p->storage.get(), p->length);
  switch (classify(d)) {
    case kMessageInitiation:
      handleInitiation(d, p->from);
      break;
    case kMessageResponse:
      handleResponse(d, p->from);
      break;
    case kMessageCookieReply:
      handleCookieReply(d);
      break;
    default:
      invalidDatagrams.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  rxPool->release(p);
}

// Counts handshake messages in windows of at least one second. The previous window's count also
// matters, so load does not appear to end the moment a new window starts. If a window opened at 0
// s and the next call comes at 1.5 s, its count becomes loadPrevious; if that call comes at 2.5 s,
// the count is too old and loadPrevious becomes 0.
bool Device::Impl::underLoad(SteadyTime now) {
  std::lock_guard lock(loadMu);
  if (now - loadWindowStart >= std::chrono::seconds(1)) {
    loadPrevious = now - loadWindowStart < std::chrono::seconds(2) ? loadCount : 0;
    loadCount = 0;
    loadWindowStart = now;
  }
  ++loadCount;
  return loadCount > kUnderLoadHandshakesPerSecond || loadPrevious > kUnderLoadHandshakesPerSecond;
}

bool Device::Impl::admitHandshake(std::span<const std::uint8_t> msg, const UdpEndpoint& from,
                                  std::uint32_t senderIndex) {
  // mac1 is checked first, so messages failing it neither count towards the load nor draw a reply.
  if (!cookieChecker.checkMac1(msg)) return false;
  SteadyTime now = clock->now();
  // mac2 is only checked under load. A sender without a valid one gets a cookie reply instead of
  // handshake processing, and this message is refused.
  if (!underLoad(now) || cookieChecker.checkMac2(msg, from, now)) return true;
  std::array<std::uint8_t, kCookieReplySize> reply{};
  cookieChecker.createReply(msg, senderIndex, from, now, reply);
  (void)bind->send(reply, from);
  return false;
}

void Device::Impl::handleInitiation(std::span<const std::uint8_t> msg, const UdpEndpoint& from) {
  if (!admitHandshake(msg, from, readLe32(msg.data() + initiation::kSender))) return;
  SteadyTime now = clock->now();
  std::array<std::uint8_t, kResponseSize> resp{};
  std::shared_ptr<Peer> peer;
  {
    // Held shared so that identity and the peer map stay unchanged until the new session is
    // installed; peer->mu follows in the documented lock order.
    std::shared_lock config(mu);
    auto opened = openInitiation(identity, msg);
    if (!opened) return;
    auto it = peers.find(opened->remoteStatic);
    if (it == peers.end()) return;
    peer = it->second;
    std::lock_guard lock(peer->mu);
    if (peer->removed) return;
    // Noted before finishInitiation works on the handshake. If our own initiation was outstanding,
    // its index would otherwise stay registered with nothing left to answer it. Zero stands for no
    // such index, and a rejected message leaves the registration alone.
    std::uint32_t abandoned =
        peer->handshake.stage == Handshake::Stage::InitiationCreated ? peer->handshake.localIndex : 0;
    ensureSecrets(*peer);
    if (!finishInitiation(peer->handshake, peer->secrets, *opened, msg, now)) return;
    if (abandoned) unregisterIndex(abandoned);
    std::uint32_t index = registerIndex(peer);
    if (!createResponse(peer->handshake, peer->secrets, index, resp)) {
      unregisterIndex(index);
      peer->handshake.clear();
      return;
    }
    peer->cookies.addMacs(resp, now);
    auto keys = deriveSession(peer->handshake);
    auto kp = std::make_shared<Keypair>(*keys, now);
    // Until this point the index has no keypair, so handleDatagrams rejects transport messages
    // that name it.
    attachIndex(index, kp);
    // A responder may not send with a session before the initiator has
    // used it, so it waits as `next`.
    if (peer->next) {
      // An earlier session the initiator never used is replaced; its index must go too, or the
      // table would still lead to it.
      peer->next->expire();
      unregisterIndex(peer->next->localIndex);
    }
    peer->next = kp;
    peer->lastHandshake = clock->wallNow();
    peer->timers.anyAuthenticatedPacketReceived(now);
    peer->timers.anyAuthenticatedPacketTraversal(now);
    peer->timers.sessionDerived(now);
    peer->timers.anyAuthenticatedPacketSent(now);
    peer->updateEndpoint(from);
  }
  // The locks are released by now, so the send holds up neither configuration changes nor the
  // peer; the byte counters are atomic.
  peer->rxBytes += msg.size();
  if (bind->send(resp, from)) peer->txBytes += resp.size();
}

// Completes a handshake this side began. The receiver index finds the peer, the handshake state is
// checked again under the peer's lock, and the resulting session becomes current at once, unlike
// the responder's, which waits as `next`.
void Device::Impl::handleResponse(std::span<const std::uint8_t> msg, const UdpEndpoint& from) {
  if (!admitHandshake(msg, from, readLe32(msg.data() + response::kSender))) return;
  SteadyTime now = clock->now();
  std::uint32_t receiver = readLe32(msg.data() + response::kReceiver);
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(indexMu);
    auto it = indices.find(receiver);
    // An index that already has a keypair belongs to an established session, so a repeated
    // response stops here.
    if (it == indices.end() || it->second.keypair) return;
    peer = it->second.peer.lock();
  }
  if (!peer) return;
  {
    std::shared_lock config(mu);
    std::lock_guard lock(peer->mu);
    // indexMu was released after the lookup, so the peer may since have been removed or have
    // started another handshake under a different index.
    if (peer->removed || peer->handshake.stage != Handshake::Stage::InitiationCreated ||
        peer->handshake.localIndex != receiver)
      return;
    if (!consumeResponse(peer->handshake, identity, peer->secrets, msg)) return;
    auto keys = deriveSession(peer->handshake);
    auto kp = std::make_shared<Keypair>(*keys, now);
    // The handshake's index now serves the session: the same table entry starts to resolve
    // transport messages.
    attachIndex(kp->localIndex, kp);
    if (peer->next) {
      peer->next->expire();
      unregisterIndex(peer->next->localIndex);
      peer->next.reset();
    }
    if (peer->previous) {
      peer->previous->expire();
      unregisterIndex(peer->previous->localIndex);
    }
    // The old current session is kept as `previous` so packets still in flight under it can be
    // decrypted. With current A, previous B and next C, B and C expire, A becomes previous and the
    // new keypair current.
    peer->previous = std::move(peer->current);
    peer->current = kp;
    peer->lastHandshake = clock->wallNow();
    peer->timers.handshakeComplete(now);
    peer->timers.sessionDerived(now);
    peer->timers.anyAuthenticatedPacketReceived(now);
    peer->timers.anyAuthenticatedPacketTraversal(now);
    peer->updateEndpoint(from);
  }
  peer->rxBytes += msg.size();
  // Packets staged while there was no session can go out now; this runs after the config and peer
  // locks are released.
  flushStaged(peer);
}

// The reply is matched to a peer through the index our own handshake message carried. It only
// feeds the peer's cookie generator and starts no handshake by itself.
void Device::Impl::handleCookieReply(std::span<const std::uint8_t> msg) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(indexMu);
    auto it = indices.find(readLe32(msg.data() + cookie_reply::kReceiver));
    if (it == indices.end()) return;
    peer = it->second.peer.lock();
  }
  if (!peer) return;
  std::lock_guard lock(peer->mu);
  (void)peer->cookies.consumeReply(msg, clock->now());
}

void Device::Impl::decrypt(Packet* p) {
  std::uint8_t* d = p->storage.get();
  // Opens in place, with the plaintext overwriting the ciphertext behind the header. With a
  // 16-byte header and a 16-byte tag, a 96-byte datagram gives 80 sealed and 64 plain bytes. The
  // sizes are unsigned, so the length must cover at least header and tag.
  std::span<const std::uint8_t> sealed(d + kTransportHeaderSize, p->length - kTransportHeaderSize);
  std::span<std::uint8_t> plain(d + kTransportHeaderSize, sealed.size() - kTagSize);
  bool ok = aeadOpen(plain, p->keypair->receiveKey.data(), p->counter, sealed, {});
  if (!ok) rejectedTransport.fetch_add(1, std::memory_order_relaxed);
  p->length = plain.size();
  // Has to stay the last access to the packet: once the state leaves Pending, a drain on another
  // thread may pop and release it. The release store pairs with the acquire load in drainRx, which
  // makes the plaintext and length visible there.
  p->state.store(ok ? Packet::State::Ready : Packet::State::Dropped, std::memory_order_release);
}

void Device::Impl::drainRx(Peer& peer) {
  std::array<Packet*, kBatchSize> done{};
  std::array<bool, kBatchSize> accepted{};
  std::array<std::span<const std::uint8_t>, kBatchSize> packets;
  bool wantHandshake = false;
  while (true) {
    std::size_t n = 0, out = 0;
    {
      // Held until after the TUN write, so two concurrent drains cannot write their batches for
      // one peer out of order. Popping stops at the first Pending packet: with states Ready,
      // Pending, Ready only the first leaves, and the third waits for the second.
      std::lock_guard lock(peer.rxMu);
      while (n < kBatchSize && !peer.rxQueue.empty() &&
             peer.rxQueue.front()->state.load(std::memory_order_acquire) != Packet::State::Pending)
        done[n++] = peer.rxQueue.pop();
      if (n == 0) break;
      SteadyTime now = clock->now();
      Packet* last = nullptr;
      std::uint64_t bytes = 0;
      {
        // One lock of the peer per batch for sessions and timers.
        std::lock_guard peerLock(peer.mu);
        for (std::size_t i = 0; i < n; ++i) {
          Packet* p = done[i];
          // Only now, authenticated and in order, may the counter move the window.
          accepted[i] = false;
          // Failed packets, and all packets of a removed peer, stay in `done` so they are still
          // released below, but they touch no session, timer or counter.
          if (peer.removed || p->state.load(std::memory_order_relaxed) != Packet::State::Ready) continue;
          if (!p->keypair->acceptCounter(p->counter)) {
            rejectedTransport.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          accepted[i] = true;
          if (peer.next == p->keypair) {
            // The initiator has used the new session: it becomes current.
            if (peer.previous) {
              peer.previous->expire();
              unregisterIndex(peer.previous->localIndex);
            }
            // The order matters: current must move to previous before next moves into current, or
            // the old session would be lost.
            peer.previous = std::move(peer.current);
            peer.current = std::move(peer.next);
            peer.timers.handshakeComplete(now);
          }
          peer.timers.anyAuthenticatedPacketReceived(now);
          peer.timers.anyAuthenticatedPacketTraversal(now);
          if (p->length > 0) peer.timers.dataReceived(now);
          // Only the side that initiated the session asks for a rekey, which keeps both ends from
          // starting one together. The flag is acted on after the loop, once for all batches.
          if (p->keypair == peer.current && p->keypair->isInitiator &&
              now - p->keypair->created >= kRekeyOnReceiveAge)
            wantHandshake = true;
          last = p;
          bytes += p->length + kTransportMinSize;
        }
      }
      if (last) {
        // The latest authenticated source is where the peer is now.
        peer.updateEndpoint(last->from);
        peer.rxBytes += bytes;
        {
          // Cryptokey routing: the peer may only speak for its own addresses.
          std::shared_lock routesLock(routesMu);
          for (std::size_t i = 0; i < n; ++i) {
            Packet* p = done[i];
            if (!accepted[i] || p->length == 0) continue;  // dropped, or a keepalive
            const std::uint8_t* ip = p->storage.get() + kTransportHeaderSize;
            const std::uint8_t* source = nullptr;
            bool v4 = false;
            std::size_t len = innerPacket(ip, p->length, source, v4);
            // A payload that is no plausible IP packet is skipped here, but it has already counted
            // as authenticated traffic for the timers and the endpoint.
            if (len == 0) continue;
            Peer* owner = v4 ? routes.lookupV4(source) : routes.lookupV6(source);
            // The route table must map the inner source address to this very peer; an address
            // routed to another peer or to none drops the packet.
            if (owner != &peer) continue;
            packets[out++] = std::span<const std::uint8_t>(ip, len);
          }
        }
        if (out > 0) (void)tun->writeBatch(std::span(packets.data(), out));
      }
    }
    // `packets` points into these buffers, so they may return to the pool only after the TUN
    // write.
    rxPool->releaseBatch(std::span(done.data(), n));
  }
  // Sent with no rxMu or peer.mu held. The batch's own references to the peer are gone by now, so
  // the caller must keep the peer alive throughout.
  if (wantHandshake) sendInitiation(peer.shared_from_this(), false);
}

}  // namespace veyra::wg
