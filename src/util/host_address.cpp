#include "util/host_address.hpp"

#include <algorithm>

namespace veyra::util {

bool isHostDestination(const IpAddr& address) {
  if (auto v4 = address.to4()) {
    const auto& b = *v4;
    const bool broadcast = std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xff; });
    // The mask covers first bytes 224 to 239: 239 is 0xef and gives 0xe0, while 240 gives 0xf0 and
    // passes.
    return b[0] != 0 && b[0] != 127 && (b[0] & 0xf0) != 0xe0 && !broadcast;
  }
  if (address.bytes.size() != 16) return false;
  const auto* b = address.bytes.data();
  const bool zeroHead = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  const bool unspecifiedOrLoopback = zeroHead && (b[15] == 0 || b[15] == 1);
  return !unspecifiedOrLoopback && b[0] != 0xff;
}

}  // namespace veyra::util
