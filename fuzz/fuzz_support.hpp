// What every fuzz target shares: the input as text, and a check that ends
// the run the way a crash does, so libFuzzer keeps the input that broke an
// invariant beside the ones that crashed a sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veyra::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Reads `input` into a fresh T; when that works, what `write` makes of the
// value must read back and write the very same bytes again.
template <class T, class Read, class Write>
void requireStableRoundTrip(std::string_view input, Read read, Write write) {
  T value{};
  if (!read(input, value)) return;
  std::string once = write(value);
  T again{};
  require(read(once, again).has_value(), "the written form reads back");
  require(write(again) == once, "the written form is stable under re-reading");
}

// Splits `input` at the first `sep`; the rest is empty when there is none.
inline std::string_view takeUntil(std::string_view& input, char sep) {
  auto at = input.find(sep);
  std::string_view head = input.substr(0, at);
  input = at == std::string_view::npos ? std::string_view() : input.substr(at + 1);
  return head;
}

}  // namespace veyra::fuzz
