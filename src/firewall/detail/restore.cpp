/*
 * Hands a program a whole script through a temporary file and makes sense of the error it gives
 * back. runScript writes the text to a ScriptFile, appends its path to the arguments and runs the
 * program; ipsetRestore does this for ipset restore. isScriptWord and createLine serve the
 * building of such a script, and restoreError splits failure output into a line number and a
 * message.
 */
#include "firewall/detail/restore.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "firewall/ipset.hpp"
#include "log/logger.hpp"

namespace veyra::firewall::detail {
namespace {

constexpr std::string_view kErrorInLine = "Error in line ";

// A script in a private temporary file for the program's file argument,
// removed when it goes out of scope.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) {
    // mkstemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    auto pattern = (std::filesystem::temp_directory_path() / "veyra-rules-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      error_ = std::string("script file: ") + std::strerror(errno);
      return;
    }
    // Set only once the file exists: after a failed mkstemp the destructor has nothing to unlink,
    // while a partly written file is still removed.
    path_ = pattern;
    std::size_t written = 0;
    while (written < text.size()) {
      auto n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("script file: ") + std::strerror(errno);
        break;
      }
      // write may take fewer bytes than asked, so the loop goes on from the new offset.
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~ScriptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would unlink the same path a second time, or while the other object still needs it.
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace

bool isScriptWord(std::string_view word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

std::string createLine(const std::string& name, const char* type) {
  // The name must not be empty and the type must be a supported one, since createArgs yields no
  // words otherwise. For "whiteIP" and "hash:ip" the line is "create whiteIP hash:ip timeout 0
  // -exist".
  auto args = ipset::describe(name, type).createArgs();
  std::string line;
  for (const auto& a : *args) line += (line.empty() ? "" : " ") + a;
  return line + " -exist\n";
}

util::Result<std::string> runScript(util::ProcessRunner& runner, std::vector<std::string> argv,
                                    const std::string& text) {
  // Lives until the function returns, so the program has ended before its script is removed.
  ScriptFile file(text);
  if (!file.error().empty()) return util::fail(file.error());
  argv.push_back(file.path());
  logs::fw().printf("[DEBUG] Running {} with {} lines", argv.front(),
                    static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  auto out = util::runChecked(runner, argv);
  if (!out) logs::fw().printf("[ERROR] {} failed: {}", argv.front(), out.error().message());
  return out;
}

util::Result<std::string> ipsetRestore(util::ProcessRunner& runner, const std::string& text) {
  return runScript(runner, {"ipset", "restore", "-file"}, text);
}

RestoreError restoreError(const std::string& output) {
  RestoreError e{0, output};
  auto at = output.find(kErrorInLine);
  if (at == std::string::npos) return e;
  auto digits = at + kErrorInLine.size();
  std::size_t line = 0;
  auto [end, ec] = std::from_chars(output.data() + digits, output.data() + output.size(), line);
  if (ec != std::errc() || end == output.data() + digits) return e;
  std::size_t rest = static_cast<std::size_t>(end - output.data());
  if (output.compare(rest, 2, ": ") == 0) rest += 2;
  e.line = line;
  e.message = output.substr(0, at) + output.substr(rest);
  return e;
}

}  // namespace veyra::firewall::detail
