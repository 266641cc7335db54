/*
 * Computes and checks the two MACs that end a WireGuard handshake message, and handles the cookie
 * replies that make the second one possible. The checker is the receiving side: it derives a
 * cookie from the sender's address and a short-lived secret, so it stores nothing per sender. The
 * generator is the sending side: it stamps messages, remembers the last MAC1, and uses it to open
 * the reply carrying its cookie. The checker guards its state with a mutex; the generator takes no
 * lock.
 */
#include "wg/cookie.hpp"

#include <cstring>
#include <string_view>

#include "wg/messages.hpp"

namespace veyra::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The label keeps the two keys derived from one public key distinct.
Bytes32 labelledKey(std::string_view label, const Bytes32& publicKey) {
  return hash({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, publicKey);
}

// MAC1 covers everything before it, MAC2 everything before MAC2.
std::span<const std::uint8_t> mac1Input(std::span<const std::uint8_t> msg) {
  // In a 148-byte handshake initiation with 16-byte MACs, MAC1 covers 116 bytes and MAC2 covers
  // 132. The message must hold both MACs, or the unsigned subtraction wraps.
  return msg.first(msg.size() - 2 * kMacSize);
}
std::span<const std::uint8_t> mac2Input(std::span<const std::uint8_t> msg) {
  return msg.first(msg.size() - kMacSize);
}

}  // namespace

void CookieChecker::setLocalPublicKey(const Bytes32& publicKey) {
  // Both keys change under one lock, so no check sees a half-replaced pair.
  std::lock_guard lock(mu_);
  mac1Key_.bytes = labelledKey(kLabelMac1, publicKey);
  cookieKey_.bytes = labelledKey(kLabelCookie, publicKey);
}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  Mac16 expected;
  {
    std::lock_guard lock(mu_);
    expected = mac(mac1Key_.bytes, mac1Input(msg));
  }
  // The comparison takes the same time wherever the first difference lies.
  return equalConstTime(expected, msg.subspan(msg.size() - 2 * kMacSize, kMacSize));
}

// Call with mu_ held, since it may replace the secret. A replacement changes the cookies of all
// sources at once, so a MAC2 made with an earlier cookie no longer verifies.
Mac16 CookieChecker::cookieFor(const UdpEndpoint& source, std::chrono::steady_clock::time_point now) {
  if (!secretBorn_ || now - *secretBorn_ >= kCookieRefreshTime) {
    randomBytes(secret_.bytes);
    secretBorn_ = now;
  }
  // Room for a 16-byte address plus the port, high byte first: port 51820 is stored as CA 6C. An
  // address of 4 bytes gives 6 bytes of input.
  std::uint8_t addr[18];
  const std::size_t n = source.address.bytes.size();
  std::memcpy(addr, source.address.bytes.data(), n);
  addr[n] = std::uint8_t(source.port >> 8);
  addr[n + 1] = std::uint8_t(source.port);
  return mac(secret_.bytes, std::span<const std::uint8_t>(addr, n + 2));
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> msg, const UdpEndpoint& source,
                              std::chrono::steady_clock::time_point now) {
  if (msg.size() < 2 * kMacSize) return false;
  Mac16 expected;
  {
    std::lock_guard lock(mu_);
    Mac16 cookie = cookieFor(source, now);
    expected = mac(cookie, mac2Input(msg));
    secureZero(cookie);
  }
  return equalConstTime(expected, msg.subspan(msg.size() - kMacSize, kMacSize));
}

// The caller provides a message long enough for both MACs and a reply buffer of full size. The
// nonce must be written before sealing, which reads it from the reply. The message's MAC1 is
// authenticated along with the cookie, tying the reply to that one message.
void CookieChecker::createReply(std::span<const std::uint8_t> msg, std::uint32_t receiverIndex,
                                const UdpEndpoint& source, std::chrono::steady_clock::time_point now,
                                std::span<std::uint8_t> reply) {
  writeHeader(reply.data(), kMessageCookieReply);
  writeLe32(reply.data() + cookie_reply::kReceiver, receiverIndex);
  randomBytes(reply.subspan(cookie_reply::kNonce, kXNonceSize));
  auto mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  std::lock_guard lock(mu_);
  Mac16 cookie = cookieFor(source, now);
  xaeadSeal(reply.subspan(cookie_reply::kCookie, kMacSize + kTagSize), cookieKey_.data(),
            reply.data() + cookie_reply::kNonce, cookie, mac1);
  secureZero(cookie);
}

void CookieGenerator::setRemotePublicKey(const Bytes32& publicKey) {
  mac1Key_.bytes = labelledKey(kLabelMac1, publicKey);
  cookieKey_.bytes = labelledKey(kLabelCookie, publicKey);
  // A cookie obtained under the previous key is of no use with the new one.
  clear();
}

// MAC1 has to be written first because MAC2 covers it. Without a cookie younger than
// kCookieRefreshTime, MAC2 is all zeros.
void CookieGenerator::addMacs(std::span<std::uint8_t> msg, std::chrono::steady_clock::time_point now) {
  auto mac1Field = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  Mac16 m1 = mac(mac1Key_.bytes, mac1Input(msg));
  std::memcpy(mac1Field.data(), m1.data(), kMacSize);
  lastMac1_ = m1;
  auto mac2Field = msg.subspan(msg.size() - kMacSize, kMacSize);
  if (cookieBorn_ && now - *cookieBorn_ < kCookieRefreshTime) {
    Mac16 m2 = mac(cookie_, mac2Input(msg));
    std::memcpy(mac2Field.data(), m2.data(), kMacSize);
  } else {
    std::memset(mac2Field.data(), 0, kMacSize);
  }
}

// Needs a preceding addMacs(). A reply that fails to open changes nothing, so the right one can
// still be accepted afterwards.
bool CookieGenerator::consumeReply(std::span<const std::uint8_t> reply,
                                   std::chrono::steady_clock::time_point now) {
  if (!lastMac1_ || reply.size() != kCookieReplySize) return false;
  Mac16 cookie;
  if (!xaeadOpen(cookie, cookieKey_.data(), reply.data() + cookie_reply::kNonce,
                 reply.subspan(cookie_reply::kCookie, kMacSize + kTagSize), *lastMac1_))
    return false;
  cookie_ = cookie;
  cookieBorn_ = now;
  // One reply per message: a replayed reply must not refresh the cookie.
  lastMac1_.reset();
  secureZero(cookie);
  return true;
}

// Afterwards MAC2 goes out as zeros, and replies are refused until addMacs() has stamped another
// message.
void CookieGenerator::clear() {
  secureZero(cookie_);
  cookieBorn_.reset();
  lastMac1_.reset();
}

}  // namespace veyra::wg
