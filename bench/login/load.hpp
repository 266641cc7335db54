// A closed-loop load for the login benchmark: a fixed number of workers,
// each starting its next request the moment the previous one is answered,
// first for a warm-up whose requests are not counted, then for a measured
// period. Only requests that both start and finish inside the measured
// period count, so the figures describe a server under steady load.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace veyra::bench {

struct LoadFigures {
  std::size_t requests = 0;  // answered as expected, inside the measured period
  std::size_t errors = 0;    // answered otherwise or not at all
  double perSecond = 0;      // requests / measured seconds
  double p50ms = 0;
  double p99ms = 0;
  std::string firstError;    // the first failure's text, "" when none
};

// One request of worker `worker` (0 .. workers-1); fails when the reply is
// not the one expected. Called concurrently from every worker thread.
using Attempt = std::function<util::Status(std::size_t worker)>;

struct LoadPlan {
  std::size_t workers = 16;
  std::chrono::milliseconds warmUp{1000};
  std::chrono::milliseconds measured{10000};
};

// Runs the plan; blocks for warm-up plus measured time plus the longest
// request still in flight at the end.
LoadFigures runLoad(const LoadPlan& plan, const Attempt& attempt);

}  // namespace veyra::bench
