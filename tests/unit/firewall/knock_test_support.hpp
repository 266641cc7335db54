// Shared by the knock tests: a log file per test read back as messages of
// the knock category, a clock the test moves by hand, and datagram builders.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firewall/knock_packet.hpp"
#include "firewall/nonce_table.hpp"
#include "log/logger.hpp"

namespace veyra::firewall::testing {

inline constexpr char kCode[] = "vyk01";

// Captures the shared log file for the life of the object.
class KnockLog {
 public:
  KnockLog() {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("veyra-knock-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "veyra.log").string();
    ok_ = logs::openLogFile(path_).has_value();
  }
  ~KnockLog() {
    logs::closeLogFile();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }

  // Messages of "[敲门]" lines, without prefix, date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    const std::string prefix = "[敲门]";
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(prefix)) continue;
      auto dateEnd = line.find(' ', prefix.size());
      auto timeEnd = dateEnd == std::string::npos ? dateEnd : line.find(' ', dateEnd + 1);
      out.push_back(timeEnd == std::string::npos ? "" : line.substr(timeEnd + 1));
    }
    return out;
  }
  // Everything written, for checks that a text never appears.
  std::string raw() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  bool ok_ = false;
};

struct FakeClock {
  KnockClock::time_point now{std::chrono::hours(1000)};
};

inline knockMsg message(std::string code, std::string proto, std::int64_t port, std::uint8_t nonceSeed) {
  knockMsg m;
  m.Scode = std::move(code);
  m.Proto = std::move(proto);
  m.Port = port;
  for (std::uint8_t i = 0; i < 16; ++i) m.Nonce.push_back(static_cast<std::uint8_t>(nonceSeed + i));
  return m;
}

// `m` sealed under the key of kCode, as a client that knows the code sends it.
inline std::string sealed(const knockMsg& m, std::string_view code = kCode) {
  auto d = sealKnock(knockKey(code), m);
  return d ? *d : std::string();
}

}  // namespace veyra::firewall::testing
