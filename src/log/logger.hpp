// The seven category loggers. They share one log file; each line is the
// category prefix, the local date and time ("2026/12/15 07:38:48", with
// microseconds for the cluster category) and the message. Each category is a
// formatting sink in front of one shared spdlog sink that writes lines whole
// and flushes each, so any thread may log. Passwords, private keys and
// security codes must never be passed here.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veyra::logs {

class CategoryLogger {
 public:
  explicit CategoryLogger(int category) : category_(category) {}

  // One line; a trailing newline in the message is not doubled.
  void write(std::string_view message) const;

  // The parts joined by single spaces.
  template <class... Parts>
  void println(const Parts&... parts) const {
    std::string line;
    (append(line, parts), ...);
    write(line);
  }

  template <class... Args>
  void printf(fmt::format_string<Args...> format, Args&&... args) const {
    write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  static void appendText(std::string& line, std::string_view text) {
    if (!line.empty()) line += ' ';
    line += text;
  }
  static void append(std::string& line, const util::Error& e) { appendText(line, e.message()); }
  static void append(std::string& line, std::string_view s) { appendText(line, s); }
  static void append(std::string& line, const char* s) { appendText(line, s); }
  static void append(std::string& line, const std::string& s) { appendText(line, s); }
  template <class T>
  static void append(std::string& line, const T& v) {
    appendText(line, fmt::format("{}", v));
  }

  int category_;
};

const CategoryLogger& manage();   // "[管理]" service, web servers, administrator API
const CategoryLogger& cluster();  // "[集群]" heartbeat and RPC, with microseconds
const CategoryLogger& wg();       // "[WG]" secure network
const CategoryLogger& knock();    // "[敲门]" knock server
const CategoryLogger& rpc();      // "[RPC]" replicated operations
const CategoryLogger& fw();       // "[FW]" firewall and packet-filter commands
const CategoryLogger& bus();      // "[BUS]" mode changes requested through the API

// Opens (creating with mode 0640, appending) the shared log file. Until it
// is open, and when opening fails, lines go to standard error instead.
util::Status openLogFile(const std::string& path);
void closeLogFile();

}  // namespace veyra::logs
