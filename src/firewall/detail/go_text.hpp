// Text forms of values in log lines, written the way the rest of the
// system's logs show them: a list as "[a b c]", a quoted text as "a\"b",
// a quoted list as ["a" "b"].
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veyra::firewall::detail {

std::string quoted(std::string_view text);
std::string quotedList(const std::vector<std::string>& items);
std::string plainList(const std::vector<std::string>& items);

}  // namespace veyra::firewall::detail
