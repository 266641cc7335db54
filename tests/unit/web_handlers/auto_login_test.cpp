// Web auto-login without a browser: the site address and step compiler
// tables, the cookie text, the landing page's encoding against hostile
// asset values, and the proxy route's answers over a real database with a
// recording browser, including each user's share of the concurrent runs.
// Against a real Chromium: chromium/.
#include "web/handlers/auto_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "tunnel/temp_database.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"
#include "web/session.hpp"
#include "support/background_context.hpp"

namespace veyra::web::handlers {
namespace {

using Json = nlohmann::ordered_json;
using Kind = browser::Step::Kind;
using std::chrono::milliseconds;
using test_support::bg;

TEST(ParseWebUrl, BuildsTheSiteAddress) {
  const struct {
    const char* address;
    std::int64_t port;
    const char* want;
  } cases[] = {
      {"10.0.0.5", 8080, "http://10.0.0.5:8080"},
      {"10.0.0.5", 80, "http://10.0.0.5:80"},
      {"10.0.0.5", 443, "https://10.0.0.5:443"},
      {"https://a.example", 8443, "https://a.example:8443"},
      {"http://a.example", 80, "http://a.example:80"},
      // Port 80 puts "http://" in front even of "https://"; the result then
      // holds two colons and is cut at the last.
      {"https://a.example", 80, "http://https:80"},
      {"http://a.example", 443, "https://http:443"},
      {"http://a.example:9000", 8080, "http://a.example:8080"},
      {"a.example/app", 8080, "http://a.example/app:8080"},
      {"a.example:1/x", 8080, "http://a.example:8080"},
      {"", 8080, "http://:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWebUrl(c.address, c.port), c.want) << c.address << " " << c.port;
}

TEST(ParseRule, CompilesEveryActionWithPlaceholders) {
  // ByID keys get a leading "#" unless they have one ("pass" becomes "#pass", "#user" stays),
  // while ByQuery keys pass through as they are. Sleep takes its milliseconds from the key and
  // turns to the value when the key is empty: "1000" beats "5", and an empty key gives 250. The
  // last three Sleep items are expected to leave just two zero-length steps, so eleven items give
  // ten steps.
  const std::vector<ops::WebRuleItems> items = {
      {"WaitVisibleByID", "#user", ""},
      {"WaitReadyByID", "pass", "ignored"},
      {"SetValueByID", "#user", "{{username}}@corp"},
      {"SendKeysByQuery", "form #pass", "{{password}}{{password}}"},
      {"ClickByID", "go", ""},
      {"SubmitByQueqry", "#f", ""},
      {"Sleep", "1000", "5"},
      {"Sleep", "", "250"},
      {"Sleep", "", ""},
      {"Sleep", "soon", ""},
      {"Sleep", "-5", ""},
  };
  auto steps = parseRule(items, "ann", "s3cr{{username}}");
  ASSERT_TRUE(steps) << steps.error().message();
  // The user name is filled first: a password holding the placeholder
  // keeps it.
  const std::vector<browser::Step> want = {
      {Kind::WaitVisible, "#user", "", milliseconds(0)},
      {Kind::WaitReady, "#pass", "", milliseconds(0)},
      {Kind::SetValue, "#user", "ann@corp", milliseconds(0)},
      {Kind::SendKeys, "form #pass", "s3cr{{username}}s3cr{{username}}", milliseconds(0)},
      {Kind::Click, "#go", "", milliseconds(0)},
      {Kind::Submit, "#f", "", milliseconds(0)},
      {Kind::Sleep, "", "", milliseconds(1000)},
      {Kind::Sleep, "", "", milliseconds(250)},
      {Kind::Sleep, "", "", milliseconds(0)},
      {Kind::Sleep, "", "", milliseconds(0)},
  };
  // Comparing whole vectors pins the number and order of the steps as well as their fields.
  EXPECT_EQ(*steps, want);
}

TEST(ParseRule, TheFirstUnknownActionFails) {
  // Compiling stops at the first action not in the table, so the first row names Hover and not the
  // later Bogus. The match is exact and minds case: "clickbyid" and "SubmitByQuery" are refused,
  // though "ClickByID" and "SubmitByQueqry" compile in the test above.
  const std::pair<std::vector<ops::WebRuleItems>, std::string> cases[] = {
      {{{"ClickByID", "a", ""}, {"Hover", "b", ""}, {"Bogus", "", ""}}, "unknown action: Hover"},
      {{{"clickbyid", "a", ""}}, "unknown action: clickbyid"},
      {{{"SubmitByQuery", "form", ""}}, "unknown action: SubmitByQuery"},
      {{{"", "", ""}}, "unknown action: "},
  };
  for (const auto& [items, message] : cases) {
    auto r = parseRule(items, "u", "p");
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

// TZ belongs to the whole process, so the test puts the old setting back for the tests that run
// after it. Each change needs a tzset() before the C library's local time follows it.
TEST(CookieText, WritesTheExpiryInLocalTime) {
  const char* before = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer hold after the setenv below.
  std::string saved = before ? before : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // The fraction of a second is dropped: 1700000000.75 prints as 22:13:20. The "=" inside the
  // value is written unchanged.
  EXPECT_EQ(cookieText({"sid", "v=1", "/", 1700000000.75}), "sid=v=1;expires=2023-11-14 22:13:20 +0000 UTC;path=/;");
  // An expiry of -1 gets no special case. It is counted from the epoch like other times, one
  // second before 1970, and the empty value leaves "s=".
  EXPECT_EQ(cookieText({"s", "", "/app", -1}), "s=;expires=1969-12-31 23:59:59 +0000 UTC;path=/app;");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Second 0 is midnight UTC, which is 08:00 at +0800, so this fails if the text is written in UTC
  // whatever TZ says.
  EXPECT_EQ(cookieText({"sid", "x", "/", 0}), "sid=x;expires=1970-01-01 08:00:00 +0800 CST;path=/;");
  // A TZ that was not set has to be removed again: an empty TZ means UTC, not the system's zone.
  if (before) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// The page's one script, and the values object it holds parsed back.
struct Landing {
  std::string script;
  Json page;
};
// Takes the first script element of the page and cuts out the JSON between "const page = " (13
// characters) and the next ";\n". A JSON string cannot hold a raw newline, so a ";" inside an
// asset value does not end the cut early. Text that is not JSON makes parse throw, which fails the
// test.
Landing landing(const std::string& html) {
  Landing out;
  auto open = html.find("<script>");
  auto close = html.find("</script>", open);
  EXPECT_NE(open, std::string::npos);
  EXPECT_NE(close, std::string::npos);
  out.script = html.substr(open + 8, close - open - 8);
  auto start = out.script.find("const page = ");
  auto end = out.script.find(";\n", start);
  out.page = Json::parse(out.script.substr(start + 13, end - start - 13));
  return out;
}

TEST(LandingPage, AssetValuesStayTextInsideTheScript) {
  // The entries try different ways out of the script: closing the element, closing a string and
  // its object, a lone backslash before the closing quote, an HTML comment that changes how
  // "</script>" is read, line separators and a template literal. The U+2028 entry is written as
  // two literals because a hex escape takes in all hex digits that follow, and the "a" of "alert"
  // is one.
  const std::vector<std::string> hostile = {
      "</script><script>alert(1)</script>",
      "</SCRIPT >",
      "\"};alert(1);//",
      "'};alert(1);//",
      "\\\"};alert(1);//",
      "\\",
      "a\xe2\x80\xa8" "alert(1)\xe2\x80\xa9",
      "<!--<script>",
      "]]>",
      "line\nbreak\r",
      "${alert(1)}`",
  };
  WebLoginResult login;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // The index keeps the cookies apart and lets the check below find each one at its own
    // position.
    login.cookies.push_back("c" + std::to_string(i) + "=" + hostile[i]);
    // Used as key and as value, since both end up inside the script.
    login.localStorage[hostile[i]] = hostile[i];
  }
  auto html = renderPage(templateTree(), "connect_web.tpl", landingValues(login, hostile[0]));
  ASSERT_TRUE(html) << html.error().message();
  // Exactly one script element, closed where the template closes it.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // Moves on by one character after a hit, so overlapping hits would be counted too.
    for (auto at = html->find(needle); at != std::string::npos; at = html->find(needle, at + 1)) ++n;
    return n;
  };
  // One of the hostile values holds a "</script>" itself, so a count of one shows that it was
  // escaped and the template's own tag is the one left.
  EXPECT_EQ(count("</script>"), 1u);
  // HTML matches end tags without regard to case, so the upper-case form would close the script
  // just as well.
  EXPECT_EQ(count("</SCRIPT"), 0u);
  EXPECT_EQ(count("<!--"), 0u);
  EXPECT_EQ(count("\xe2\x80\xa8"), 0u);
  EXPECT_EQ(count("\xe2\x80\xa9"), 0u);
  EXPECT_NE(html->find("<title>欢迎使用veyra</title>"), std::string::npos);

  // The second half of the proof: the escapes must be undone by parsing, so that the page's script
  // sees the exact text the asset stored.
  auto page = landing(*html).page;
  ASSERT_EQ(page["cookie"].size(), hostile.size());
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(page["cookie"][i], "c" + std::to_string(i) + "=" + hostile[i]);
  }
  std::map<std::string, std::string> storage;
  // Storage travels as a list of [key, value] pairs. Putting them back in a map makes the
  // comparison independent of their order.
  for (const auto& pair : page["localStorage"]) storage[pair[0]] = pair[1];
  EXPECT_EQ(storage, login.localStorage);
  EXPECT_EQ(page["redirect"], hostile[0]);
}

// Stored before the route refused it: the browser is never sent to a script.
TEST(LandingPage, AStoredScriptTargetLandsOnTheStartPage) {
  // "//evil.example/" has no scheme but still names another host, because a browser fills in the
  // scheme of the current page. A check for a leading "/" alone would let it through.
  for (const char* target : {"javascript:alert(document.cookie)", "data:text/html,x", "//evil.example/"}) {
    EXPECT_EQ(landingValues(WebLoginResult{}, target)["redirect"], "/") << target;
  }
  // An absolute https address on another host is kept, so the rule is about the kind of target and
  // not about staying on the proxy.
  EXPECT_EQ(landingValues(WebLoginResult{}, "https://wiki.example/home")["redirect"], "https://wiki.example/home");
}

TEST(LandingPage, WithoutCookiesOnlyRedirects) {
  WebLoginResult login;
  // Storage without a cookie is dropped as well: both values come out null, and the empty target
  // becomes "/".
  login.localStorage["k"] = "v";
  auto values = landingValues(login, "");
  EXPECT_TRUE(values["cookie"].is_null());
  EXPECT_TRUE(values["localStorage"].is_null());
  EXPECT_EQ(values["redirect"], "/");
}

// The proxy route over a real database: one user (tunnel address kUser)
// granted account 10 of an asset whose web rule the test sets.
class AutoLoginRoute : public ::testing::Test {
 protected:
  // The bare address, as a request carries it. The user row stores the same address with "/32".
  static constexpr const char* kUser = "100.100.1.1";

  // Seeds the rows the permit check needs. The account's password is stored sealed, and the route
  // must open it again, which a later test sees as "pw-ann" in a step. The asset points at web
  // rule 7, which does not exist until a test calls webRule().
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    auto sealed = codec::Sm4EcbEncodeStr("pw-ann");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                                 "VALUES ('u1', 'ann', 'x', '100.100.1.1/32')"));
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"asset\" (\"id\", \"name\", \"address\", \"app\", \"port\", "
                                 "\"is_mesh\", \"web_rule_id\") VALUES ('a1', 'wiki', '10.0.0.5', 'web', 8080, 0, 7)"));
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\") "
                                 "VALUES (10, 'a1', 'ann', ?)",
                             {*sealed}));
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"rule\" (\"id\", \"user_id\", \"account_id\", \"enable\") "
                                 "VALUES (1, '[\"u1\"]', '[\"10\"]', 1)"));
    options_.addresses.tunnelAddress = "100.100.100.1";
    route(kMaxConcurrentAutoLogins);
  }
  // (Re)registers the route with a bound of `maxConcurrent` runs at once.
  void route(int maxConcurrent) {
    routes_ = std::make_unique<ServerRoutes>(options_);
    AutoLoginDeps d;
    d.db = &db();
    // Nothing connects to this address here. It is handed to the run callback, which records it.
    d.browserAddress = "127.0.0.1:1";
    d.pages = templateTree();
    d.maxConcurrent = maxConcurrent;
    // Takes the place of the browser. The call is recorded and counted before the wait, so a test
    // can tell that a run has begun while it is still held. The wait releases the mutex, which
    // lets further runs enter. With the gate open, as it is by default, the run returns
    // browserAnswer_ at once.
    d.run = [this](const std::string& address, const std::string& url,
                   const std::vector<browser::Step>& steps) -> util::Result<browser::LoginResult> {
      std::unique_lock lock(gate_.mu);
      calls_.push_back({address, url, steps});
      ++gate_.inside;
      gate_.cv.notify_all();
      gate_.cv.wait(lock, [this] { return gate_.open; });
      --gate_.inside;
      return browserAnswer_;
    };
    registerAutoLoginRoute(routes_->Proxy, std::move(d));
  }
  store::Database& db() { return tmp_.db(); }

  // Writes row 7, the id the asset refers to. Tests that change the rule afterwards use UPDATE on
  // that row.
  void webRule(const std::string& rules, const std::string& loginUrl = "/login", const std::string& redirect = "") {
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"web_rule\" (\"id\", \"name\", \"login_url\", \"redirect_url\", "
                                 "\"rules\") VALUES (7, 'wiki', ?, ?, ?)",
                             {loginUrl, redirect, rules}));
  }
  // Hands the request to the route table without a socket. The user is known by `from` alone, so
  // another address means another user.
  Reply get(const std::string& target, const std::string& from = kUser) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remoteIp = from;
    return serve(routes_->proxy, {}, r);
  }

  struct Call {
    std::string address, url;
    std::vector<browser::Step> steps;
  };
  // Declared before routes_, so it is destroyed after it: the registered route keeps a pointer to
  // this database.
  tunnel::test_support::TempDatabase tmp_;
  WebOptions options_;
  std::unique_ptr<ServerRoutes> routes_;
  std::vector<Call> calls_;
  // What the next runs return, an empty success unless a test sets it before its request.
  util::Result<browser::LoginResult> browserAnswer_ = browser::LoginResult{};
  // Browser runs wait here while it is closed, counted in `inside`.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int inside = 0;
  } gate_;
};

