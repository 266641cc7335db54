#include "status_table.hpp"

#include <algorithm>
#include <array>

namespace veyra::client {
namespace {

constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

const char* yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string statusTable(std::vector<cluster::ServerStatus> servers) {
  std::ranges::stable_sort(servers, {}, &cluster::ServerStatus::ClusterId);
  std::vector<Row> rows{{"ID", "CLUSTER IP", "ONLINE", "ACTIVE", "TUNNEL", "CONFIG LOG", "ONLINE PEERS"}};
  for (const auto& s : servers) {
    rows.push_back({std::to_string(s.ClusterId), s.ClusterIP, yesNo(s.Online), yesNo(s.Active),
                    s.TunnelStatus.empty() ? "-" : s.TunnelStatus, std::to_string(s.ConfigLogNum),
                    std::to_string(s.OnlinePeers.size())});
  }
  std::array<std::size_t, kColumns> width{};
  for (const Row& row : rows) {
    for (std::size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      line += row[c];
      if (c + 1 < kColumns) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace veyra::client
