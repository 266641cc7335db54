#include "firewall/detail/internal.hpp"

namespace veyra::firewall {

store::ConfigRecord<firewall>& FirewallConfig() {
  static store::ConfigRecord<firewall> record(kFirewallConfigKey, firewall{});
  return record;
}

namespace detail {
std::mutex& recordLock() {
  static std::mutex mu;
  return mu;
}
}  // namespace detail

}  // namespace veyra::firewall