TEST_F(AutoLoginRoute, RefusalsAnswerWithPlainTextBeforeTheBrowser) {
  // The broken rule is in place for all rows but surfaces only in the last one, which shows that
  // the account id and the permit are checked before the rule is compiled.
  webRule(R"([{"action":"Bogus","key":"","value":""}])");
  const struct {
    std::string target, from;
    int status;
    std::string body;
  } cases[] = {
      {"/veyra-auto-login", kUser, 400, "account id error"},
      {"/veyra-auto-login?accountID=", kUser, 400, "account id error"},
      {"/veyra-auto-login?accountID=10", "100.100.1.9", 400, "permit check error"},
      {"/veyra-auto-login?accountID=11", kUser, 400, "permit check error"},
      {"/veyra-auto-login?accountID=10", kUser, 500, "unknown action: Bogus"},
  };
  for (const auto& c : cases) {
    auto reply = get(c.target, c.from);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // Even the unknown action is found before a browser is asked for, since the steps are compiled
  // first.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AutoLoginRoute, RunsTheStepsAndRendersTheCollectedSession) {
  webRule(R"([{"action":"SetValueByID","key":"#user","value":"{{username}}"},)"
          R"({"action":"SetValueByID","key":"pass","value":"{{password}}"},)"
          R"({"action":"SubmitByQueqry","key":"#f","value":""}])",
          "/login", "/home");
  browserAnswer_ = browser::LoginResult{{{"sid", "ann-token", "/", -1}}, {{"who", "ann"}}};
  auto reply = get("/veyra-auto-login?accountID=10");
  // A rendered page leaves the reply's status at 0; the refusals above set theirs.
  ASSERT_EQ(reply.status, 0) << reply.body;
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].address, "127.0.0.1:1");
  EXPECT_EQ(calls_[0].url, "http://10.0.0.5:8080/login");
  ASSERT_EQ(calls_[0].steps.size(), 3u);
  EXPECT_EQ(calls_[0].steps[0].text, "ann");
  EXPECT_EQ(calls_[0].steps[1].selector, "#pass");
  EXPECT_EQ(calls_[0].steps[1].text, "pw-ann");
  auto page = landing(reply.body).page;
  ASSERT_EQ(page["cookie"].size(), 1u);
  EXPECT_TRUE(page["cookie"][0].get<std::string>().starts_with("sid=ann-token;expires="));
  EXPECT_EQ(page["localStorage"], Json::parse(R"([["who","ann"]])"));
  EXPECT_EQ(page["redirect"], "/home");
  EXPECT_NE(reply.headers["Set-Cookie"].find(kSessionCookie), std::string::npos);
}

