// Paths and file errors, written the one way the system writes them.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::util {

// `dir` joined with `name` by one "/"; `name` alone when `dir` is empty.
std::string joinPath(std::string_view dir, std::string_view name);

// The errno text as the rest of the system writes it: the system's message
// with its first letter in lower case ("no such file or directory").
std::string errnoText(int errnum);

// "<op> <path>: <reason>" (errnoText), `errnum` as the code: how every file
// error of the system reads.
Error fileError(std::string_view op, const std::string& path, int errnum);

}  // namespace veyra::util
