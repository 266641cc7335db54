// What the cluster's exception barriers log about an exception that escaped
// a handler: its text cut short and stripped to printable ASCII, so that a
// message quoting the offending input cannot carry those bytes (or a flood
// of them) into the log.
#pragma once

#include <exception>
#include <string>

namespace veyra::cluster::detail {

// An exception's text is a diagnosis, not a dump.
inline constexpr std::size_t kExceptionTextMax = 160;

// The current exception (call from a catch block) as one safe line.
inline std::string currentExceptionText() {
  std::string raw;
  try {
    throw;
  } catch (const std::exception& e) {
    raw = e.what();
  } catch (...) {
    raw = "unknown exception";
  }
  std::string out;
  for (char c : raw) {
    if (out.size() >= kExceptionTextMax) {
      out += "...";
      break;
    }
    auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

}  // namespace veyra::cluster::detail
