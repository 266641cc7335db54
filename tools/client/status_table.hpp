// The cluster status list (GET /cluster/status) as an aligned text table
// for people: one row per server, ordered by cluster id.
#pragma once

#include <string>
#include <vector>

#include "cluster/status.hpp"

namespace veyra::client {

// Columns: id, cluster IP, online, active, tunnel, config log, online
// peers (their count). Ends with a newline.
std::string statusTable(std::vector<cluster::ServerStatus> servers);

}  // namespace veyra::client
