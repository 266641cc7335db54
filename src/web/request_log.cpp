#include "web/request_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

#include "web/middleware.hpp"

namespace veyra::web {
namespace {

// Not in spdlog's registry: nothing looks it up by name.
struct RequestLogger {
  RequestLogger() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()), logger("request", sinks) {
    auto standardError = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    standardError->set_pattern("%Y/%m/%d %H:%M:%S %v");
    sinks->add_sink(std::move(standardError));
  }
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  spdlog::logger logger;
};

RequestLogger& requestLogger() {
  static RequestLogger r;
  return r;
}

}  // namespace

void requestLog(std::string_view text) {
  // As plain text: request targets may hold braces.
  requestLogger().logger.log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

spdlog::sinks::dist_sink_mt& requestLogSinks() { return *requestLogger().sinks; }

}  // namespace veyra::web
