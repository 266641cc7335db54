/*
 * Turns strings and lists into the forms used in messages, with byte-wise helpers for trimming,
 * lowering and hexadecimal. The list functions here only choose how an item is rendered, and the
 * template bracketList in the header joins the results. No state is shared; trim returns a view
 * into its argument, which must outlive the result.
 */
#include "util/text.hpp"

#include <cctype>
#include <cstdio>

namespace veyra::util {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 sequences, are copied
  // unchanged; as negative chars they would pass the c < 0x20 test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  // Both positions are inclusive, hence the + 1: for " ab " b is 1 and e is 2, so two characters
  // stay.
  return s.substr(b, e - b + 1);
}

std::string bracketList(const std::vector<std::string>& items) {
  return bracketList(items, [](const std::string& s) -> const std::string& { return s; });
}

std::string quotedList(const std::vector<std::string>& items) {
  // Qualified: wherever <iomanip> is in sight, lookup by argument would
  // find std::quoted for a std::string.
  return bracketList(items, [](const std::string& s) { return util::quoted(s); });
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half goes first: 0x3f gives '3', then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace veyra::util
