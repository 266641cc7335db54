// A key whose 32 bytes all hold `fill`: distinct, readable keys for tables
// of test cases.
#pragma once

#include <cstdint>

#include "wg/device_config.hpp"

namespace veyra::wg::testing {

inline Key keyOf(std::uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

}  // namespace veyra::wg::testing
