// Rate-limited log lines for paths that outside traffic drives (one line
// per datagram or per connection): a flood costs a bounded number of lines,
// and the first line let through after a quiet spell says how many were
// left out, so the log still tells how much happened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "util/token_bucket.hpp"

namespace veyra::logs {

// One line per second after a burst of 20: enough to read what a single
// misbehaving peer did, while a flood of thousands per second writes a few
// dozen lines instead of megabytes.
inline constexpr std::chrono::nanoseconds kFloodLineEvery = std::chrono::seconds(1);
inline constexpr std::int64_t kFloodLineBurst = 20;

class LineLimit {
 public:
  explicit LineLimit(std::chrono::nanoseconds every = kFloodLineEvery, std::int64_t burst = kFloodLineBurst,
                     util::TokenBucket::Now now = std::chrono::steady_clock::now)
      : bucket_(every, burst, std::move(now)) {}

  // Whether a line may be written now: the number of lines left out since
  // the last one that went out, or nothing when this one is left out too
  // (and counted). Callers that build their line only after asking keep a
  // flood from costing the formatting as well. Thread-safe.
  std::optional<std::uint64_t> admit();

  // Writes `line` to `log` when admitted, followed by
  // " (suppressed N similar lines)" when N lines were left out before it.
  void write(const CategoryLogger& log, std::string_view line);

  template <class... Args>
  void printf(const CategoryLogger& log, fmt::format_string<Args...> format, Args&&... args) {
    auto suppressed = admit();
    if (!suppressed) return;
    log.write(withSuppressed(fmt::format(format, std::forward<Args>(args)...), *suppressed));
  }

  // `line` with the suppressed-lines note appended when `suppressed` > 0.
  static std::string withSuppressed(std::string line, std::uint64_t suppressed);

 private:
  util::TokenBucket bucket_;
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace veyra::logs
