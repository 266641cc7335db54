/*
 * Recognises a datagram from its first four bytes and its length, and rounds payload sizes up for
 * padding.
 */
#include "wg/messages.hpp"

namespace veyra::wg {

std::uint8_t classify(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return 0;
  switch (d[0]) {
    case kMessageInitiation:
      return d.size() == kInitiationSize ? kMessageInitiation : 0;
    case kMessageResponse:
      return d.size() == kResponseSize ? kMessageResponse : 0;
    case kMessageCookieReply:
      return d.size() == kCookieReplySize ? kMessageCookieReply : 0;
    case kMessageTransport:
      return d.size() >= kTransportMinSize ? kMessageTransport : 0;
    default:
      return 0;
  }
}

std::size_t paddedLength(std::size_t payload, std::size_t mtu) {
  std::size_t padded = (payload + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  // With an MTU of 1420, a payload of 1410 rounds up to 1424 and is cut to 1420, while a payload
  // of 1500 stays 1500.
  if (padded > mtu) padded = mtu > payload ? mtu : payload;
  return padded;
}

}  // namespace veyra::wg
