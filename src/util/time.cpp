/*
 * Converts between whole-second time stamps and local date-and-time text through the C library's
 * time zone rules. fromText checks the layout, reads the fields with digits, checks their ranges
 * and hands them to mktime; toText goes the other way with localtime_r. Both depend on the
 * process's time zone, so the same text can mean another instant under another zone.
 */
#include "util/time.hpp"

#include <cstdio>
#include <ctime>

namespace veyra::util {

Timestamp Timestamp::now() {
  // floor rounds towards the past for times before 1970 too, where a plain duration cast would
  // round towards zero.
  return Timestamp(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string Timestamp::toText() const {
  std::time_t t = static_cast<std::time_t>(unixSeconds());
  std::tm local{};
  // A year that does not fit in std::tm makes the conversion fail, and the result is then empty
  // text.
  if (localtime_r(&t, &local) == nullptr) return {};
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

namespace {

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > s.size()) return false;
  int v = 0;
  for (std::size_t k = pos; k < pos + width; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Timestamp> Timestamp::fromText(std::string_view s) {
  // 0123456789012345678
  // YYYY-MM-DD HH:MM:SS
  int year, month, day, hour, minute, second;
  // The length test must stay first, since it is what allows indexing up to position 16.
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (s.size() > 19) {
    // A length of 20 means the point is the last character, with no digit after it.
    if (s[19] != '.' || s.size() == 20) return std::nullopt;
    for (std::size_t k = 20; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
  }
  // digits never yields a negative number, so only month and day need a lower bound.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // let the time zone rules decide
  std::time_t t = std::mktime(&local);
  // -1 is mktime's failure value but also the real instant one second before the start of 1970 in
  // UTC, which local clocks show in 1969 or 1970; in those years it is taken as a time.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 || year == 1970)) return std::nullopt;
  // mktime normalises impossible dates (Feb 31); refuse them instead.
  if (local.tm_mday != day || local.tm_mon != month - 1) return std::nullopt;
  return fromUnix(static_cast<std::int64_t>(t));
}

}  // namespace veyra::util
