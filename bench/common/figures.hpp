// What the benchmark programs share to turn timings into printed figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace veyra::bench {

template <class Rep, class Period>
double ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The nearest-rank percentile `p` (0-100) of `v`; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::max(1.0, p * static_cast<double>(v.size()) / 100.0 + 0.999999));
  return v[std::min(v.size(), rank) - 1];
}

// The times of `rounds` calls of `once`, in milliseconds.
template <class Once>
std::vector<double> timeRounds(int rounds, Once&& once) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int k = 0; k < rounds; ++k) {
    auto t = std::chrono::steady_clock::now();
    once();
    times.push_back(ms(std::chrono::steady_clock::now() - t));
  }
  return times;
}

// A 32-character id of the generated shape: `kind` and n zero-padded.
inline std::string id32(char kind, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%031d", kind, n);
  return buf;
}

}  // namespace veyra::bench
