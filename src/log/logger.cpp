#include "log/logger.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace veyra::logs {
namespace {

constexpr std::array<const char*, 7> kPatterns = {
    "[管理]%Y/%m/%d %H:%M:%S %v", "[集群]%Y/%m/%d %H:%M:%S.%f %v", "[WG]%Y/%m/%d %H:%M:%S %v",
    "[敲门]%Y/%m/%d %H:%M:%S %v", "[RPC]%Y/%m/%d %H:%M:%S %v",     "[FW]%Y/%m/%d %H:%M:%S %v",
    "[BUS]%Y/%m/%d %H:%M:%S %v",
};

// A sink of the shared destination receives finished lines and adds only
// the newline.
spdlog::sink_ptr asLineSink(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  return sink;
}

spdlog::sink_ptr standardError() { return asLineSink(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

// The one place every category writes to: standard error while no file is
// open, the log file after. Its lock keeps the lines of all categories whole.
// Each category's sink holds it too, so it lives as long as they do.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& destination() {
  static const auto sinks = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    d->add_sink(standardError());
    return d;
  }();
  return sinks;
}

// A category's prefix and time stamp in front of the shared destination:
// the pattern belongs to this sink, the bytes to the destination's.
class CategorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CategorySink(const char* pattern) : destination_(destination()) {
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "");
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    destination_->log(spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level,
                                               spdlog::string_view_t(line.data(), line.size())));
  }
  void flush_() override { destination_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::dist_sink_mt> destination_;
};

std::unique_ptr<spdlog::logger> categoryLogger(const char* pattern) {
  auto logger = std::make_unique<spdlog::logger>("", std::make_shared<CategorySink>(pattern));
  logger->set_level(spdlog::level::info);
  // Every line reaches the file before the call returns, so a crash loses
  // none and another process reading the log sees it at once.
  logger->flush_on(spdlog::level::info);
  // A full disk or a removed file must not stop the caller, and there is
  // nowhere better to report it: the line is dropped.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

spdlog::logger& loggerFor(int category) {
  static const std::array<std::unique_ptr<spdlog::logger>, 7> loggers = {
      categoryLogger(kPatterns[0]), categoryLogger(kPatterns[1]), categoryLogger(kPatterns[2]),
      categoryLogger(kPatterns[3]), categoryLogger(kPatterns[4]), categoryLogger(kPatterns[5]),
      categoryLogger(kPatterns[6])};
  return *loggers[static_cast<std::size_t>(category)];
}

}  // namespace

void CategoryLogger::write(std::string_view message) const {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  loggerFor(category_).log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
}

const CategoryLogger& manage() { static const CategoryLogger l(0); return l; }
const CategoryLogger& cluster() { static const CategoryLogger l(1); return l; }
const CategoryLogger& wg() { static const CategoryLogger l(2); return l; }
const CategoryLogger& knock() { static const CategoryLogger l(3); return l; }
const CategoryLogger& rpc() { static const CategoryLogger l(4); return l; }
const CategoryLogger& fw() { static const CategoryLogger l(5); return l; }
const CategoryLogger& bus() { static const CategoryLogger l(6); return l; }

util::Status openLogFile(const std::string& path) {
  // Created here rather than by the sink so that a new file gets mode 0640
  // (the sink would leave it to the umask) and a failure its system reason.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return util::fail(util::systemError("open " + path, errno));
  ::close(fd);
  spdlog::file_event_handlers events;
  // The programs the daemon starts must not inherit the log file.
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
  };
  try {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, events);
    destination()->set_sinks({asLineSink(std::move(file))});
  } catch (const std::exception& e) {
    return util::fail("open " + path + ": " + e.what());
  }
  return {};
}

void closeLogFile() { destination()->set_sinks({standardError()}); }

}  // namespace veyra::logs
