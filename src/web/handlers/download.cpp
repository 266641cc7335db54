/*
 * Answers a download from bytes already in memory, either whole or as a single byte range.
 * replyFileContent sets the common headers, lets parseRange classify the Range header, and replies
 * 200, 206 or 416 accordingly. httpDate supplies the Last-Modified text.
 */
#include "web/handlers/download.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>

namespace veyra::web::handlers {
namespace {

struct ByteRange {
  std::size_t first = 0, last = 0;  // inclusive
};

// Accepts decimal digits only, over the full text: empty input, "12a", a sign or an overflowing
// value gives nullopt.
std::optional<std::size_t> number(std::string_view text) {
  std::size_t n = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "whole" also covers a missing, malformed or multi-part range: the header is then ignored and the
// full file is sent.
enum class RangeKind { whole, one, unsatisfiable };

// One range of "bytes=..." against a file of `size` bytes.
RangeKind parseRange(std::string_view header, std::size_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeKind::whole;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return RangeKind::whole;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  auto from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = number(to);
    if (!n) return RangeKind::whole;
    if (*n == 0) return RangeKind::unsatisfiable;
    // For a 1000-byte file, "bytes=-200" gives 800 to 999; asking for 5000 starts at 0.
    out.first = *n >= size ? 0 : size - *n;
    out.last = size - 1;
    return RangeKind::one;
  }
  auto first = number(from);
  if (!first) return RangeKind::whole;
  if (*first >= size) return RangeKind::unsatisfiable;
  out.first = *first;
  out.last = size - 1;
  if (!to.empty()) {
    auto last = number(to);
    // A reversed range such as "500-400" counts as malformed, not as unsatisfiable.
    if (!last || *last < *first) return RangeKind::whole;
    // An end past the file is cut back: "900-5000" of 1000 bytes becomes 900 to 999.
    if (*last < out.last) out.last = *last;
  }
  return RangeKind::one;
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  // The names are spelled out because strftime would take them from the current locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void replyFileContent(Exchange& x, std::string bytes, std::chrono::system_clock::time_point modified) {
  x.reply.headers["Last-Modified"] = httpDate(modified);
  x.reply.headers["Accept-Ranges"] = "bytes";
  std::string size = std::to_string(bytes.size());
  ByteRange range;
  switch (parseRange(x.request.header("Range"), bytes.size(), range)) {
    case RangeKind::whole:
      x.reply.status = 200;
      x.reply.body = std::move(bytes);
      return;
    case RangeKind::unsatisfiable:
      x.reply.status = 416;
      x.reply.headers["Content-Range"] = "bytes */" + size;
      x.reply.headers["Content-Type"] = "text/plain; charset=utf-8";
      // The body is now an error text, so a file name set earlier by the caller must not apply to
      // it.
      x.reply.headers.erase("Content-Disposition");
      x.reply.body = "invalid range: failed to overlap";
      return;
    case RangeKind::one:
      x.reply.status = 206;
      x.reply.headers["Content-Range"] =
          "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + size;
      // Both ends are inclusive, hence the + 1: 900 to 999 is 100 bytes.
      x.reply.body = bytes.substr(range.first, range.last - range.first + 1);
      return;
  }
}

}  // namespace veyra::web::handlers
