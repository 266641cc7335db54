// An address range from its CIDR text, for tables of test cases; the text
// is known to be valid.
#pragma once

#include "util/net.hpp"

namespace veyra::wg::testing {

inline util::IpNet net(const char* text) { return *util::IpNet::parseCidr(text); }

}  // namespace veyra::wg::testing