TEST_F(AutoLoginRoute, RulesWithoutBrowserWorkOnlyRedirect) {
  // A rule whose "rules" text is empty, then an asset without a rule.
  webRule("", "", "");
  auto reply = get("/veyra-auto-login?accountID=10");
  ASSERT_EQ(reply.status, 0) << reply.body;
  auto page = landing(reply.body).page;
  EXPECT_TRUE(page["cookie"].is_null());
  EXPECT_TRUE(page["localStorage"].is_null());
  EXPECT_EQ(page["redirect"], "/");
  ASSERT_TRUE(db().execute(bg, "UPDATE \"asset\" SET \"web_rule_id\" = 0"));
  EXPECT_EQ(landing(get("/veyra-auto-login?accountID=10").body).page["redirect"], "/");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AutoLoginRoute, BrowserAndRuleFailuresAnswer500WithTheirText) {
  // An empty list is an error, unlike the empty text in the test above, which merely redirects.
  webRule("[]");
  auto empty = get("/veyra-auto-login?accountID=10");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, "para invaild");

  // This item has no "value" and still compiles, so the failure comes from the browser, whose text
  // reaches the reply unchanged.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"web_rule\" SET \"rules\" = '[{\"action\":\"ClickByID\",\"key\":\"go\"}]'"));
  browserAnswer_ = util::fail("selector \"#go\" did not return any nodes");
  auto missing = get("/veyra-auto-login?accountID=10");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "selector \"#go\" did not return any nodes");

  // Well-formed JSON of the wrong shape gets its own message.
  ASSERT_TRUE(db().execute(bg, "UPDATE \"web_rule\" SET \"rules\" = '{\"not\":\"a list\"}'"));
  auto damaged = get("/veyra-auto-login?accountID=10");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.body, "rules is not a list");
}

