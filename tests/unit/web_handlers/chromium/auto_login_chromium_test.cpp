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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "codec/crypto.hpp"
#include "tunnel/temp_database.hpp"
#include "web/page.hpp"
#include "web/servers.hpp"

extern char** environ;

namespace veyra::web::handlers {
namespace {

using namespace std::chrono_literals;
const util::Context bg = util::Context::background();
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPython = "/usr/bin/python3";

// A child process of this test, ended by its pid.
class Child {
 public:
  // Starts argv; with `firstLine` the child's first line of standard
  // output is read into it.
  bool start(const std::vector<std::string>& argv, std::string* firstLine = nullptr) {
    int out[2] = {-1, -1};
    if (firstLine && pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (firstLine) {
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Its own process group, so ending it ends the browser's helpers too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    if (firstLine) {
      close(out[1]);
      char c;
      while (read(out[0], &c, 1) == 1 && c != '\n') *firstLine += c;
      close(out[0]);
    }
    return true;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Chromium, the asset and the proxy server, shared by every test.
struct Lab {
  std::filesystem::path profile;
  Child chromium, asset;
  std::string devtools;  // "127.0.0.1:P"
  std::uint16_t assetPort = 0;

  bool start() {
    char dir[] = "/tmp/veyra-autologin-XXXXXX";
    if (!mkdtemp(dir)) return false;
    profile = dir;
    const auto port = freePort();
    devtools = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv = {kChromium, "--headless=new", "--remote-debugging-address=127.0.0.1",
                                     "--remote-debugging-port=" + std::to_string(port),
                                     "--user-data-dir=" + profile.string(), "--disable-background-networking",
                                     "--no-first-run", "--disable-gpu", "about:blank"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    if (!chromium.start(argv)) return false;
    std::string line;
    if (!asset.start({kPython, WEB_ASSET_SCRIPT}, &line) || line.empty()) return false;
    assetPort = static_cast<std::uint16_t>(std::stoi(line));
    for (int i = 0; i < 300 && !accepts(port); ++i) std::this_thread::sleep_for(100ms);
    return accepts(port);
  }
  ~Lab() {
    if (!profile.empty()) std::filesystem::remove_all(profile);
  }
};
Lab* lab = nullptr;

class ChromiumAutoLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ready());
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"user\" (\"id\", \"username\", \"password\", \"tunnel_address\") "
                                 "VALUES ('u1', 'ann', 'x', '127.0.0.1/32')"));
    ASSERT_TRUE(db().execute(bg, "INSERT INTO \"asset\" (\"id\", \"name\", \"address\", \"app\", \"port\", "
                                 "\"is_mesh\", \"web_rule_id\") VALUES ('a1', 'asset', '127.0.0.1', 'web', ?, 0, 7)",
                             {std::int64_t{lab->assetPort}}));
    std::int64_t id = 10;
    for (const char* name : {"alice", "bob", "hostile", "eve"}) {
      // eve's password is wrong: the asset refuses her.
      auto sealed = codec::Sm4EcbEncodeStr(std::string(name) == "eve" ? "nope" : "pw-" + std::string(name));
      ASSERT_TRUE(sealed);
      ASSERT_TRUE(db().execute(bg, "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\") "
                                   "VALUES (?, 'a1', ?, ?)",
                               {id++, std::string(name), *sealed}));
    }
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
    options.addresses = {"127.0.0.1", 0, "127.0.0.1", 0, 0};
    options.admins = &admins_;
    options.reflush = [] { return util::ok(); };
    servers_ = makeWebServers(std::move(options));
    AutoLoginDeps d;
    d.db = &db();
    d.browserAddress = lab->devtools;
    d.pages = templateTree();
    registerAutoLoginRoute(servers_->routes().Proxy, std::move(d));
    auto ports = servers_->listen();
    ASSERT_TRUE(ports) << ports.error().message();
    proxyPort_ = ports->proxy;
    serving_ = std::thread([this] { (void)servers_->run(); });
  }
  void TearDown() override {
    if (servers_) servers_->stop();
    if (serving_.joinable()) serving_.join();
  }
  store::Database& db() { return tmp_.db(); }

