// The middleware of the route groups: HandlerResponse (the JSON envelope),
// Cors (browser access from trusted origins) and CheckAdmin (administrators
// by tunnel address), plus the administrator table CheckAdmin reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "web/router.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web {

// Envelope status codes.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeInternalError = 50;
inline constexpr int kCodeNotAuthorized = 61;
inline constexpr int kCodeUnknown = 64;
inline constexpr int kCodeNotFound = 65;

// One line of the request log (web/request_log.hpp): on standard error as
// "2026/01/02 15:04:05 text", written whole. Request data that may hold
// passwords never goes here.
void requestLog(std::string_view text);

// Turns the handler's result or error into {"status","message","data"}
// unless the reply already holds bytes of its own.
Middleware handlerResponse();

// Which origins may use the user server from a browser: the server's own
// origins and a configured list ("http://100.100.100.1:51922"; scheme,
// host and port, compared without regard to case, default ports dropped).
class OriginPolicy {
 public:
  explicit OriginPolicy(std::vector<std::string> trusted);
  // The origins of a host's listeners: "http://host:port" for each port.
  static std::vector<std::string> ownOrigins(std::string_view host, const std::vector<std::uint16_t>& ports);
  bool trusted(std::string_view origin) const;

 private:
  std::vector<std::string> trusted_;
};

// "https://Host:443/a/b?c" -> "https://host"; "" when no scheme://host.
std::string normalizeOrigin(std::string_view url);

// Answers trusted origins with the CORS headers, other sites with none,
// and refuses (403 "Forbidden") a request to a route that changes state
// (Exchange::changesState: every post, and GETs such as the rule apply)
// when it comes from another site: an administrator's browser must not
// carry out another site's form posts or image loads. The site is the
// Origin, or without one the Referer; with neither, a browser's
// "Sec-Fetch-Site: cross-site" still marks it (a page can strip the
// Referer, and a GET carries no Origin). Requests without any of these
// (non-browser clients) pass, with the headers for "*". OPTIONS ends here
// with 200 and an empty body.
Middleware cors(std::shared_ptr<const OriginPolicy> policy);

// Administrator table: a user's tunnel address, exactly as stored, to its
// is_admin flag. Readers see the old or the new table, never a mix.
class AdminTable {
 public:
  using Map = std::unordered_map<std::string, bool>;
  bool isAdmin(const std::string& tunnelAddress) const;
  void replace(Map table);
  // Rebuilds the table from every `user` row. On a read failure the old
  // table stays and the error is returned. Thread-safe.
  util::Status reflush(store::Database& db);

 private:
  std::shared_ptr<const Map> current() const;
  mutable std::mutex mu_;
  std::shared_ptr<const Map> table_ = std::make_shared<const Map>();
};

// The process-wide table, created empty when first needed.
AdminTable& adminTable();
// Refreshes adminTable() from `db`. Call after every user add, edit and
// delete.
util::Status Reflush(store::Database& db);

// Runs the rest of the chain only for callers whose tunnel address the
// table marks as administrator; others get HTTP 403 "Forbidden".
Middleware checkAdmin(const AdminTable& table);

}  // namespace veyra::web
