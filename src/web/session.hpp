// The proxy server's memory sessions: a cookie "veyra-session" names a
// session that lives 60 seconds after its last use. The clock is a
// parameter so expiry can be tested at exact boundaries.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/router.hpp"

namespace veyra::web {

inline constexpr std::string_view kSessionCookie = "veyra-session";
inline constexpr std::chrono::seconds kSessionLifetime{60};

// One caller's values. Safe for concurrent requests of the same caller.
struct Session {
  explicit Session(std::string sessionId) : id(std::move(sessionId)) {}
  const std::string id;

  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, std::string value);
  void erase(const std::string& key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Every caller on the tunnel may open sessions without logging in; past
  // this many live ones the least recently used is dropped, so a loop of
  // cookie-less requests cannot grow memory without bound.
  static constexpr std::size_t kMaxSessions = 10000;

  explicit SessionStore(Clock clock = {}, std::chrono::steady_clock::duration lifetime = kSessionLifetime);

  // The live session named `id`, refreshed; otherwise a new session with a
  // fresh id. `created` tells which. Thread-safe.
  std::shared_ptr<Session> open(std::string_view id, bool* created = nullptr);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point lastUse;
  };
  void sweepLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::chrono::steady_clock::duration lifetime_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The value of cookie `name` in a Cookie header, "" when absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// Attaches the caller's session to Exchange::session and sets the cookie
// when the session is new.
Middleware sessions(std::shared_ptr<SessionStore> store);

}  // namespace veyra::web