// Verifies that one user looping auto-logins takes only their share of the
// slots: the others' runs go on, and the global bound still holds.
TEST_F(AutoLoginRoute, OneUsersLoopLeavesTheOthersTheirSlots) {
  webRule(R"([{"action":"ClickByID","key":"go","value":""}])");
  ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                               "VALUES ('u2', 'bob', 'x', '100.100.1.2/32'), ('u3', 'cay', 'x', '100.100.1.3/32')"));
  ASSERT_TRUE(db().execute(bg, "UPDATE \"rule\" SET \"user_id\" = '[\"u1\",\"u2\",\"u3\"]'"));
  // With three slots one user may hold two. The routes are replaced here, before the threads start
  // using them.
  route(3);
  {
    std::lock_guard lock(gate_.mu);
    // Closed before the first request, so that admitted runs keep their slots until the test opens
    // the gate.
    gate_.open = false;
  }
  // Waits until exactly n runs are held. After ten seconds it gives up and returns false, so a
  // missing run fails the test and does not hang it.
  auto waitInside = [this](int n) {
    std::unique_lock lock(gate_.mu);
    return gate_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate_.inside == n; });
  };
  const std::string target = "/veyra-auto-login?accountID=10";

  constexpr int kLoop = 16;
  std::vector<Reply> ann(kLoop);
  std::vector<std::thread> threads;
  std::atomic<int> annAnswered{0};
  for (int i = 0; i < kLoop; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element of `ann`, so the vector needs no lock.
    threads.emplace_back([&, i] {
      ann[i] = get(target, kUser);
      ++annAnswered;
    });
  }
  ASSERT_TRUE(waitInside(2));
  // Polls for up to five seconds until 14 of the 16 requests are refused. Bob may start only then:
  // the third slot is still free, and no request of ann's is left that could compete for it.
  for (int k = 0; k < 1000 && annAnswered < kLoop - 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(annAnswered.load(), kLoop - 2);

  Reply bob;
  threads.emplace_back([&] { bob = get(target, "100.100.1.2"); });
  ASSERT_TRUE(waitInside(3));
  // All three slots are held now: a third user within their share is
  // refused by the global bound.
  Reply cay = get(target, "100.100.1.3");
  // 503 means that all slots are taken, 429 below that the user's own share is used up.
  EXPECT_EQ(cay.status, 503);
  EXPECT_EQ(cay.body, kAutoLoginsBusy);
  {
    std::lock_guard lock(gate_.mu);
    gate_.open = true;
  }
  gate_.cv.notify_all();
  // The replies and calls_ are read without a lock from here on, which needs the threads to have
  // ended.
  for (auto& t : threads) t.join();

  int ran = 0, refused = 0;
  for (const auto& r : ann) {
    if (r.status == 0) {
      ++ran;
    } else {
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.body, kAutoLoginShareUsed);
      ++refused;
    }
  }
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(refused, kLoop - 2);
  EXPECT_EQ(bob.status, 0) << bob.body;
  // Two runs of ann's and one of bob's: the refused requests never reached the browser callback.
  EXPECT_EQ(calls_.size(), 3u);
  // The slots came back when the runs ended.
  EXPECT_EQ(get(target, "100.100.1.3").status, 0);
  EXPECT_EQ(get(target, kUser).status, 0);
}

}  // namespace
}  // namespace veyra::web::handlers
