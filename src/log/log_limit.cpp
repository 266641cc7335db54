/*
 * Lets log lines through at the token bucket's pace and carries the count of dropped ones into the
 * next line that passes.
 */
#include "log/log_limit.hpp"

namespace veyra::logs {

std::optional<std::uint64_t> LineLimit::admit() {
  if (!bucket_.allow()) {
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Reading and clearing are one atomic step, so no counted drop is reported twice.
  return suppressed_.exchange(0, std::memory_order_relaxed);
}

void LineLimit::write(const CategoryLogger& log, std::string_view line) {
  auto suppressed = admit();
  if (!suppressed) return;
  log.write(withSuppressed(std::string(line), *suppressed));
}

std::string LineLimit::withSuppressed(std::string line, std::uint64_t suppressed) {
  if (suppressed > 0) line += fmt::format(" (suppressed {} similar lines)", suppressed);
  return line;
}

}  // namespace veyra::logs
