/*
 * Builds two server records and compares the whole printed table, so order, column widths and the
 * text for empty values are all fixed at once.
 */
#include "status_table.hpp"

#include <gtest/gtest.h>

namespace veyra::client {
namespace {

cluster::ServerStatus server(std::int64_t id, bool online, std::string tunnel, std::int64_t log, std::size_t peers) {
  cluster::ServerStatus s;
  s.ClusterId = id;
  s.ClusterIP = "10.213.0." + std::to_string(id);
  s.Online = online;
  s.Active = true;
  s.TunnelStatus = std::move(tunnel);
  s.ConfigLogNum = log;
  // Only the number of peers is shown, so default entries will do.
  s.OnlinePeers.resize(peers);
  return s;
}

TEST(StatusTable, OneAlignedRowPerServerInIdOrder) {
  // Given as 12, then 2: sorting ids as text would leave 12 first.
  auto table = statusTable({server(12, true, "running", 1234, 3), server(2, false, "", 7, 0)});
  EXPECT_EQ(table,
            "ID  CLUSTER IP   ONLINE  ACTIVE  TUNNEL   CONFIG LOG  ONLINE PEERS\n"
            "2   10.213.0.2   no      yes     -        7           0\n"
            "12  10.213.0.12  yes     yes     running  1234        3\n");
}

}  // namespace
}  // namespace veyra::client
