// Generated identifiers.
#pragma once

#include <string>

namespace veyra::util {

// A new 32-character identifier of digits and lower-case letters (a random
// UUID in hexadecimal without dashes), drawn from the system's secure source.
std::string newId();

// `n` bytes from the system's cryptographically secure generator.
std::string secureRandomBytes(std::size_t n);

}  // namespace veyra::util
