// Divergence of configuration logs: two servers that hold an entry under
// the same number with different chained digests applied different
// operations there (a two-server registry split by a partition, a write
// made outside the cluster), and will not converge by catch-up, which
// copies rows by number only. The watch compares this server's log with
// what every online server announces, logs each divergence when it starts
// and when it ends, and lists the current ones for /cluster/status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/status.hpp"
#include "util/error.hpp"

namespace veyra::cluster {

// One online server whose log disagrees with this server's.
struct Divergence {
  std::int64_t ClusterId = 0;
  std::string ClusterIP;
  std::int64_t Number = 0;  // an entry both hold with different digests
  bool operator==(const Divergence&) const = default;
};

class DivergenceWatch {
 public:
  // The digest of this server's entry `number`; "" when that entry has
  // none (written before entries carried digests) or does not exist.
  using DigestAtFn = std::function<util::Result<std::string>(std::int64_t number)>;

  // One comparison of this server's log (its last number and digest) with
  // `others` (online servers; this server is skipped when listed). A
  // server is compared at the number it announces when that is not beyond
  // this log; a server ahead, one without a digest, or an entry whose
  // digest cannot be read tells nothing and leaves its state as it was.
  // Servers no longer online are forgotten. Thread-safe.
  void observe(std::int64_t localId, std::int64_t localNum, const std::string& localDigest,
               const std::vector<ServerStatus>& others, const DigestAtFn& digestAt);

  // The current divergences, by cluster id. Thread-safe.
  std::vector<Divergence> list() const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, Divergence> diverged_;
};

}  // namespace veyra::cluster
