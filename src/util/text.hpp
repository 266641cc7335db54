// Text forms of values in log lines and error texts, written the way the
// rest of the system's logs show them: a list as "[a b c]", a quoted text
// as "a\"b", a quoted list as ["a" "b"].
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veyra::util {

std::string quoted(std::string_view text);

// `s` without leading and trailing white space (" \t\n\r\v\f").
std::string_view trim(std::string_view s);

// `s` with ASCII letters in lower case (header names, schemes, methods).
std::string lowered(std::string_view s);

// Lower-case hexadecimal of `bytes`, two digits a byte. For values that are
// not secret (ids, masks); keys go through codec::hexEncode, which takes
// the same time whatever the bytes.
std::string lowerHex(std::string_view bytes);

// "[a b c]": each item as `render` gives it, joined by single spaces.
template <class T, class Render>
std::string bracketList(const std::vector<T>& items, Render render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += render(items[i]);
  }
  out += ']';
  return out;
}

std::string bracketList(const std::vector<std::string>& items);
std::string quotedList(const std::vector<std::string>& items);

}  // namespace veyra::util
