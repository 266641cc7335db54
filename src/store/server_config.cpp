#include "store/server_config.hpp"

#include "build_settings.hpp"

namespace veyra::store {

std::string buildVersion() { return build::kVersion; }
std::string defaultServerSecurityCode() { return build::kDefaultServerSecurityCode; }
std::string defaultKnockSecurityCode() { return build::kDefaultKnockSecurityCode; }

ConfigRecord<cServer>& CServer() {
  static ConfigRecord<cServer>& record = []() -> ConfigRecord<cServer>& {
    static ConfigRecord<cServer> r(kServerConfigKey, cServer::initial());
    registry().add(r);
    return r;
  }();
  return record;
}

ConfigRecord<cNode>& CNode() {
  static ConfigRecord<cNode>& record = []() -> ConfigRecord<cNode>& {
    static ConfigRecord<cNode> r(kNodeConfigKey, cNode::initial());
    registry().add(r);
    return r;
  }();
  return record;
}

}  // namespace veyra::store
