// Route behaviour of the three servers through in-memory exchanges: the
// envelope, Cors, CheckAdmin, binding errors, unrouted paths.
#include "web/servers.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "store/dao.hpp"
#include "store/schema.hpp"
#include "support/request_log_to.hpp"

namespace veyra::web {
namespace {

using Json = nlohmann::ordered_json;

// Serves as input and as output: fields() binds the wire name "id" to the member for both
// directions. kRequired makes a request without it fail before the handler is called.
struct IdInput {
  std::string Id;
  static constexpr auto fields() { return std::tuple{codec::field("Id", "id", &IdInput::Id, codec::kRequired)}; }
};
struct Secret {
  std::string PrivateKey;
  static constexpr auto fields() { return std::tuple{codec::field("PrivateKey", "privateKey", &Secret::PrivateKey)}; }
};

// Keeps each request-log line's text.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Only a reference is kept, so the vector must outlive the sink.
  explicit LineSink(std::vector<std::string>& lines) : lines_(lines) {}

 protected:
  // base_sink calls this with its mutex held, so the vector needs no lock of its own. The payload
  // is a view that is not null-terminated and is valid only during the call, hence the copy by
  // length. It is the bare message, without the pattern's time and level.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string>& lines_;
};

// Each test adds handlers to the groups Login, User or Admin and sends requests through the
// routers login, user or proxy. The admin table starts empty, so a test that wants to reach an
// Admin handler must first list the caller in it.
class Routes : public ::testing::Test {
 protected:
  Routes() {
    options_.addresses.tunnelAddress = "127.0.0.1";
    options_.trustedOrigins = {"https://console.example.org"};
    // The table is shared by pointer: a later replace() or reflush() on admins_ takes effect for
    // routes already built. It is declared before routes_ and so is destroyed after them.
    options_.admins = &admins_;
    routes_ = std::make_unique<ServerRoutes>(options_);
  }

  Reply call(const Router& router, std::string method, std::string target, Headers headers = {},
             std::string body = {}, std::string remote = "127.0.0.9") {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.remoteIp = std::move(remote);
    return serve(router, publicTree(), r);
  }

  WebOptions options_;
  AdminTable admins_;
  std::unique_ptr<ServerRoutes> routes_;
  std::vector<std::string> log_;
  // Must stay below log_: the sink holds a reference to that vector, and members are destroyed in
  // reverse order.
  testing::RequestLogTo requestLog_{std::make_shared<LineSink>(log_)};
};

// Verifies the envelope's key order and the status code for each outcome
// of a handler, and that the HTTP status is the handler's.
TEST_F(Routes, EnvelopeCarriesTheCodeOfEachOutcome) {
  struct Case {
    const char* path;
    std::function<void(Exchange&)> handler;
    int httpStatus;
    int code;
    std::string message;
    Json data;
  };
  // An error keeps HTTP 200 and puts its own code in the envelope, or 50 when it has none. Without
  // an error the HTTP status decides: 200 or unset gives 0, 403 gives 61, 404 gives 65, and both
  // 500 and 202 give 64, with the standard reason phrase as message.
  const Case cases[] = {
      {"/ok", [](Exchange& x) { x.reply.data = Json{{"a", 1}}; }, 200, 0, "", Json{{"a", 1}}},
      {"/ok200", [](Exchange& x) { x.reply.status = 200; }, 200, 0, "", nullptr},
      {"/plain", [](Exchange& x) { x.reply.error = util::Error("数据库错误"); }, 200, 50, "数据库错误", nullptr},
      {"/coded", [](Exchange& x) { x.reply.error = util::Error("busy", 77); }, 200, 77, "busy", nullptr},
      {"/403", [](Exchange& x) { x.reply.status = 403; }, 403, 61, "Forbidden", nullptr},
      {"/404", [](Exchange& x) { x.reply.status = 404; }, 404, 65, "Not Found", nullptr},
      {"/500", [](Exchange& x) { x.reply.status = 500; }, 500, 64, "Internal Server Error", nullptr},
      {"/202", [](Exchange& x) { x.reply.status = 202; }, 202, 64, "Accepted", nullptr},
  };
  for (const auto& c : cases) routes_->Login.handle("POST", c.path, c.handler);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = call(routes_->login, "POST", c.path);
    // An unset status, 0, counts as 200.
    EXPECT_EQ(reply.status == 0 ? 200 : reply.status, c.httpStatus);
    EXPECT_EQ(reply.headers["Content-Type"], "application/json");
    Json body = Json::parse(reply.body);
    // ordered_json keeps the order of the parsed text, so this list shows the order in which the
    // keys were really written.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "data"}));
    EXPECT_EQ(body["status"], c.code);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["data"], c.data);
  }
}

