// `repair --from <cluster IP>`: rebuilds this server's replicated state
// from a healthy server of the same network after its configuration log
// diverged (cluster/repair.hpp). Run with the service stopped; start the
// service afterwards and catch-up goes on from the copied log number.
#pragma once

#include <cstdint>
#include <string>

#include "store/server_config.hpp"
#include "util/error.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::cli {

// Fails with "服务正在运行，请先停止服务" while something listens on the
// cluster port on this host, else with the repair's error. Prints one line on
// success. Rewrites `db` and `server`, the process's database and server
// record.
util::Status Repair(store::Database& db, store::ConfigRecord<store::cServer>& server, const std::string& sourceIP);

}  // namespace veyra::cli
