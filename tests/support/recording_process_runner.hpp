// Test fake of util::ProcessRunner: records every argv and answers from a
// queue of scripted results; with the queue empty it answers exit 0 with
// no output. Thread-safe, like the runner it stands in for.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace veyra::util {

class RecordingProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> run(const std::vector<std::string>& argv, const ProcessOptions& = {}) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    if (replies_.empty()) return ProcessResult{};
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  void script(ProcessResult result) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(result));
  }

  void scriptFailure(Error error) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::unexpected(std::move(error)));
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::deque<Result<ProcessResult>> replies_;
};

}  // namespace veyra::util
