/*
 * Passes on build settings through functions, so that only this source needs to include
 * build_settings.hpp.
 */
#include "store/server_config.hpp"

#include "build_settings.hpp"

namespace veyra::store {

std::string buildVersion() { return build::kVersion; }
std::string defaultServerSecurityCode() { return build::kDefaultServerSecurityCode; }
std::string defaultKnockSecurityCode() { return build::kDefaultKnockSecurityCode; }

}  // namespace veyra::store
