/*
 * Middlewares that wrap the rest of a request chain, and the tables they consult. handlerResponse
 * lets the inner chain run and then turns its result into the JSON envelope, while cors and
 * checkAdmin decide beforehand whether next() is called at all. Their refusals write a plain body,
 * which handlerResponse passes through untouched when it sits further out. cors judges the sending
 * site by an OriginPolicy; checkAdmin looks the caller's tunnel address up in an AdminTable, which
 * reflush rebuilds from the user table and swaps in whole.
 */
#include "web/middleware.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "store/dao.hpp"
#include "store/sysconf.hpp"
#include "util/text.hpp"
#include "web/request_log.hpp"

namespace veyra::web {

Middleware handlerResponse() {
  return [](Exchange& x, const Next& next) {
    requestLog("开始处理请求: " + x.request.target);
    next();
    Reply& reply = x.reply;
    // A non-empty body wins over everything else, including an error the handler set.
    if (!reply.body.empty()) {
      requestLog("已有自定义响应内容，直接返回");
      return;
    }
    int code = kCodeOK;
    std::string message;
    if (reply.error) {
      requestLog("请求处理过程中发生错误: " + reply.error->message());
      // An error's own code is passed on to the client; one without a code is reported as an
      // internal error.
      if (auto carried = reply.error->code()) {
        code = *carried;
      } else {
        requestLog("错误代码为空，设置为内部错误");
        code = kCodeInternalError;
      }
      message = reply.error->message();
    } else {
      requestLog("请求处理成功");
      // Status 0 means nobody set one and counts as success. Any other status than 200 without a
      // body gets its standard phrase as the message and a code derived from it.
      if (reply.status == 0 || reply.status == 200) {
        requestLog("响应状态码正常");
      } else {
        requestLog(fmt::format("响应状态码异常: {}", reply.status));
        message = std::string(reasonPhrase(reply.status));
        if (reply.status == 403) {
          requestLog("状态码为 403，设置错误代码为 NotAuthorized");
          code = kCodeNotAuthorized;
        } else if (reply.status == 404) {
          requestLog("状态码为 404，设置错误代码为 NotFound");
          code = kCodeNotFound;
        } else {
          requestLog("未知状态码，设置错误代码为 Unknown");
          code = kCodeUnknown;
        }
      }
    }
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, and the splice below relies on "data" being written
    // last.
    envelope["status"] = code;
    envelope["message"] = message;
    envelope["data"] = reply.dataText ? nlohmann::ordered_json(nullptr) : std::move(reply.data);
    // The data can hold private keys and passwords: only status and message.
    requestLog(fmt::format("写入响应数据: {{Status:{} Message:{}}}", code, message));
    // Error texts can quote request bytes that are not UTF-8.
    reply.body = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (reply.dataText) {
      // "data" is the last key: its null gives way to the written text.
      constexpr std::string_view kNullEnd = "null}";
      // The compact dump ends in "data":null}, so dropping five characters leaves the text right
      // after the colon. The handler's text is appended unparsed and must therefore be one
      // complete JSON value.
      reply.body.resize(reply.body.size() - kNullEnd.size());
      reply.body.reserve(reply.body.size() + reply.dataText->size() + 1);
      reply.body += *reply.dataText;
      reply.body.push_back('}');
      reply.dataText.reset();
    }
    reply.headers["Content-Type"] = "application/json";
  };
}

std::string normalizeOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme = util::lowered(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host = util::lowered(rest);
  if (host.empty()) return {};
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  return scheme + "://" + host;
}

// Entries are normalized once here, so trusted() can compare by plain equality. Entries that give
// no origin are dropped.
OriginPolicy::OriginPolicy(std::vector<std::string> trusted) {
  for (const auto& t : trusted) {
    auto n = normalizeOrigin(t);
    if (!n.empty()) trusted_.push_back(std::move(n));
  }
}

std::vector<std::string> OriginPolicy::ownOrigins(std::string_view host, const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> out;
  for (auto port : ports) out.push_back(fmt::format("http://{}:{}", host, port));
  return out;
}

bool OriginPolicy::trusted(std::string_view origin) const {
  auto n = normalizeOrigin(origin);
  if (n.empty()) return false;
  for (const auto& t : trusted_) {
    if (t == n) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kAllowMethods = "GET,PUT,POST,DELETE,PATCH,HEAD,CONNECT,OPTIONS,TRACE";
constexpr std::string_view kAllowHeaders =
    "Origin,Content-Type,Accept,User-Agent,Cookie,Authorization,X-Auth-Token,X-Requested-With";
// 42 days: browsers cap it lower anyway.
constexpr std::string_view kMaxAge = "3628800";

// Returns the fixed list followed by the requested names it lacks, each once and in the caller's
// spelling. A request for "content-type, X-Foo, x-foo" adds only ",X-Foo", since names are
// compared in lower case.
std::string allowHeaders(const std::string& requested) {
  std::string out(kAllowHeaders);
  std::vector<std::string> have;
  std::string_view list = kAllowHeaders;
  while (!list.empty()) {
    auto comma = list.find(',');
    have.push_back(util::lowered(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  std::string_view req = requested;
  while (!req.empty()) {
    auto comma = req.find(',');
    std::string name(util::trim(req.substr(0, comma)));
    req = comma == std::string_view::npos ? std::string_view() : req.substr(comma + 1);
    if (name.empty()) continue;
    std::string key = util::lowered(name);
    bool known = false;
    for (const auto& h : have) known = known || h == key;
    if (known) continue;
    have.push_back(key);
    out += ',' + name;
  }
  return out;
}

// A browser's own word that another site made it send the request. Only
// "cross-site" counts: "same-site" on an address is this host, and "none"
// is the user typing the address or following a bookmark.
bool crossSiteFetch(const Request& request) { return util::lowered(request.header("Sec-Fetch-Site")) == "cross-site"; }

}  // namespace

Middleware cors(std::shared_ptr<const OriginPolicy> policy) {
  return [policy = std::move(policy)](Exchange& x, const Next& next) {
    requestLog("开始处理 CORS 请求: " + x.request.target);
    std::string origin = x.request.header("Origin");
    std::string referer = x.request.header("Referer");
    // The site that made the browser send this request, when a browser did.
    const std::string& claimed = !origin.empty() ? origin : referer;
    // Origin takes precedence over Referer, and an Origin of "null" counts as foreign because it
    // normalizes to nothing. With neither header the browser's Sec-Fetch-Site decides; a client
    // that sends none of the three is not foreign.
    bool foreign = !claimed.empty() ? !policy->trusted(claimed) : crossSiteFetch(x.request);
    if (foreign) {
      // A foreign request that changes nothing still runs, but without the CORS headers, so the
      // browser withholds the reply from the other site's script.
      if (x.changesState) {
        requestLog("拒绝来自其他站点的请求: " + (claimed.empty() ? std::string("Sec-Fetch-Site: cross-site")
                                                                  : normalizeOrigin(claimed)));
        x.reply.status = 403;
        x.reply.body = std::string(reasonPhrase(403));
        x.reply.headers["Content-Type"] = "text/plain; charset=utf-8";
        return;
      }
    } else {
      std::string allowOrigin = "*";
      if (!origin.empty()) {
        // Browsers do not accept "*" on a request with credentials, so the exact origin is echoed.
        allowOrigin = origin;
      } else if (!referer.empty()) {
        auto slash = referer.size() > 7 ? referer.rfind('/') : std::string::npos;
        allowOrigin = slash != std::string::npos && slash >= 7 ? referer.substr(0, slash) : referer;
      }
      auto& h = x.reply.headers;
      h["Access-Control-Allow-Origin"] = allowOrigin;
      h["Access-Control-Allow-Credentials"] = "true";
      h["Access-Control-Allow-Methods"] = std::string(kAllowMethods);
      h["Access-Control-Allow-Headers"] = allowHeaders(x.request.header("Access-Control-Request-Headers"));
      h["Access-Control-Max-Age"] = std::string(kMaxAge);
      requestLog("设置 CORS 响应头");
    }
    // Preflight requests end here and never reach the handler.
    if (util::lowered(x.request.method) == "options") {
      x.reply.status = 200;
      x.reply.body.clear();
      return;
    }
    next();
    requestLog("CORS 请求处理完成");
  };
}

// Searches a snapshot outside the lock; the shared pointer keeps that map alive if replace() swaps
// in another meanwhile. An unknown address is not an administrator.
bool AdminTable::isAdmin(const std::string& tunnelAddress) const {
  auto table = current();
  auto it = table->find(tunnelAddress);
  return it != table->end() && it->second;
}

std::shared_ptr<const AdminTable::Map> AdminTable::current() const {
  std::lock_guard lock(mu_);
  return table_;
}

// The new map is built before the lock is taken, so readers wait only for the pointer swap.
void AdminTable::replace(Map table) {
  auto next = std::make_shared<const Map>(std::move(table));
  std::lock_guard lock(mu_);
  table_ = std::move(next);
}

// Fills a separate map and installs it only when the whole read succeeded; on failure the previous
// table stays in force. If two users had the same tunnel address, the later row would decide.
util::Status AdminTable::reflush(store::Database& db) {
  Map table;
  auto st = db.withConnection(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    auto users = store::select(conn, store::tables::user);
    if (!users) return util::fail(users.error());
    for (const auto& u : *users) table[u.TunnelAddress] = u.IsAdmin;
    return {};
  });
  if (!st) return st;
  replace(std::move(table));
  return {};
}

AdminTable& adminTable() {
  static AdminTable table;
  return table;
}

util::Status Reflush(store::Database& db) { return adminTable().reflush(db); }

Middleware checkAdmin(const AdminTable& table) {
  return [&table](Exchange& x, const Next& next) {
    requestLog("开始检查管理员权限: " + x.request.target);
    if (table.isAdmin(x.tunnelAddress())) {
      requestLog("请求来自管理员，跳过管理员权限检查");
      next();
      requestLog("请求来自管理员，管理员权限检查完成");
      return;
    }
    requestLog("请求不是来自管理员，返回 403 状态码");
    x.reply.status = 403;
    x.reply.body = std::string(reasonPhrase(403));
    x.reply.headers["Content-Type"] = "text/plain; charset=utf-8";
    requestLog("返回 403 状态码完成");
  };
}

}  // namespace veyra::web
