// ICMP echo for timing how soon a fresh tunnel carries traffic: requests go
// out at a steady pace until the first reply comes back. Needs a raw socket
// (root or CAP_NET_RAW in the current network namespace).
#pragma once

#include <chrono>
#include <string>

#include "util/error.hpp"

namespace veyra::bench {

// Sends an echo request to the IPv4 `address` every `interval` and returns
// the moment the first matching echo reply arrived. Fails when no reply
// came within `timeout`, or with the socket's error.
util::Result<std::chrono::steady_clock::time_point> firstEchoReply(const std::string& address,
                                                                   std::chrono::milliseconds interval,
                                                                   std::chrono::milliseconds timeout);

}  // namespace veyra::bench
