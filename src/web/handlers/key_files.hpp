// Key files: the sealed NodeInstallInput with which a mesh asset's agent,
// a connector or a bare node joins the secure network (its tunnel address,
// its private key and the servers online now), and their delivery as the
// download "security.vkey".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/status.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "web/http.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

inline constexpr std::string_view kKeyFileName = "security.vkey";

struct KeyFileDeps {
  store::Database* db = nullptr;  // `asset`, `connector`, `node`
  // Online servers of the cluster, this one included.
  std::function<util::Result<std::vector<cluster::ServerStatus>>()> onlineServers;
};

// The key file of the asset or connector `id` (`kind` "asset" or
// "connector"): fails with "node type not support", "can not find id :%s",
// or as GenKeyFileByNodeTunAddr.
util::Result<std::string> GenKeyFileByNodeID(const KeyFileDeps& deps, const util::Context& ctx,
                                             std::string_view kind, const std::string& id);

// The key file of the `node` row at `tunnelAddress`: fails with "can not
// find taddr :%s", the sealed key's opening error, the membership's error
// or "no server online". The bytes hold the private key: never log them.
util::Result<std::string> GenKeyFileByNodeTunAddr(const KeyFileDeps& deps, const util::Context& ctx,
                                                  const std::string& tunnelAddress);

// The delivery every key-file route shares: the reply emptied and its
// "Content-Type" and "Content-Disposition" set before the file is made,
// then the file (current time as its modification time) or, when `make`
// fails, the error for the envelope.
void replyKeyFile(Exchange& x, const std::function<util::Result<std::string>()>& make);

}  // namespace veyra::web::handlers
