#include "status_table.hpp"

#include <algorithm>

namespace veyra::client {
namespace {

const char* yesNo(bool b) { return b ? "yes" : "no"; }

// Terminal columns of UTF-8 text: one per character, two from U+1000 on
// (where the wide scripts start; close enough for names in a table).
std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xc0) == 0x80) continue;
    width += c >= 0xe1 ? 2 : 1;  // 0xe1: lead byte of U+1000 and beyond
  }
  return width;
}

}  // namespace

std::string alignedTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size());
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], displayWidth(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 < row.size()) out += std::string(width[c] - displayWidth(row[c]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

std::string statusTable(std::vector<cluster::ServerStatus> servers) {
  std::ranges::stable_sort(servers, {}, &cluster::ServerStatus::ClusterId);
  std::vector<std::vector<std::string>> rows{
      {"ID", "CLUSTER IP", "ONLINE", "ACTIVE", "TUNNEL", "CONFIG LOG", "ONLINE PEERS"}};
  for (const auto& s : servers) {
    rows.push_back({std::to_string(s.ClusterId), s.ClusterIP, yesNo(s.Online), yesNo(s.Active),
                    s.TunnelStatus.empty() ? "-" : s.TunnelStatus, std::to_string(s.ConfigLogNum),
                    std::to_string(s.OnlinePeers.size())});
  }
  return alignedTable(rows);
}

}  // namespace veyra::client
