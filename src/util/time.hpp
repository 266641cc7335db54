// Wall-clock time stamps with whole seconds, written as local date and time
// "YYYY-MM-DD HH:MM:SS" (the form of the `create_at` and `update_at`
// columns and of the JSON API). Satisfies codec::TextForm.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::util {

class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(std::chrono::sys_seconds t) : time_(t) {}

  // The system clock, truncated to whole seconds.
  static Timestamp now();
  static Timestamp fromUnix(std::int64_t seconds) {
    return Timestamp(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  }

  std::int64_t unixSeconds() const { return time_.time_since_epoch().count(); }
  std::chrono::sys_seconds time() const { return time_; }

  Timestamp operator+(std::chrono::seconds d) const { return Timestamp(time_ + d); }

  // Local date and time, "2026-01-02 15:04:05".
  std::string toText() const;
  // Reads "YYYY-MM-DD HH:MM:SS" as local time; a "T" in place of the space
  // and a fractional part after the seconds (dropped) are accepted too.
  // Anything else, including "", gives nullopt.
  static std::optional<Timestamp> fromText(std::string_view text);

  auto operator<=>(const Timestamp&) const = default;

 private:
  std::chrono::sys_seconds time_{};
};

}  // namespace veyra::util
