// Whether an address can stand for one host as a destination.
#pragma once

#include "util/net.hpp"

namespace veyra::util {

// True for an address one host can be reached at: not unspecified
// (0.0.0.0/8, ::), loopback (127.0.0.0/8, ::1), multicast (224.0.0.0/4,
// ff00::/8) or the IPv4 limited broadcast. Such an address as an asset
// reaches no protected host, and the kernel refuses some of them in the
// rule sets. Any other length than 4 or 16 bytes is no host.
bool isHostDestination(const IpAddr& address);

}  // namespace veyra::util
