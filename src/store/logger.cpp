/*
 * Formats each message with its category's pattern and appends the line to one log file shared by
 * the categories, or to stderr while no file is open. CategoryLogger::write first builds the whole
 * line under the formatter's lock, then hands it to SharedFile, which writes it under a lock of
 * its own. The two locks are not held together, so a slow write does not block formatting.
 */
#include "store/logger.hpp"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>

namespace veyra::logs {
namespace {

// The position is the category number that manage() to bus() pass at the end, so a pattern moved
// here puts its tag on another category's lines.
constexpr std::array<const char*, 7> kPatterns = {
    "[管理]%Y/%m/%d %H:%M:%S %v", "[集群]%Y/%m/%d %H:%M:%S.%f %v", "[WG]%Y/%m/%d %H:%M:%S %v",
    "[敲门]%Y/%m/%d %H:%M:%S %v", "[RPC]%Y/%m/%d %H:%M:%S %v",     "[FW]%Y/%m/%d %H:%M:%S %v",
    "[BUS]%Y/%m/%d %H:%M:%S %v",
};

// The one file every category writes to; stderr while none is open.
class SharedFile {
 public:
  // The lock spans the whole loop: a line that takes several partial writes is not mixed with
  // another thread's, and the descriptor cannot be closed midway.
  void writeLine(std::string_view line) {
    std::lock_guard lock(mu_);
    int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop the caller
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The new file is opened before the old one is closed, so a failure leaves logging where it was.
  util::Status open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return util::fail(util::systemError("open " + path, errno));
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return {};
  }

  void close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_ = -1;
};

SharedFile& sharedFile() {
  static SharedFile file;
  return file;
}

// A category's formatter; formatting is not thread-safe, so each has a lock.
class Formatter {
 public:
  explicit Formatter(const char* pattern)
      : formatter_(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                               "\n")) {}

  std::string format(std::string_view message) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info,
                                 spdlog::string_view_t(message.data(), message.size()));
    spdlog::memory_buf_t buf;
    std::lock_guard lock(mu_);
    formatter_->format(msg, buf);
    return std::string(buf.data(), buf.size());
  }

 private:
  std::mutex mu_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

Formatter& formatterFor(int category) {
  static std::array<Formatter, 7> formatters = {
      Formatter(kPatterns[0]), Formatter(kPatterns[1]), Formatter(kPatterns[2]), Formatter(kPatterns[3]),
      Formatter(kPatterns[4]), Formatter(kPatterns[5]), Formatter(kPatterns[6])};
  // The index is not checked; category must be 0 to 6.
  return formatters[static_cast<std::size_t>(category)];
}

}  // namespace

void CategoryLogger::write(std::string_view message) const {
  // The formatter ends the line itself, so one newline is dropped here: "a\n" gives one line,
  // while "a\n\n" still leaves a blank one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  sharedFile().writeLine(formatterFor(category_).format(message));
}

const CategoryLogger& manage() { static const CategoryLogger l(0); return l; }
const CategoryLogger& cluster() { static const CategoryLogger l(1); return l; }
const CategoryLogger& wg() { static const CategoryLogger l(2); return l; }
const CategoryLogger& knock() { static const CategoryLogger l(3); return l; }
const CategoryLogger& rpc() { static const CategoryLogger l(4); return l; }
const CategoryLogger& fw() { static const CategoryLogger l(5); return l; }
const CategoryLogger& bus() { static const CategoryLogger l(6); return l; }

util::Status openLogFile(const std::string& path) { return sharedFile().open(path); }
void closeLogFile() { sharedFile().close(); }

}  // namespace veyra::logs