  void webRule(const std::string& rules) {
    ASSERT_TRUE(db().execute(bg, "INSERT OR REPLACE INTO \"web_rule\" (\"id\", \"name\", \"login_url\", "
                                 "\"redirect_url\", \"rules\") VALUES (7, 'asset', '/login', '', ?)",
                             {rules}));
  }
  ops::AccountInfoForConnectOutput account(std::int64_t id) {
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
    return browser::runLogin(lab->devtools, "http://127.0.0.1:" + std::to_string(proxyPort_) +
                                                "/veyra-auto-login?accountID=" + std::to_string(accountId),
                             {});
  }
  std::string proxyUrl(std::int64_t accountId) const {
    return "http://127.0.0.1:" + std::to_string(proxyPort_) + "/veyra-auto-login?accountID=" + std::to_string(accountId);
  }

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
  EXPECT_EQ(cookieValue(user->cookies, "sid"), "alice-token");
  EXPECT_EQ(user->localStorage.at("who"), "alice");

  // A refused login collects no cookie: the page only redirects.
  auto refused = login(13);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(refused->cookies.empty());
}

TEST_F(ChromiumAutoLogin, ConcurrentRunsKeepTheirOwnSessions) {
  for (int round = 0; round < 2; ++round) {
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
  EXPECT_EQ(user->localStorage.count("pwned"), 0u);
  // Every hostile entry arrived as the text the asset stored.
  EXPECT_EQ(user->localStorage.at("who"), "hostile");
  EXPECT_EQ(user->localStorage.at("k2"), "</script><script>localStorage.setItem('pwned','2')</script>");
  EXPECT_EQ(user->localStorage.at("k3"), "\"]];localStorage.setItem('pwned','3');//");
  EXPECT_EQ(user->localStorage.at("k4"), "\\\"]];localStorage.setItem('pwned','4');//");
  EXPECT_EQ(user->localStorage.at("k6"), "\xe2\x80\xa8localStorage.setItem('pwned','6')//\xe2\x80\xa9");
  EXPECT_EQ(user->localStorage.at("k7"), "<!--<script>localStorage.setItem('pwned','7')");
  EXPECT_EQ(user->localStorage.at("</script><script>localStorage.setItem('pwned','1')</script>"), "v1");
  // The asset's "__proto__" entry is lost when the storage is read
  // (Object.assign sets the prototype instead), and nothing else with it.
  EXPECT_EQ(user->localStorage.size(), 8u);
}

TEST_F(ChromiumAutoLogin, BrowserStepsFailWithTheirTexts) {
  using Kind = browser::Step::Kind;
  const std::string login = "http://127.0.0.1:" + std::to_string(lab->assetPort) + "/login";
  const browser::RunOptions quick{3000ms, 500ms};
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
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

// The whole HTTP answer of the proxy server to GET `target`.
std::string rawGet(std::uint16_t port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return answer;
}

TEST_F(ChromiumAutoLogin, TheRouteEndsARunAtFifteenSeconds) {
  webRule(R"([{"action":"Sleep","key":"60000"}])");
  auto slow = std::async(std::launch::async, [this] {
    const auto started = std::chrono::steady_clock::now();
    auto answer = rawGet(proxyPort_, "/veyra-auto-login?accountID=10");
    return std::make_pair(answer, std::chrono::steady_clock::now() - started);
  });
  // Other requests keep being answered while the run waits.
  std::this_thread::sleep_for(1s);
  auto fast = rawGet(proxyPort_, "/veyra-auto-login");
  EXPECT_TRUE(fast.starts_with("HTTP/1.1 400")) << fast;
  EXPECT_TRUE(fast.ends_with("\r\n\r\naccount id error")) << fast;

  auto [answer, took] = slow.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ncontext deadline exceeded")) << answer;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
  std::printf("auto-login with a 60 s step answered after %.1f s\n", std::chrono::duration<double>(took).count());
}

}  // namespace
}  // namespace veyra::web::handlers

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (access(veyra::web::handlers::kChromium, X_OK) != 0 || access(veyra::web::handlers::kPython, X_OK) != 0) {
    std::printf("chromium or python3 missing: skipped\n");
    return 77;
  }
  veyra::web::handlers::Lab lab;
  if (!lab.start()) {
    std::printf("chromium or the test asset did not start\n");
    return 1;
  }
  veyra::web::handlers::lab = &lab;
  return RUN_ALL_TESTS();
}
