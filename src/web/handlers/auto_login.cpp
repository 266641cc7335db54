/*
 * Signs a user in to a web asset through a browser and answers with a page that carries the
 * result. The route takes an account id, checks it against the caller's tunnel address and, if the
 * account has a web rule, takes a slot and lets LoginToWebAsset turn the stored rule into steps
 * and run them. landingValues prepares the cookies, local storage and redirect for the page, after
 * the account has been noted in the session. Requests share one constant set of dependencies and
 * one slot counter.
 */
#include "web/handlers/auto_login.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

#include "codec/json.hpp"
#include "ops/web_rules.hpp"
#include "store/database.hpp"
#include "log/logger.hpp"
#include "util/fair_slots.hpp"
#include "util/text.hpp"
#include "web/handlers/web_rules.hpp"
#include "web/page.hpp"
#include "web/session.hpp"

namespace veyra::web::handlers {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The field is not marked as required: the handler tests for an empty id itself and gives the same
// reply as for a failed bind.
struct AutoLoginReq {
  std::string AccountID;
  static constexpr auto fields() { return std::tuple{codec::field("AccountID", "accountID", &AutoLoginReq::AccountID)}; }
};

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// expanded again and the loop ends. from must not be empty.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Accepts a key with or without the mark: "user" and "#user" both give "#user".
std::string elementId(const std::string& key) { return "#" + (key.starts_with('#') ? key.substr(1) : key); }

// Decimal text as milliseconds; anything else counts as 0. Capped at a day,
// far beyond the run's limit, so the sum cannot overflow.
std::chrono::milliseconds millis(const std::string& text) {
  // Twelve digits fit in a long long, so stoll cannot throw. "1500" gives 1500 ms and "100000000"
  // is cut to 86400000, but a text of 13 digits counts as 0, not as a day.
  if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(std::min<long long>(std::stoll(text), 86'400'000));
}

void replyText(Exchange& x, int status, std::string text) {
  x.reply.status = status;
  x.reply.headers["Content-Type"] = "text/plain; charset=utf-8";
  // An error with an empty message still gets a body, the reason phrase of its status.
  x.reply.body = text.empty() ? std::string(reasonPhrase(status)) : std::move(text);
}

}  // namespace

std::string ParseWebUrl(const std::string& address, std::int64_t port) {
  std::string url = address;
  if (port == 80) {
    if (!url.starts_with(kHttp)) url = std::string(kHttp) + url;
  } else if (port == 443) {
    if (!url.starts_with(kHttps)) url = std::string(kHttps) + url;
  } else if (!url.starts_with(kHttp) && !url.starts_with(kHttps)) {
    url = std::string(kHttp) + url;
  }
  if (std::count(url.begin(), url.end(), ':') == 2) url = url.substr(0, url.rfind(':'));
  return url + ":" + std::to_string(port);
}

// Keeps the order of the stored steps, and one unknown action fails the whole rule. Action names
// are compared exactly, so respelling one here would break rules stored with it. The ByID actions
// turn their key into an id selector, while the query actions pass it on as written.
util::Result<std::vector<browser::Step>> parseRule(const std::vector<ops::WebRuleItems>& steps,
                                                   const std::string& username, const std::string& password) {
  using Kind = browser::Step::Kind;
  auto filled = [&](std::string text) {
    replaceAll(text, "{{username}}", username);
    replaceAll(text, "{{password}}", password);
    return text;
  };
  std::vector<browser::Step> out;
  for (const auto& s : steps) {
    browser::Step step;
    if (s.Action == "WaitVisibleByID") {
      step = {Kind::WaitVisible, elementId(s.Key), {}, {}};
    } else if (s.Action == "WaitReadyByID") {
      step = {Kind::WaitReady, elementId(s.Key), {}, {}};
    } else if (s.Action == "SetValueByID") {
      step = {Kind::SetValue, elementId(s.Key), filled(s.Value), {}};
    } else if (s.Action == "SendKeysByQuery") {
      step = {Kind::SendKeys, s.Key, filled(s.Value), {}};
    } else if (s.Action == "ClickByID") {
      step = {Kind::Click, elementId(s.Key), {}, {}};
    } else if (s.Action == "SubmitByQueqry") {
      step = {Kind::Submit, s.Key, {}, {}};
    } else if (s.Action == "Sleep") {
      // A Sleep without a duration is dropped, so a rule made of nothing else yields no steps,
      // which LoginToWebAsset refuses. When both texts are set, Key wins over Value.
      if (s.Key.empty() && s.Value.empty()) continue;
      step = {Kind::Sleep, {}, {}, millis(s.Key.empty() ? s.Value : s.Key)};
    } else {
      return util::fail("unknown action: " + s.Action);
    }
    out.push_back(std::move(step));
  }
  return out;
}

// With the server in UTC, cookie "sid" with value "a1", path "/" and expiry 0 gives
// "sid=a1;expires=1970-01-01 00:00:00 +0000 UTC;path=/;". Fractions of a second are cut off.
std::string cookieText(const browser::Cookie& cookie) {
  // A session cookie's -1 shows as one second before 1970.
  const auto seconds = static_cast<std::time_t>(cookie.expires < 0 ? -1 : static_cast<long long>(cookie.expires));
  std::tm local{};
  localtime_r(&seconds, &local);
  char when[96];
  std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return cookie.name + "=" + cookie.value + ";expires=" + std::string(when, n) + ";path=" + cookie.path + ";";
}

