#include "firewall/detail/internal.hpp"

namespace veyra::firewall {

namespace detail {
std::mutex& recordLock() {
  static std::mutex mu;
  return mu;
}
}  // namespace detail

}  // namespace veyra::firewall
