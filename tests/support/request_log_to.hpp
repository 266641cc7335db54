// A test's hold on the web request log: while it lives, the log's lines go
// to `sink` only, as their text without the time; afterwards to where they
// went before.
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <utility>
#include <vector>

#include "web/request_log.hpp"

namespace veyra::testing {

class RequestLogTo {
 public:
  explicit RequestLogTo(spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::null_sink_mt>())
      : saved_(web::requestLogSinks().sinks()) {
    sink->set_pattern("%v");
    web::requestLogSinks().set_sinks({std::move(sink)});
  }
  ~RequestLogTo() { web::requestLogSinks().set_sinks(std::move(saved_)); }
  RequestLogTo(const RequestLogTo&) = delete;
  RequestLogTo& operator=(const RequestLogTo&) = delete;

 private:
  std::vector<spdlog::sink_ptr> saved_;
};

}  // namespace veyra::testing
