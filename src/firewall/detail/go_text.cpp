/*
 * Renders strings and string lists for log lines. Both list forms share one bracketing loop and
 * differ only in the function that renders an item: one escapes it, the other copies it unchanged.
 */
#include "firewall/detail/go_text.hpp"

#include <fmt/format.h>

namespace veyra::firewall::detail {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, don't turn negative and get
  // escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
template <class Render>
std::string bracketed(const std::vector<std::string>& items, Render render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // No space before the first item, so an empty list gives "[]".
    if (i) out += ' ';
    out += render(items[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string quotedList(const std::vector<std::string>& items) {
  return bracketed(items, [](const std::string& s) { return quoted(s); });
}

std::string plainList(const std::vector<std::string>& items) {
  return bracketed(items, [](const std::string& s) { return s; });
}

}  // namespace veyra::firewall::detail
