// The context of a call made outside any request, with no deadline: what
// most unit tests hand to the code under test.
#pragma once

#include "util/context.hpp"

namespace veyra::test_support {

inline const util::Context bg = util::Context::background();

}  // namespace veyra::test_support
