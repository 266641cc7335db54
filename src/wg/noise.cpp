/*
 * Runs both sides of the handshake on local copies of the chaining key and running hash, writing
 * them back to the Handshake only after the cryptographic steps succeed. The initiator calls
 * createInitiation, then consumeResponse; the responder calls openInitiation, finds the peer by
 * the decrypted static key, then calls finishInitiation and createResponse. Both end with
 * deriveSession, and the stage field guards the response and derivation steps. The two sides must
 * mix the same values in the same order, since any difference makes the next aeadOpen fail.
 */
#include "wg/noise.hpp"

#include <cstring>
#include <string_view>

#include "wg/messages.hpp"

namespace veyra::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct InitialState {
  Bytes32 chainingKey;
  Bytes32 hash;
};

// C = HASH(construction), H = HASH(HASH(C || identifier) || responder static).
InitialState initialState(const Bytes32& responderStatic) {
  // These two depend only on constants, so they are computed on the first call and reused. Both
  // sides pass in the responder's key: the initiator uses peer.remoteStatic, the responder its own
  // publicKey.
  static const Bytes32 c = hash(bytes(kConstruction));
  static const Bytes32 h = hash(c, bytes(kIdentifier));
  return {c, hash(h, responderStatic)};
}

// The running hash is the associated data of each seal and open, which ties a ciphertext to
// everything mixed in before it.
void mixHash(Bytes32& h, std::span<const std::uint8_t> data) { h = hash(h, data); }

void mixKey(Bytes32& ck, std::span<const std::uint8_t> input) {
  Bytes32* outs[] = {&ck};
  // The copy is needed because ck is both the KDF's input key and its output.
  kdf(Bytes32(ck), input, outs);
}

// (ck, key) = KDF2(ck, input)
void mixKeyAndGetKey(Bytes32& ck, Bytes32& key, std::span<const std::uint8_t> input) {
  Bytes32 prev = ck;
  Bytes32* outs[] = {&ck, &key};
  kdf(prev, input, outs);
  secureZero(prev);
}

// (ck, tau, key) = KDF3(ck, psk), then H = HASH(H || tau): the step both
// sides of a response take.
void mixPresharedKey(Bytes32& ck, Bytes32& h, Bytes32& key, const SecretKey& psk) {
  Bytes32 prev = ck, tau;
  Bytes32* outs[] = {&ck, &tau, &key};
  kdf(prev, psk.bytes, outs);
  mixHash(h, tau);
  secureZero(prev);
  secureZero(tau);
}

// The state a message this side created leaves for the reply to it.
void recordCreated(Handshake& hs, Handshake::Stage stage, const Bytes32& h, const Bytes32& ck,
                   std::uint32_t localIndex) {
  hs.stage = stage;
  hs.hash = h;
  hs.chainingKey.bytes = ck;
  hs.localIndex = localIndex;
}

// Key material on the stack is wiped before a step returns, whatever it
// returns.
template <class... Secrets>
void secureZeroAll(Secrets&... secrets) {
  (secureZero(secrets), ...);
}

// TAI64N is big-endian, so comparing bytes orders timestamps by time. An equal timestamp is not
// newer, which rejects an exact replay.
bool newerTimestamp(const Tai64n& candidate, const std::optional<Tai64n>& latest) {
  if (!latest) return true;
  return std::memcmp(candidate.data(), latest->data(), candidate.size()) > 0;
}

}  // namespace

void Handshake::clear() {
  stage = Stage::None;
  secureZero(hash);
  chainingKey.clear();
  ephemeralPrivate.clear();
  secureZero(remoteEphemeral);
  localIndex = remoteIndex = 0;
}

