// Scripts for ipset restore: the firewall changes a set's whole content in
// one program run and one swap, so a packet never meets a half-filled set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::firewall::detail {

// True when `word` can stand as one word of a script line: a space or a
// control character would split an entry or start a command of its own.
bool isScriptWord(std::string_view word);

// "create <name> <type> ... -exist\n" for a set of `type` with every option
// at its default.
std::string createLine(const std::string& name, const char* type);

// Runs `argv` with the path of a private temporary file holding `text`
// appended, and removes the file afterwards; the error is the program's
// output.
util::Result<std::string> runScript(util::ProcessRunner& runner, std::vector<std::string> argv,
                                    const std::string& text);

// ipset restore -file <script of `text`>.
util::Result<std::string> ipsetRestore(util::ProcessRunner& runner, const std::string& text);

// "ipset v7.17: Error in line 9: Kernel error received: ..." -> 9 and the
// text without the line reference, as the single command would have said.
struct RestoreError {
  std::size_t line = 0;  // 0: no line named
  std::string message;
};
RestoreError restoreError(const std::string& output);

}  // namespace veyra::firewall::detail
