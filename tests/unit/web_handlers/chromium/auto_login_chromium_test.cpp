// Web auto-login against a real Chromium, all on loopback:
//
//   this test ──spawns──> chromium --remote-debugging-port=P (127.0.0.1, own profile)
//             ──spawns──> web_asset.py on 127.0.0.1:A (login form, cookie, storage)
//             ──runs────> the proxy web server on 127.0.0.1 with /veyra-auto-login
//
// The server drives Chromium through our DevTools client; the "user's
// browser" is the same Chromium in another browser context, opening the
// proxy's auto-login address and ending on the landing page's redirect.
// Both children are started by pid and ended by pid. Without Chromium or
// python3 the binary exits 77 (skipped).
#include "web/handlers/auto_login.hpp"

#include <gtest/gtest.h>


#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "chromium_lab.hpp"
#include "codec/crypto.hpp"
#include "tunnel/temp_database.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"

namespace veyra::web::handlers {
namespace {

using namespace std::chrono_literals;
const util::Context bg = util::Context::background();

using testsupport::ChromiumLab;
using testsupport::freePort;
using testsupport::rawGet;

// Set by main before the tests run and not owned here. The tests share this one Chromium and asset
// server.
ChromiumLab* lab = nullptr;

// Each test gets its own database and its own web server on a fresh port, while the browser is
// shared. Tests either call login(), which skips the proxy and looks at the collected session, or
// userOpens(), which goes through the route and looks at what the user's browser holds in the end.
class ChromiumAutoLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    // The browser reaches the proxy over loopback, so the user's tunnel address has to be
    // 127.0.0.1.
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                                 "VALUES ('u1', 'ann', 'x', '127.0.0.1/32')"));
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"asset\" (\"id\", \"name\", \"address\", \"app\", \"port\", "
                                 "\"is_mesh\", \"web_rule_id\") VALUES ('a1', 'asset', '127.0.0.1', 'web', ?, 0, 7)",
                             {std::int64_t{lab->assetPort}}));
    // The ids follow the order of the names: alice 10, bob 11, hostile 12, eve 13. The tests use
    // these numbers, so a new name belongs at the end.
    std::int64_t id = 10;
    for (const char* name : {"alice", "bob", "hostile", "eve"}) {
      // eve's password is wrong: the asset refuses her.
      auto sealed = codec::Sm4EcbEncodeStr(std::string(name) == "eve" ? "nope" : "pw-" + std::string(name));
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(db().execute(bg, "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\") "
                                   "VALUES (?, 'a1', ?, ?)",
                               {id++, std::string(name), *sealed}));
    }
    // Grants the asset as a whole, which covers its four accounts without listing them.
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"rule\" (\"id\", \"user_id\", \"asset_id\", \"enable\") "
                                 "VALUES (1, '[\"u1\"]', '[\"a1\"]', 1)"));
    // The recipe: wait for the form, fill it both ways, click, and give
    // concurrent runs time to overlap.
    webRule(R"([{"action":"WaitVisibleByID","key":"#user"},)"
            R"({"action":"SetValueByID","key":"user","value":"{{username}}"},)"
            R"({"action":"SendKeysByQuery","key":"form #pass","value":"{{password}}"},)"
            R"({"action":"Sleep","key":"","value":"300"},)"
            R"({"action":"ClickByID","key":"#go"}])");

    WebOptions options;
    // Port 0 lets the system pick free ports; listen() reports which ones it got.
    options.addresses = {"127.0.0.1", 0, "127.0.0.1", 0, 0};
    options.admins = &admins_;
    options.reflush = [] { return util::ok(); };
    servers_ = makeWebServers(std::move(options));
    // No run callback is set, unlike in the test without a browser, so the route uses its default
    // and drives the real Chromium.
    AutoLoginDeps d;
    d.db = &db();
    d.browserAddress = lab->devtools;
    d.pages = templateTree();
    registerAutoLoginRoute(servers_->routes().Proxy, std::move(d));
    auto ports = servers_->listen();
    ASSERT_TRUE(ports) << ports.error().message();
    proxyPort_ = ports->proxy;
    // run() holds its thread until stop(), so it gets one of its own.
    serving_ = std::thread([this] { (void)servers_->run(); });
  }
  // GoogleTest calls this even when SetUp stopped halfway, hence the two checks. stop() has to
  // come first, or join() would wait for a server that goes on serving.
  void TearDown() override {
    if (servers_) servers_->stop();
    if (serving_.joinable()) serving_.join();
  }
  store::Database& db() { return tmp_.db(); }

  void webRule(const std::string& rules) {
    // Replaces row 7, so a test can call this again to swap the recipe that SetUp stored.
    ASSERT_TRUE(db().execute(bg, "INSERT OR REPLACE INTO \"web_rule\" (\"id\", \"name\", \"login_url\", "
                                 "\"redirect_url\", \"rules\") VALUES (7, 'asset', '/login', '', ?)",
                             {rules}));
  }
  ops::AccountInfoForConnectOutput account(std::int64_t id) {
    // Looks the account up by the user's address with its "/32", the form stored in the user row.
    // A failed lookup is recorded and answered with an empty account, so the error is never
    // dereferenced.
    auto a = ops::GetAccountInfoForConnect(db(), bg, "127.0.0.1/32", std::to_string(id));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : ops::AccountInfoForConnectOutput{};
  }
  util::Result<WebLoginResult> login(std::int64_t accountId) {
    return LoginToWebAsset(db(), bg, lab->devtools, account(accountId),
                           [](const std::string& address, const std::string& url,
                              const std::vector<browser::Step>& steps) { return browser::runLogin(address, url, steps); });
  }
  // The user's browser opens the auto-login address and follows the
  // landing page: what the proxy origin then holds.
  util::Result<browser::LoginResult> userOpens(std::int64_t accountId) {
    // Without steps the run only opens the page and collects what is there. Two runs are nested
    // here: this outer one plays the user, and the route starts an inner one against the asset
    // before it answers.
    return browser::runLogin(lab->devtools, "http://127.0.0.1:" + std::to_string(proxyPort_) +
                                                "/veyra-auto-login?accountID=" + std::to_string(accountId),
                             {});
  }
  std::string proxyUrl(std::int64_t accountId) const {
    return "http://127.0.0.1:" + std::to_string(proxyPort_) + "/veyra-auto-login?accountID=" + std::to_string(accountId);
  }

  // The database and the admin table come before servers_, which works with pointers to both, and
  // so outlive it.
  tunnel::test_support::TempDatabase tmp_;
  AdminTable admins_;
  std::unique_ptr<WebServers> servers_;
  std::thread serving_;
  std::uint16_t proxyPort_ = 0;
};

