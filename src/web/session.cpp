/*
 * Keeps per-caller values in memory and ties them to requests through a cookie. The middleware
 * reads the id from the Cookie header, the store finds or creates the session under its own mutex,
 * and the session's values are then guarded by a separate mutex in each session. A session dropped
 * from the store lives on while a request still holds its shared pointer.
 */
#include "web/session.hpp"

#include "util/ids.hpp"

namespace veyra::web {

std::optional<std::string> Session::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Session::set(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  values_[key] = std::move(value);
}

void Session::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  values_.erase(key);
}

SessionStore::SessionStore(Clock clock, std::chrono::steady_clock::duration lifetime)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      lifetime_(lifetime) {}

// The caller holds mu_. An entry idle for exactly the lifetime goes: with 60 seconds, 59.9 stays
// and 60.0 is dropped.
void SessionStore::sweepLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastUse >= lifetime_; });
}

std::shared_ptr<Session> SessionStore::open(std::string_view id, bool* created) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  sweepLocked(now);
  if (!id.empty()) {
    // An unknown or expired id is not adopted; the caller gets a fresh one below.
    auto it = entries_.find(std::string(id));
    if (it != entries_.end()) {
      it->second.lastUse = now;
      if (created) *created = false;
      return it->second.session;
    }
  }
  if (entries_.size() >= kMaxSessions) {
    auto oldest = entries_.begin();
    // Runs after the sweep, so this linear scan happens only when the table is full of live
    // sessions.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    entries_.erase(oldest);
  }
  auto session = std::make_shared<Session>(util::newId());
  entries_[session->id] = Entry{session, now};
  if (created) *created = true;
  return session;
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2", whose leading space is stripped
    // next.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

Middleware sessions(std::shared_ptr<SessionStore> store) {
  return [store = std::move(store)](Exchange& x, const Next& next) {
    bool created = false;
    x.session = store->open(cookieValue(x.request.header("Cookie"), kSessionCookie), &created);
    if (created) {
      x.reply.headers["Set-Cookie"] = std::string(kSessionCookie) + "=" + x.session->id + "; Path=/; HttpOnly";
    }
    next();
  };
}

}  // namespace veyra::web