bool createInitiation(Handshake& hs, const StaticIdentity& self, const PeerSecrets& peer,
                      std::uint32_t localIndex, std::chrono::system_clock::time_point wallNow,
                      std::span<std::uint8_t> msg) {
  if (!self.present || !peer.staticStaticValid || msg.size() != kInitiationSize) return false;
  auto [ck, h] = initialState(peer.remoteStatic);
  Bytes32 ephPriv, ephPub, shared, key;
  generatePrivateKey(ephPriv);
  bool good = publicKeyOf(ephPriv, ephPub) && dh(shared, ephPriv, peer.remoteStatic);
  if (good) {
    writeHeader(msg.data(), kMessageInitiation);
    writeLe32(msg.data() + initiation::kSender, localIndex);
    std::memcpy(msg.data() + initiation::kEphemeral, ephPub.data(), 32);
    mixKey(ck, ephPub);
    mixHash(h, ephPub);
    // This key comes from the ephemeral-static DH and hides our static key. The one for the
    // timestamp also takes in the static-static DH, which ties the message to our private key.
    // Each key seals a single field, so counter 0 is not reused with it.
    mixKeyAndGetKey(ck, key, shared);
    aeadSeal(msg.subspan(initiation::kStatic, 32 + kTagSize), key.data(), 0, self.publicKey, h);
    // The ciphertext is mixed in only after sealing, because the receiver checks the tag against
    // the earlier hash and then mixes the same bytes.
    mixHash(h, msg.subspan(initiation::kStatic, 32 + kTagSize));
    mixKeyAndGetKey(ck, key, peer.staticStatic.bytes);
    Tai64n ts = tai64n(wallNow);
    aeadSeal(msg.subspan(initiation::kTimestamp, kTimestampSize + kTagSize), key.data(), 0, ts, h);
    mixHash(h, msg.subspan(initiation::kTimestamp, kTimestampSize + kTagSize));
    // Both MAC fields lie outside the running hash, so filling them in later does not disturb it.
    std::memset(msg.data() + initiation::kMac1, 0, 2 * kMacSize);

    hs.clear();
    recordCreated(hs, Handshake::Stage::InitiationCreated, h, ck, localIndex);
    hs.ephemeralPrivate.bytes = ephPriv;
  }
  secureZeroAll(ck, ephPriv, shared, key);
  return good;
}

// Needs only our own key pair, so it can run before the peer is known, and it changes no
// Handshake. Success shows the message was built for our public key; the claimed sender is
// confirmed only by the static-static step in finishInitiation.
std::optional<InitiationOpened> openInitiation(const StaticIdentity& self,
                                               std::span<const std::uint8_t> msg) {
  if (!self.present || msg.size() != kInitiationSize) return std::nullopt;
  auto [ck, h] = initialState(self.publicKey);
  InitiationOpened out;
  std::memcpy(out.remoteEphemeral.data(), msg.data() + initiation::kEphemeral, 32);
  out.senderIndex = readLe32(msg.data() + initiation::kSender);
  Bytes32 shared, key;
  bool good = dh(shared, self.privateKey.bytes, out.remoteEphemeral);
  if (good) {
    mixKey(ck, out.remoteEphemeral);
    mixHash(h, out.remoteEphemeral);
    mixKeyAndGetKey(ck, key, shared);
    auto sealed = msg.subspan(initiation::kStatic, 32 + kTagSize);
    good = aeadOpen(out.remoteStatic, key.data(), 0, sealed, h);
    if (good) {
      mixHash(h, sealed);
      // State right after the static field, from which finishInitiation continues with the same
      // msg.
      out.hash = h;
      out.chainingKey.bytes = ck;
    }
  }
  secureZeroAll(ck, shared, key);
  if (!good) return std::nullopt;
  return out;
}

bool finishInitiation(Handshake& hs, const PeerSecrets& peer, const InitiationOpened& opened,
                      std::span<const std::uint8_t> msg, std::chrono::steady_clock::time_point now) {
  if (!peer.staticStaticValid || msg.size() != kInitiationSize) return false;
  Bytes32 ck = opened.chainingKey.bytes, h = opened.hash, key;
  mixKeyAndGetKey(ck, key, peer.staticStatic.bytes);
  Tai64n ts;
  auto sealed = msg.subspan(initiation::kTimestamp, kTimestampSize + kTagSize);
  bool good = aeadOpen(ts, key.data(), 0, sealed, h);
  // A replayed initiation carries an old timestamp; a flood of fresh ones is
  // cut to one per interval so a peer cannot make us do DH work at will.
  good = good && newerTimestamp(ts, hs.latestTimestamp);
  // The interval runs from the last accepted initiation, so refused ones do not extend it. At 20
  // ms, one arriving 15 ms later is dropped and one arriving exactly 20 ms later passes.
  good = good && !(hs.lastInitiationConsumed && now - *hs.lastInitiationConsumed < kInitiationFloodInterval);
  if (good) {
    mixHash(h, sealed);
    hs.clear();
    hs.stage = Handshake::Stage::InitiationConsumed;
    hs.hash = h;
    hs.chainingKey.bytes = ck;
    hs.remoteEphemeral = opened.remoteEphemeral;
    hs.remoteIndex = opened.senderIndex;
    hs.latestTimestamp = ts;
    hs.lastInitiationConsumed = now;
  }
  secureZeroAll(ck, key);
  return good;
}

