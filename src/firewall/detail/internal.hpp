// Pieces shared by the firewall's own files.
#pragma once

#include <mutex>
#include <string>

#include "firewall/firewall.hpp"

namespace veyra::firewall::detail {

// The one lock every change of the firewall record runs under.
std::mutex& recordLock();

// Applies `mode` even when it is the current one; the caller holds
// recordLock().
util::Status changeMode(const std::string& mode, const Host& host);

}  // namespace veyra::firewall::detail
