/*
 * Builds an Error from an errno value, keeping the number as its code and its system text as the
 * message, after `what` if given.
 */
#include "util/error.hpp"

#include <cstring>

namespace veyra::util {

Error systemError(const std::string& what, int errnum) {
  std::string text = what.empty() ? std::string(std::strerror(errnum))
                                  : what + ": " + std::strerror(errnum);
  return Error(std::move(text), errnum);
}

}  // namespace veyra::util