TEST_F(Routes, TypedHandlersFillData) {
  // NoInput has no fields and becomes an empty object, whereas NoData becomes null; clients can
  // tell the two apart.
  routes_->Login.post<NoInput>("/empty", [](Exchange&, const NoInput&) -> util::Result<NoInput> { return NoInput{}; });
  routes_->Login.post<NoInput>("/none", [](Exchange&, const NoInput&) -> util::Result<NoData> { return NoData{}; });
  routes_->Login.post<IdInput>("/echo", [](Exchange&, const IdInput& in) -> util::Result<IdInput> { return in; });
  EXPECT_EQ(call(routes_->login, "POST", "/empty").body, R"({"status":0,"message":"","data":{}})");
  EXPECT_EQ(call(routes_->login, "POST", "/none").body, R"({"status":0,"message":"","data":null})");
  // The id comes from the query string, although this is a POST without a body.
  EXPECT_EQ(call(routes_->login, "POST", "/echo?id=x1").body, R"({"status":0,"message":"","data":{"id":"x1"}})");
}

// A reply written as text must leave the envelope exactly as the tree did.
TEST_F(Routes, TextDataGivesTheSameEnvelopeAsTheTree) {
  // The rows hold what a text writer could easily get differently: a quote and a newline to
  // escape, characters outside ASCII to leave alone, and an empty string.
  std::vector<IdInput> rows = {{"a\"b"}, {"用户\n"}, {""}};
  routes_->Login.post<NoInput>("/tree", [&](Exchange&, const NoInput&) -> util::Result<Json> {
    Json list = Json::array();
    for (const auto& r : rows) list.push_back(codec::toJson(r));
    return list;
  });
  routes_->Login.post<NoInput>("/text", [&](Exchange&, const NoInput&) -> util::Result<JsonText> {
    return jsonText(rows);
  });
  // No rows must give [], not null.
  routes_->Login.post<NoInput>("/empty", [&](Exchange&, const NoInput&) -> util::Result<JsonText> {
    return jsonText(std::vector<IdInput>{});
  });
  auto tree = call(routes_->login, "POST", "/tree").body;
  EXPECT_EQ(call(routes_->login, "POST", "/text").body, tree);
  // Comparing the two routes with each other would miss a mistake they share, so the tree's output
  // is also pinned to a literal.
  EXPECT_EQ(tree, R"({"status":0,"message":"","data":[{"id":"a\"b"},{"id":"用户\n"},{"id":""}]})");
  EXPECT_EQ(call(routes_->login, "POST", "/empty").body, R"({"status":0,"message":"","data":[]})");
}

