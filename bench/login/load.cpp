/*
 * Starts one thread per worker, each calling the attempt back to back until the measured period
 * ends and noting outcomes in its own tally. Once the threads have joined, the calling thread
 * merges the tallies and sorts the latencies. The rate and the percentiles come from that merged
 * list, so failures count only as errors.
 */
#include "load.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace veyra::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct WorkerTally {
  std::vector<double> latenciesMs;
  std::size_t errors = 0;
  std::string firstError;
  Clock::time_point firstErrorAt = Clock::time_point::max();
};

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Cut down to a zero-based index: 200 values at p 99 give 198, the second largest. The clamp
  // keeps p 100 inside the vector.
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

}  // namespace

LoadFigures runLoad(const LoadPlan& plan, const Attempt& attempt) {
  const auto start = Clock::now();
  const auto measureFrom = start + plan.warmUp;
  const auto measureUntil = measureFrom + plan.measured;

  // Each worker owns its tally, so the hot loop shares nothing.
  std::vector<WorkerTally> tallies(plan.workers);
  {
    // Leaving this block joins the threads, so the tallies are complete before the merge reads
    // them.
    std::vector<std::jthread> threads;
    threads.reserve(plan.workers);
    for (std::size_t w = 0; w < plan.workers; ++w) {
      threads.emplace_back([&, w] {
        WorkerTally& tally = tallies[w];
        for (auto sent = Clock::now(); sent < measureUntil; sent = Clock::now()) {
          auto result = attempt(w);
          auto answered = Clock::now();
          // With a 1000 ms warm-up, a request sent at 990 ms and answered at 1010 ms is dropped,
          // failed or not.
          if (sent < measureFrom || answered > measureUntil) continue;
          if (result) {
            tally.latenciesMs.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
          } else if (tally.errors++ == 0) {
            tally.firstError = result.error().message();
            tally.firstErrorAt = answered;
          }
        }
      });
    }
  }

  LoadFigures out;
  std::vector<double> all;
  Clock::time_point firstErrorAt = Clock::time_point::max();
  for (auto& t : tallies) {
    all.insert(all.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    out.errors += t.errors;
    // Keeps the earliest failure across workers, not the lowest worker's.
    if (t.errors > 0 && t.firstErrorAt < firstErrorAt) {
      firstErrorAt = t.firstErrorAt;
      out.firstError = t.firstError;
    }
  }
  std::sort(all.begin(), all.end());
  out.requests = all.size();
  out.perSecond = static_cast<double>(all.size()) / std::chrono::duration<double>(plan.measured).count();
  out.p50ms = percentile(all, 50);
  out.p99ms = percentile(all, 99);
  return out;
}

}  // namespace veyra::bench
