// The `proxy_net` column of a `node` row: a JSON array of network texts in
// prefix form ("[]" when none; an empty column also reads as none). The one
// reader and writer of the column.
//
// A stored value is read entry by entry: what parses is used, what does not
// is set aside and reported, never the whole row or the whole request. A
// column left damaged by a hand edit or an older build then costs only its
// bad entries, and every other node, listing and reconciliation pass keeps
// working.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace veyra::store {

struct ProxyNets {
  // The entries that parse as networks, in network-address form
  // ("10.1.2.3/16" reads as "10.1.0.0/16"), in stored order.
  std::vector<std::string> networks;
  // The entries that do not: the whole column when it is not a JSON array,
  // otherwise each bad entry (a text as it stands, anything else as JSON).
  std::vector<std::string> rejected;

  bool clean() const { return rejected.empty(); }
};

ProxyNets parseProxyNets(std::string_view column);

// The column text of `networks`: always an array, "[]" when empty.
std::string proxyNetColumn(const std::vector<std::string>& networks);

// "node proxy net error:<entry>", the error of a rejected entry.
util::Error proxyNetError(const std::string& entry);

// The networks of the node at `tunnelAddress` from its `column`, with a
// warning in the management log naming the node and each rejected entry.
// Thread-safe.
ProxyNets nodeProxyNets(std::string_view tunnelAddress, std::string_view column);

}  // namespace veyra::store