TEST_F(Routes, MissingRequiredFieldAnswers51WithoutRunningTheHandler) {
  bool ran = false;
  routes_->Admin.post<IdInput>("/user/del", [&](Exchange&, const IdInput&) -> util::Result<NoData> {
    ran = true;
    return NoData{};
  });
  // Without this entry the caller would be turned away as no administrator, and the missing field
  // would never be looked at.
  admins_.replace({{"127.0.0.9/32", true}});
  Reply reply = call(routes_->user, "POST", "/user/del", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(reply.body, R"({"status":51,"message":"The id field is required","data":null})");
  EXPECT_FALSE(ran);
}

// Verifies that hostile bodies on an unauthenticated route get a status 51
// envelope that is itself valid JSON, and never reach the handler.
TEST_F(Routes, HostileBodiesAnswer51WithoutRunningTheHandler) {
  bool ran = false;
  routes_->Login.post<IdInput>("/c/probe", [&](Exchange&, const IdInput&) -> util::Result<NoData> {
    ran = true;
    return NoData{};
  });
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const Headers json = {{"Content-Type", "application/json"}};
  // Builds {"id":"1","k0":0,"k1":0,...}, 90001 keys in all. The id is present, so the refusal can
  // only come from the number of keys.
  std::string wide = R"({"id":"1")";
  for (int i = 0; i < 90000; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += "}";
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    const char* message;
  };
  // FF and FE never occur in valid UTF-8. In the form case they arrive percent-encoded in
  // nickname, which IdInput does not have: fields nobody binds are checked as well. The two large
  // bodies are well-formed JSON and are refused for depth and for key count.
  const Case cases[] = {
      {"form not UTF-8", form, "id=1&nickname=%FF%FEabc", "The nickname field is not valid UTF-8 text"},
      {"json not UTF-8", json, "{\"id\":\"\xff\xfe\"}",
       "The request body is not valid JSON (json: text is not valid UTF-8)"},
      {"60,000 levels", json, R"({"id":)" + std::string(60000, '[') + std::string(60000, ']') + "}",
       "The request body is not valid JSON (json: nesting too deep)"},
      {"90,000 keys", json, wide, "The request body is not valid JSON (json: too many keys)"},
  };
  for (const auto& c : cases) {
    Reply reply = call(routes_->login, "POST", "/c/probe", c.headers, c.body);
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so the assertion below can print the offending reply.
    auto envelope = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(envelope.is_object()) << c.name << ": " << reply.body;
    EXPECT_EQ(envelope["status"], 51) << c.name;
    EXPECT_EQ(envelope["message"], c.message) << c.name;
  }
  EXPECT_FALSE(ran);
}

TEST_F(Routes, HandlerBytesAreTheWholeReply) {
  routes_->Admin.handle("GET", "/user", [](Exchange& x) {
    // A handler that writes reply.body gets no envelope, and its own Content-Type is kept.
    x.reply.headers["Content-Type"] = "text/html; charset=utf-8";
    x.reply.body = "<html></html>";
  });
  admins_.replace({{"127.0.0.9/32", true}});
  Reply reply = call(routes_->user, "GET", "/user");
  EXPECT_EQ(reply.body, "<html></html>");
  EXPECT_EQ(reply.headers["Content-Type"], "text/html; charset=utf-8");
}

TEST_F(Routes, LogsTheOutcomeButNeverTheData) {
  routes_->Login.post<NoInput>("/key", [](Exchange&, const NoInput&) -> util::Result<Secret> {
    return Secret{"c2EagyO6ZUrhjF=="};
  });
  routes_->Login.handle("POST", "/fail", [](Exchange& x) { x.reply.error = util::Error("boom"); });
  Reply reply = call(routes_->login, "POST", "/key?id=7");
  // Proves the key really was sent; otherwise its absence from the log would mean nothing.
  ASSERT_NE(reply.body.find("c2EagyO6ZUrhjF=="), std::string::npos);
  // The whole list is compared, so an extra line would fail as well. The target is logged with its
  // query, but of the response only Status and Message are.
  EXPECT_EQ(log_, (std::vector<std::string>{"开始处理请求: /key?id=7", "请求处理成功", "响应状态码正常",
                                            "写入响应数据: {Status:0 Message:}"}));
  // Drops the first request's lines so that the next comparison sees only the second request.
  log_.clear();
  call(routes_->login, "POST", "/fail");
  // The error carries no code, so one line records that it is being set to the internal error, and
  // the last line shows the resulting 50.
  EXPECT_EQ(log_, (std::vector<std::string>{"开始处理请求: /fail", "请求处理过程中发生错误: boom",
                                            "错误代码为空，设置为内部错误", "写入响应数据: {Status:50 Message:boom}"}));
}

TEST_F(Routes, HandlerExceptionBecomes500) {
  // The exception must be caught inside serve(); if it escaped, it would end this test instead of
  // giving a reply.
  routes_->Login.handle("POST", "/throw", [](Exchange&) { throw std::runtime_error("bug"); });
  Reply reply = call(routes_->login, "POST", "/throw");
  EXPECT_EQ(reply.status, 500);
}

// Verifies which requests get the CORS headers and which are refused.
TEST_F(Routes, CorsTrustsOwnAndConfiguredOriginsOnly) {
  int runs = 0;
  routes_->User.handle("POST", "/c/update", [&](Exchange&) { ++runs; });
  routes_->User.handle("GET", "/c/assetGroup", [&](Exchange&) { ++runs; });
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    int status;         // HTTP
    bool handlerRuns;
    std::string allowOrigin;  // "" = no CORS headers
  };
  // Origins are compared by meaning but echoed as sent: an upper-case scheme and an explicit :443
  // on https both match. Without an Origin the Referer is used up to its last slash, so /user/page
  // is echoed as /user. With neither, the answer is "*". When both are present the Origin decides,
  // so a good Referer cannot rescue a foreign one. Hosts must match whole, not by prefix.
  const Case cases[] = {
      {"preflight, own origin", "OPTIONS", "/c/update", {{"Origin", "http://127.0.0.1:51922"}}, 200, false,
       "http://127.0.0.1:51922"},
      {"preflight, proxy origin", "options", "/c/update", {{"Origin", "http://127.0.0.1:51923"}}, 200, false,
       "http://127.0.0.1:51923"},
      {"preflight, foreign", "OPTIONS", "/c/update", {{"Origin", "https://evil.example"}}, 200, false, ""},
      {"post, own origin", "POST", "/c/update", {{"Origin", "HTTP://127.0.0.1:51922"}}, 200, true,
       "HTTP://127.0.0.1:51922"},
      {"post, configured origin", "POST", "/c/update", {{"Origin", "https://console.example.org:443"}}, 200, true,
       "https://console.example.org:443"},
      {"post, own referer", "POST", "/c/update", {{"Referer", "http://127.0.0.1:51922/user/page"}}, 200, true,
       "http://127.0.0.1:51922/user"},
      {"post, no browser", "POST", "/c/update", {}, 200, true, "*"},
      {"post, foreign origin", "POST", "/c/update", {{"Origin", "https://evil.example"}}, 403, false, ""},
      {"post, foreign referer", "POST", "/c/update", {{"Referer", "https://evil.example/page"}}, 403, false, ""},
      {"post, opaque origin", "POST", "/c/update", {{"Origin", "null"}}, 403, false, ""},
      {"post, look-alike host", "POST", "/c/update", {{"Origin", "http://127.0.0.1:51922.evil.example"}}, 403, false,
       ""},
      {"post, foreign origin with own referer", "POST", "/c/update",
       {{"Origin", "https://evil.example"}, {"Referer", "http://127.0.0.1:51922/"}}, 403, false, ""},
      {"get, foreign origin", "GET", "/c/assetGroup", {{"Origin", "https://evil.example"}}, 200, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // runs counts over all cases, so each one looks only at its own difference.
    int before = runs;
    Reply reply = call(routes_->user, c.method, c.path, c.headers);
    EXPECT_EQ(reply.status == 0 ? 200 : reply.status, c.status);
    EXPECT_EQ(runs - before, c.handlerRuns ? 1 : 0);
    if (c.allowOrigin.empty()) {
      EXPECT_EQ(reply.headers.count("Access-Control-Allow-Origin"), 0u);
      EXPECT_EQ(reply.headers.count("Access-Control-Allow-Credentials"), 0u);
    } else {
      EXPECT_EQ(reply.headers["Access-Control-Allow-Origin"], c.allowOrigin);
      EXPECT_EQ(reply.headers["Access-Control-Allow-Credentials"], "true");
    }
    // A preflight is answered before the handler and without a body, whichever case the method is
    // written in. For a foreign origin it is still 200; the missing headers are what tells the
    // browser no.
    if (c.method == "OPTIONS" || c.method == "options") {
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden");
    }
  }
}

// Verifies the origin rule for every kind of route: a route that changes
// state (a post, or a GET such as the rule apply) refuses every request a
// browser sends for another site, whatever the method; reads and callers
// that are no browser pass.
TEST_F(Routes, StateChangingRoutesRefuseOtherSitesWhateverTheMethod) {
  int runs = 0;
  routes_->User.handle("POST", "/c/update", [&](Exchange&) { ++runs; });
  // The effect is declared per route because the method does not reveal it. The plain GET and HEAD
  // routes below declare none and are treated as reads, while the POST counts as a change without
  // saying so.
  routes_->User.get<NoInput>(
      "/apply", [&](Exchange&, const NoInput&) -> util::Result<NoData> { ++runs; return NoData{}; },
      Effect::ChangesState);
  routes_->User.handle("GET", "/c/assetGroup", [&](Exchange&) { ++runs; });
  routes_->User.handle("HEAD", "/c/assetGroup", [&](Exchange&) { ++runs; });
  struct Route {
    std::string method, path;
    bool changesState;
  };
  const Route routes[] = {{"POST", "/c/update", true},
                          {"GET", "/apply", true},
                          {"GET", "/c/assetGroup", false},
                          {"HEAD", "/c/assetGroup", false}};
  struct Sender {
    const char* name;
    Headers headers;
    bool foreign;
  };
  // Each sender is tried on each route, 13 by 4, or 52 requests. Sec-Fetch-Site marks a sender as
  // foreign only when it is cross-site, in any letter case; none, same-site and same-origin pass.
  const Sender senders[] = {
      {"no browser", {}, false},
      {"own origin", {{"Origin", "http://127.0.0.1:51922"}}, false},
      {"configured origin", {{"Origin", "https://console.example.org"}}, false},
      {"own referer", {{"Referer", "http://127.0.0.1:51922/rule"}}, false},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, false},
      {"same site", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"own origin, console fetch", {{"Origin", "http://127.0.0.1:51922"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"foreign origin", {{"Origin", "https://evil.example"}}, true},
      {"opaque origin", {{"Origin", "null"}}, true},
      {"foreign referer", {{"Referer", "https://evil.example/page.html"}}, true},
      {"foreign origin, own referer", {{"Origin", "https://evil.example"}, {"Referer", "http://127.0.0.1:51922/"}}, true},
      // An image tag with its referrer stripped: only the fetch metadata
      // tells.
      {"cross-site, no referer", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"cross-site, upper case", {{"Sec-Fetch-Site", "Cross-Site"}}, true},
  };
  for (const auto& r : routes) {
    for (const auto& c : senders) {
      SCOPED_TRACE(r.method + " " + r.path + ", " + c.name);
      // Both conditions are needed: a foreign read still runs its handler and gets 200, just
      // without CORS headers.
      const bool refused = r.changesState && c.foreign;
      int before = runs;
      Reply reply = call(routes_->user, r.method, r.path, c.headers);
      EXPECT_EQ(reply.status == 0 ? 200 : reply.status, refused ? 403 : 200);
      EXPECT_EQ(runs - before, refused ? 0 : 1);
      if (refused) {
        EXPECT_EQ(reply.body, "Forbidden");
      }
      // Another site never gets the CORS headers that would let it read.
      EXPECT_EQ(reply.headers.count("Access-Control-Allow-Origin"), c.foreign ? 0u : 1u);
    }
  }
}

TEST_F(Routes, PreflightListsTheStandardAndRequestedHeaders) {
  // This is an Admin route and the admin table is empty, yet the preflight below succeeds: Cors
  // answers before the administrator check. Browsers send preflights without credentials, so the
  // order matters.
  routes_->Admin.handle("POST", "/user/add", [](Exchange&) {});
  Reply reply = call(routes_->user, "OPTIONS", "/user/add",
                     {{"Origin", "http://127.0.0.1:51922"},
                      {"Access-Control-Request-Headers", "content-type, X-Trace-Id"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers["Access-Control-Allow-Methods"], "GET,PUT,POST,DELETE,PATCH,HEAD,CONNECT,OPTIONS,TRACE");
  // Requested headers are appended to the standard list unless already there, ignoring case:
  // content-type adds nothing, X-Trace-Id goes to the end.
  EXPECT_EQ(reply.headers["Access-Control-Allow-Headers"],
            "Origin,Content-Type,Accept,User-Agent,Cookie,Authorization,X-Auth-Token,X-Requested-With,X-Trace-Id");
  // The value is in seconds, so 3628800 is 42 days.
  EXPECT_EQ(reply.headers["Access-Control-Max-Age"], "3628800");
}

TEST_F(Routes, UnroutedPathsAre404OrPackedFiles) {
  routes_->Admin.handle("POST", "/user/add", [](Exchange&) {});
  // Lists the caller, so that a 404 below is not hidden by a 403.
  admins_.replace({{"127.0.0.9/32", true}});
  // A known path with the wrong method is 404, not 405.
  EXPECT_EQ(call(routes_->user, "GET", "/user/add").status, 404);
  EXPECT_EQ(call(routes_->user, "GET", "/no/such/path").status, 404);
  // Packed files do not answer POST, even where a GET for the same name could find one.
  EXPECT_EQ(call(routes_->proxy, "POST", "/index.html").status, 404);
  // The root stands for index.html, %2E is decoded to a dot before the lookup, and the query plays
  // no part in it.
  for (const char* path : {"/", "/index.html", "/index%2Ehtml?v=1"}) {
    SCOPED_TRACE(path);
    Reply reply = call(routes_->login, "GET", path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<html"), std::string::npos);
    EXPECT_EQ(reply.headers["Cache-Control"], "no-cache");
    EXPECT_TRUE(reply.headers["ETag"].starts_with("W/\"")) << reply.headers["ETag"];
  }
}

// Adds a real database in a temporary directory and three users with different rights. SetUp only
// stores them: a test must call admins_.reflush() before any of them counts as an administrator.
// runs_ shows whether a request got as far as the handler.
class AdminCheck : public Routes {
 protected:
  // The setup sits here and not in a constructor because the ASSERT macros return from the
  // function, which a constructor does not allow.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "veyra-web-XXXXXX").string();
    // mkdtemp replaces the six X characters in place with a unique suffix, so the string must be
    // writable, and dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream((dir_ / "test.db").string()).close();
    auto opened = store::Database::open((dir_ / "test.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->execScript(util::Context::background(), store::schemaScript()));
    addUser("a1", "127.0.0.2/32", true);
    addUser("u1", "127.0.0.3/32", false);
    addUser("a2", "127.0.0.4", true);  // stored without "/32"
    routes_->Admin.handle("GET", "/rule/list", [this](Exchange& x) {
      ++runs_;
      x.reply.data = Json::array();
    });
  }
  void TearDown() override {
    // Closes the database before its directory is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  void addUser(const std::string& id, const std::string& address, bool admin) {
    store::User u;
    u.Id = id;
    u.Username = id;
    u.TunnelAddress = address;
    u.IsAdmin = admin;
    // A failed insert is passed out as the returned status, so the assertion below can stop the
    // test with its message.
    auto st = db_->withConnection(util::Context::background(), [&](store::Connection& c) -> util::Status {
      auto n = store::insert(c, store::tables::user, store::Changes<store::User>::all(u));
      if (!n) return util::fail(n.error());
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  int runs_ = 0;
};

TEST_F(AdminCheck, OnlyAdministratorsTunnelAddressesPass) {
  ASSERT_TRUE(admins_.reflush(*db_));
  struct Case {
    const char* remote;
    bool admitted;
  };
  for (const auto& c : {Case{"127.0.0.2", true}, Case{"127.0.0.3", false}, Case{"127.0.0.4", false},
                        Case{"127.0.0.5", false}}) {
    SCOPED_TRACE(c.remote);
    int before = runs_;
    Reply reply = call(routes_->user, "GET", "/rule/list", {}, {}, c.remote);
    if (c.admitted) {
      EXPECT_EQ(reply.body, R"({"status":0,"message":"","data":[]})");
      EXPECT_EQ(runs_, before + 1);
    } else {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "Forbidden");
      EXPECT_EQ(runs_, before);
    }
  }
}

TEST_F(AdminCheck, ReflushPicksUpAnEditAndKeepsTheTableOnFailure) {
  ASSERT_TRUE(admins_.reflush(*db_));
  EXPECT_EQ(call(routes_->user, "GET", "/rule/list", {}, {}, "127.0.0.3").status, 403);
  // Changes the row behind the table's back; the reflush that follows has to bring it in.
  ASSERT_TRUE(db_->execute(util::Context::background(), "UPDATE user SET is_admin = 1 WHERE id = ?",
                           {std::string("u1")}));
  ASSERT_TRUE(admins_.reflush(*db_));
  // Status 0 means the request was admitted, since the handler sets none and a refusal would have
  // set 403.
  EXPECT_EQ(call(routes_->user, "GET", "/rule/list", {}, {}, "127.0.0.3").status, 0);

  // Without the user table the next reflush cannot read anything and must fail.
  ASSERT_TRUE(db_->execScript(util::Context::background(), "DROP TABLE user"));
  EXPECT_FALSE(admins_.reflush(*db_));
  // This user was promoted by the second reflush, so finding it shows that the latest good load
  // was kept, not the first one and not an empty table.
  EXPECT_TRUE(admins_.isAdmin("127.0.0.3/32"));
  EXPECT_TRUE(admins_.isAdmin("127.0.0.2/32"));
}

}  // namespace
}  // namespace veyra::web