util::Result<WebLoginResult> LoginToWebAsset(store::Database& db, const util::Context& ctx,
                                             const std::string& browserAddress,
                                             const ops::AccountInfoForConnectOutput& account, const BrowserRun& run) {
  auto rows = db.query(ctx, "SELECT \"rules\" FROM \"web_rule\" WHERE \"id\" = ? LIMIT 1", {account.WebRuleId});
  if (!rows) return util::fail(rows.error());
  // A missing rule row, like an empty rule text below, counts as success with nothing to carry
  // over, so the user still reaches the landing page.
  if (rows->empty()) return WebLoginResult{};
  const std::string text = store::sqlText(rows->front().at(0));
  if (text.empty()) return WebLoginResult{};
  auto items = ops::webRuleSteps(text);
  if (!items) return util::fail(items.error());
  auto steps = parseRule(*items, account.Username, account.Password);
  if (!steps) return util::fail(steps.error());
  if (steps->empty()) return util::fail("para invaild");
  // Rules stored by an older server were never checked: the browser types
  // the account's password wherever this address leads.
  if (!isLoginPath(account.LoginUrl)) {
    logs::manage().println("WEB规则登录路径错误，不自动登录:", util::quoted(account.LoginUrl));
    return util::fail(kBadLoginPath);
  }
  std::string url = ParseWebUrl(account.Address, account.Port);
  if (!account.LoginUrl.empty()) url += account.LoginUrl;
  auto login = run(browserAddress, url, *steps);
  if (!login) return util::fail(login.error());
  WebLoginResult out;
  for (const auto& c : login->cookies) out.cookies.push_back(cookieText(c));
  out.localStorage = std::move(login->localStorage);
  return out;
}

codec::Json landingValues(const WebLoginResult& login, const std::string& redirectUrl) {
  codec::Json values = codec::Json::object();
  // Pairs rather than an object: a key such as "__proto__" in an object
  // literal would set the object's prototype instead of naming an entry.
  codec::Json storage = codec::Json::array();
  for (const auto& [key, value] : login.localStorage) storage.push_back(codec::Json::array({key, value}));
  // The two values are filled or null together, and the cookies decide: without one, local storage
  // is sent as null too.
  if (!login.cookies.empty()) {
    values["cookie"] = login.cookies;
    values["localStorage"] = std::move(storage);
  } else {
    values["cookie"] = nullptr;
    values["localStorage"] = nullptr;
  }
  // A stored "javascript:" target (from before the route checked it) would
  // run in this page's origin: the landing goes to "/" instead.
  bool usable = !redirectUrl.empty() && isRedirectUrl(redirectUrl);
  // An empty target is normal and goes to "/" silently; only one that was set and refused is
  // logged.
  if (!usable && !redirectUrl.empty()) {
    logs::manage().println("WEB规则跳转地址错误，改为/:", util::quoted(redirectUrl));
  }
  values["redirect"] = usable ? redirectUrl : std::string("/");
  return values;
}

void registerAutoLoginRoute(RouteGroup& proxy, AutoLoginDeps deps) {
  // The default has to be filled in before deps moves into the constant object below.
  if (!deps.run) {
    deps.run = [](const std::string& address, const std::string& url, const std::vector<browser::Step>& steps) {
      return browser::runLogin(address, url, steps);
    };
  }
  auto d = std::make_shared<const AutoLoginDeps>(std::move(deps));
  // A negative limit becomes 0 first, since the cast would turn it into a huge count.
  auto slots = std::make_shared<util::FairSlots>(static_cast<std::size_t>(std::max(d->maxConcurrent, 0)),
                                                 static_cast<std::size_t>(std::max(d->maxPerUser, 0)));
  proxy.handle("*", "/veyra-auto-login", [d, slots](Exchange& x) {
    AutoLoginReq req;
    if (auto st = web::bind(x.request, req); !st || req.AccountID.empty()) {
      replyText(x, 400, "account id error");
      return;
    }
    // The access check comes before a slot is taken, so a refused caller uses up no capacity.
    auto account = ops::GetAccountInfoForConnect(*d->db, x.ctx, x.tunnelAddress(), req.AccountID);
    if (!account) {
      replyText(x, 400, "permit check error");
      return;
    }
    // Stays empty for an account without a web rule: the page then gets null cookies and only the
    // redirect.
    WebLoginResult login;
    if (account->WebRuleId != 0) {
      // slot lives to the end of this block, so it spans the browser run but not the making of the
      // page.
      auto slot = slots->acquire(x.tunnelAddress());
      // A caller who has used up their own share gets 429, tested first; 503 is left for the other
      // refusals.
      if (slot.refusal() == util::FairSlots::Refusal::ShareUsed) {
        replyText(x, 429, std::string(kAutoLoginShareUsed));
        return;
      }
      if (!slot.held()) {
        replyText(x, 503, std::string(kAutoLoginsBusy));
        return;
      }
      logs::manage().println("进行WEB规则自动登录：", account->Address);
      auto result = LoginToWebAsset(*d->db, x.ctx, d->browserAddress, *account, d->run);
      if (!result) {
        replyText(x, 500, result.error().message());
        return;
      }
      login = std::move(*result);
    }
    if (!x.session) {
      replyText(x, 500, "session not available");
      return;
    }
    SessionAccountInfo info{account->Id, ParseWebUrl(account->Address, account->Port)};
    x.session->set(std::string(kSessionAccountKey), codec::toJson(info).dump());
    replyPage(x, d->pages, "connect_web.tpl", landingValues(login, account->RedirectUrl));
    // replyPage reports a failure through the reply, which is replaced here by plain text like the
    // other errors of this route.
    if (x.reply.error) replyText(x, 500, x.reply.error->message());
  });
}

}  // namespace veyra::web::handlers
