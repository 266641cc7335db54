// The one written form of each white- and black-list entry. The route
// writes a value this way before it is replicated and the list edit does so
// again (for values from configuration logs written before), so every
// server stores and matches the same text and the sets built from the lists
// hold exactly what the texts say.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::firewall {

// Shortest prefix of a listed network. The address sets (hash:ip) take a
// network as its single addresses and hold at most 65536 of them by
// default, so a wider network can never be stored in one.
inline constexpr int kMinListPrefix = 16;

// An address of whiteIP or blackIP: "a.b.c.d", or the network
// "a.b.c.d/n" with n from kMinListPrefix to 32, white space around it
// ignored. A network is written with its host bits cleared, a /32 as the
// bare address. Fails with "IP格式错误: <quoted>，..." (no IPv4 address or
// network: "5", IPv6, ranges, names), "网段过大: <quoted>，..." or
// "0.0.0.0 不能加入名单: <quoted>" (the kernel stores no null address).
util::Result<std::string> NormalizeListAddress(std::string_view text);

// A port of whitePort: "p" or the range "lo-hi" of decimal ports from 1
// to 65535 with lo below hi, white space around the parts and leading
// zeros dropped; "p-p" is written "p". Fails with "端口格式错误: <quoted>，..."
// for anything else. Service names ("http") are refused rather than looked
// up: each server would read its own /etc/services, and the replicated
// record must mean the same port on all of them.
util::Result<std::string> NormalizeListPort(std::string_view text);

}  // namespace veyra::firewall
