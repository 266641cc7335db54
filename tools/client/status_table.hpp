// Aligned text tables for people: the cluster status list (GET
// /cluster/status) and the building block other tables share.
#pragma once

#include <string>
#include <vector>

#include "cluster/status.hpp"

namespace veyra::client {

// Columns: id, cluster IP, online, active, tunnel, config log, online
// peers (their count). Ends with a newline.
std::string statusTable(std::vector<cluster::ServerStatus> servers);

// Rows (the first one the heading) as columns padded to their widest cell
// plus two blanks; a wide (East Asian) character counts two columns. Each
// line ends with a newline.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace veyra::client
