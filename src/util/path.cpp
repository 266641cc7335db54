/*
 * Builds path strings and file error messages; joinPath works on the text alone and resolves
 * neither "." nor "..".
 */
#include "util/path.hpp"

#include <cstring>

namespace veyra::util {

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  // A root `dir` already ends in the separator: "/" and "etc" give "/etc", while "a//" and "//b"
  // are trimmed to "a" and "b" and give "a/b".
  if (out != "/") out += '/';
  out.append(name.substr(start));
  return out;
}

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error fileError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + errnoText(errnum), errnum);
}

}  // namespace veyra::util