std::string cookieValue(const std::vector<browser::Cookie>& cookies, const std::string& name) {
  for (const auto& c : cookies) {
    if (c.name == name) return c.value;
  }
  // A visible word, so that a failed comparison shows a missing cookie and not an empty one.
  return "(none)";
}

TEST_F(ChromiumAutoLogin, TheUserEndsOnTheProxyWithTheAssetSession) {
  auto direct = login(10);
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_EQ(direct->cookies.size(), 1u);
  EXPECT_TRUE(direct->cookies[0].starts_with("sid=alice-token;expires=")) << direct->cookies[0];
  EXPECT_EQ(direct->localStorage, (std::map<std::string, std::string>{{"who", "alice"}}));

  auto user = userOpens(10);
  ASSERT_TRUE(user) << user.error().message();
  // The asset set this cookie in the route's own run. The user's browser has it only because the
  // landing page's script wrote it again on the proxy's origin.
  EXPECT_EQ(cookieValue(user->cookies, "sid"), "alice-token");
  EXPECT_EQ(user->localStorage.at("who"), "alice");

  // A refused login collects no cookie: the page only redirects.
  auto refused = login(13);
  // Eve's wrong password is no error for the run: the form was there and the steps worked. Only
  // the missing cookie tells the difference.
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->cookies.empty());
}

TEST_F(ChromiumAutoLogin, ConcurrentRunsKeepTheirOwnSessions) {
  for (int round = 0; round < 2; ++round) {
    // launch::async gives each login its own thread, and the 300 ms Sleep in the recipe makes them
    // overlap. Both use the same asset host and the same cookie name, so in a shared browser
    // context one "sid" would overwrite the other. The second round repeats this after earlier
    // sessions have existed.
    auto a = std::async(std::launch::async, [this] { return login(10); });
    auto b = std::async(std::launch::async, [this] { return login(11); });
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message();
    ASSERT_TRUE(rb) << rb.error().message();
    ASSERT_EQ(ra->cookies.size(), 1u);
    ASSERT_EQ(rb->cookies.size(), 1u);
    EXPECT_TRUE(ra->cookies[0].starts_with("sid=alice-token;")) << ra->cookies[0];
    EXPECT_TRUE(rb->cookies[0].starts_with("sid=bob-token;")) << rb->cookies[0];
    EXPECT_EQ(ra->localStorage, (std::map<std::string, std::string>{{"who", "alice"}}));
    EXPECT_EQ(rb->localStorage, (std::map<std::string, std::string>{{"who", "bob"}}));
  }
}