bool createResponse(Handshake& hs, const PeerSecrets& peer, std::uint32_t localIndex,
                    std::span<std::uint8_t> msg) {
  if (hs.stage != Handshake::Stage::InitiationConsumed || msg.size() != kResponseSize) return false;
  Bytes32 ck = hs.chainingKey.bytes, h = hs.hash;
  Bytes32 ephPriv, ephPub, shared, key;
  generatePrivateKey(ephPriv);
  bool good = publicKeyOf(ephPriv, ephPub);
  if (good) {
    writeHeader(msg.data(), kMessageResponse);
    writeLe32(msg.data() + response::kSender, localIndex);
    writeLe32(msg.data() + response::kReceiver, hs.remoteIndex);
    std::memcpy(msg.data() + response::kEphemeral, ephPub.data(), 32);
    mixKey(ck, ephPub);
    mixHash(h, ephPub);
    // The ephemeral-ephemeral result is mixed first, then our ephemeral with the initiator's
    // static key; consumeResponse follows the same order. If a DH fails, msg is already partly
    // written while hs is unchanged, so the caller must discard msg on false.
    good = dh(shared, ephPriv, hs.remoteEphemeral);
    if (good) mixKey(ck, shared);
    good = good && dh(shared, ephPriv, peer.remoteStatic);
  }
  if (good) {
    mixKey(ck, shared);
    mixPresharedKey(ck, h, key, peer.presharedKey);
    // The plaintext is empty, so only a tag is written. It confirms to the initiator that both
    // sides reached the same key.
    aeadSeal(msg.subspan(response::kEmpty, kTagSize), key.data(), 0, {}, h);
    mixHash(h, msg.subspan(response::kEmpty, kTagSize));
    std::memset(msg.data() + response::kMac1, 0, 2 * kMacSize);
    recordCreated(hs, Handshake::Stage::ResponseCreated, h, ck, localIndex);
  }
  secureZeroAll(ck, ephPriv, shared, key);
  return good;
}

bool consumeResponse(Handshake& hs, const StaticIdentity& self, const PeerSecrets& peer,
                     std::span<const std::uint8_t> msg) {
  if (hs.stage != Handshake::Stage::InitiationCreated || !self.present ||
      msg.size() != kResponseSize)
    return false;
  if (readLe32(msg.data() + response::kReceiver) != hs.localIndex) return false;
  // Working on copies keeps hs in InitiationCreated when a forged response fails, so the genuine
  // one can still be consumed.
  Bytes32 ck = hs.chainingKey.bytes, h = hs.hash;
  Bytes32 ephPub, shared, key;
  std::memcpy(ephPub.data(), msg.data() + response::kEphemeral, 32);
  mixKey(ck, ephPub);
  mixHash(h, ephPub);
  bool good = dh(shared, hs.ephemeralPrivate.bytes, ephPub);
  if (good) mixKey(ck, shared);
  good = good && dh(shared, self.privateKey.bytes, ephPub);
  if (good) {
    mixKey(ck, shared);
    mixPresharedKey(ck, h, key, peer.presharedKey);
    std::uint8_t empty[1];
    good = aeadOpen(std::span<std::uint8_t>(empty, 0), key.data(), 0,
                    msg.subspan(response::kEmpty, kTagSize), h);
  }
  if (good) {
    mixHash(h, msg.subspan(response::kEmpty, kTagSize));
    hs.stage = Handshake::Stage::ResponseConsumed;
    hs.hash = h;
    hs.chainingKey.bytes = ck;
    hs.remoteIndex = readLe32(msg.data() + response::kSender);
    hs.ephemeralPrivate.clear();
  }
  secureZeroAll(ck, shared, key);
  return good;
}

std::optional<SessionKeys> deriveSession(Handshake& hs) {
  bool initiator = hs.stage == Handshake::Stage::ResponseConsumed;
  if (!initiator && hs.stage != Handshake::Stage::ResponseCreated) return std::nullopt;
  Bytes32 first, second;
  Bytes32* outs[] = {&first, &second};
  kdf(hs.chainingKey.bytes, {}, outs);
  SessionKeys keys;
  keys.isInitiator = initiator;
  // The roles take the keys crosswise, so one side's sendKey is the other's receiveKey: the
  // initiator sends with first and the responder receives with it.
  keys.sendKey.bytes = initiator ? first : second;
  keys.receiveKey.bytes = initiator ? second : first;
  keys.localIndex = hs.localIndex;
  keys.remoteIndex = hs.remoteIndex;
  secureZeroAll(first, second);
  // Clearing resets the stage to None, so a second call returns nullopt. The indices must be
  // copied out before this.
  hs.clear();
  return keys;
}

}  // namespace veyra::wg
