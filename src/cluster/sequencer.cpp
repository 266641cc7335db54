/*
 * Picks the sequencing server, tests for a majority and hashes log entries from the arguments
 * alone, so servers given equal input reach equal answers.
 */
#include "cluster/sequencer.hpp"

#include <set>

#include "codec/base64.hpp"
#include "codec/crypto.hpp"

namespace veyra::cluster {

std::optional<ServerStatus> chooseSequencer(const std::vector<ServerStatus>& online) {
  std::optional<ServerStatus> best;
  for (const auto& s : online) {
    if (!s.Active) continue;
    // Strict less-than keeps the earlier entry when two share an id.
    if (!best || s.ClusterId < best->ClusterId) best = s;
  }
  return best;
}

bool majorityOnline(const std::vector<RegistryServerInfo>& registry, const std::vector<ServerStatus>& online) {
  // A set, so an id repeated in the registry counts once.
  std::set<std::int64_t> members;
  for (const auto& r : registry) members.insert(r.ClusterId);
  if (members.size() < 3) return true;
  std::size_t up = 0;
  for (const auto& s : online) up += members.count(s.ClusterId);
  // Doubling avoids rounding: of 4 members, 2 up gives 4 > 4, false; 3 up gives 6 > 4, true.
  return up * 2 > members.size();
}

std::string chainDigest(std::string_view previous, std::int64_t id, std::string_view method,
                        std::string_view storedArg) {
  // Newlines separate the parts: none of them can hold one except the
  // argument, which comes last.
  std::string input;
  // 24 covers an id of at most 20 characters plus three newlines.
  input.reserve(previous.size() + method.size() + storedArg.size() + 24);
  input.append(previous).append("\n").append(std::to_string(id)).append("\n").append(method).append("\n");
  input.append(storedArg);
  return codec::hexEncode(codec::sha256(input));
}

}  // namespace veyra::cluster