TEST_F(ChromiumAutoLogin, AHostileAssetCannotRunScriptOnTheLandingPage) {
  auto user = userOpens(12);
  ASSERT_TRUE(user) << user.error().message();
  // The scripts in the asset's entries would set "pwned" if they ran, so its absence shows that
  // none of them did.
  EXPECT_EQ(user->localStorage.count("pwned"), 0u);
  // Every hostile entry arrived as the text the asset stored.
  EXPECT_EQ(user->localStorage.at("who"), "hostile");
  EXPECT_EQ(user->localStorage.at("k2"), "</script><script>localStorage.setItem('pwned','2')</script>");
  EXPECT_EQ(user->localStorage.at("k3"), "\"]];localStorage.setItem('pwned','3');//");
  EXPECT_EQ(user->localStorage.at("k4"), "\\\"]];localStorage.setItem('pwned','4');//");
  EXPECT_EQ(user->localStorage.at("k6"), "\xe2\x80\xa8localStorage.setItem('pwned','6')//\xe2\x80\xa9");
  EXPECT_EQ(user->localStorage.at("k7"), "<!--<script>localStorage.setItem('pwned','7')");
  // Here the key carries the script, not the value.
  EXPECT_EQ(user->localStorage.at("</script><script>localStorage.setItem('pwned','1')</script>"), "v1");
  // The asset's "__proto__" entry is lost when the storage is read
  // (Object.assign sets the prototype instead), and nothing else with it.
  EXPECT_EQ(user->localStorage.size(), 8u);
}

TEST_F(ChromiumAutoLogin, BrowserStepsFailWithTheirTexts) {
  using Kind = browser::Step::Kind;
  const std::string login = "http://127.0.0.1:" + std::to_string(lab->assetPort) + "/login";
  // Short limits keep the failing cases quick; the 5000 ms Sleep below outlasts both of them.
  const browser::RunOptions quick{3000ms, 500ms};
  // "#nope" matches nothing and fails by its selector, while "#hidden" exists but never becomes
  // clickable, so that click runs into the deadline. The last two rows fail earlier: one at a page
  // whose port has no listener, one at the DevTools address itself.
  const struct {
    std::string address, url;
    browser::Step step;
    std::string error;  // a prefix
  } cases[] = {
      {lab->devtools, login, {Kind::WaitVisible, "#nope", "", 0ms}, "selector \"#nope\" did not return any nodes"},
      {lab->devtools, login, {Kind::Click, "#nope", "", 0ms}, "selector \"#nope\" did not return any nodes"},
      {lab->devtools, login, {Kind::Click, "#hidden", "", 0ms}, "context deadline exceeded"},
      {lab->devtools, login, {Kind::Submit, "#orphan", "", 0ms}, "could not call submit on node "},
      {lab->devtools, login, {Kind::Sleep, "", "", 5000ms}, "context deadline exceeded"},
      {lab->devtools, "http://127.0.0.1:" + std::to_string(freePort()) + "/", {Kind::Sleep, "", "", 0ms},
       "page load error net::ERR_CONNECTION_REFUSED"},
      {"127.0.0.1:1", login, {Kind::Sleep, "", "", 0ms}, "dial tcp 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    auto r = browser::runLogin(c.address, c.url, {c.step}, quick);
    ASSERT_FALSE(r) << c.error;
    // Only the beginning is compared, because the end varies, such as the node after "could not
    // call submit on node ".
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(ChromiumAutoLogin, TheRouteEndsARunAtFifteenSeconds) {
  // Sixty seconds is far past the route's limit, so the answer can only come from the deadline.
  webRule(R"([{"action":"Sleep","key":"60000"}])");
  // Runs on its own thread, so the test can send a second request while this one is still held.
  auto slow = std::async(std::launch::async, [this] {
    const auto started = std::chrono::steady_clock::now();
    auto answer = rawGet(proxyPort_, "/veyra-auto-login?accountID=10");
    return std::make_pair(answer, std::chrono::steady_clock::now() - started);
  });
  // Other requests keep being answered while the run waits.
  std::this_thread::sleep_for(1s);
  // Without an account id the route answers before any browser work, so a slow reply here would
  // mean that the waiting run blocks the server.
  auto fast = rawGet(proxyPort_, "/veyra-auto-login");
  EXPECT_TRUE(fast.starts_with("HTTP/1.1 400")) << fast;
  EXPECT_TRUE(fast.ends_with("\r\n\r\naccount id error")) << fast;

  auto [answer, took] = slow.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ncontext deadline exceeded")) << answer;
  // The bounds leave room around fifteen seconds for starting the run and for a busy machine, but
  // stay far below the sixty the step asks for.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
  std::printf("auto-login with a 60 s step answered after %.1f s\n", std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace veyra::web::handlers

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!veyra::testsupport::ChromiumLab::available()) {
    std::printf("chromium or python3 missing: skipped\n");
    return 77;
  }
  // Lives in main's scope, so it outlasts all the tests that reach it through the pointer.
  veyra::testsupport::ChromiumLab lab;
  // Programs that are present but do not start count as a failure, not as a skip.
  if (!lab.start(WEB_ASSET_SCRIPT)) {
    std::printf("chromium or the test asset did not start\n");
    return 1;
  }
  // Has to be set before RUN_ALL_TESTS, since SetUp uses the pointer without checking it.
  veyra::web::handlers::lab = &lab;
  return RUN_ALL_TESTS();
}
