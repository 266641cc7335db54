// Reply compression and the caching headers of packed files, through the
// same serve() the listeners call.
#include "web/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "web/servers.hpp"
#include "support/request_log_to.hpp"

namespace veyra::web {
namespace {

// An independent reader: zlib's inflate with gzip framing only.
std::string gunzip(const std::string& packed) {
  // Value-initialising leaves zalloc, zfree and opaque null, so zlib uses its own allocator, and
  // gives inflateInit2 an empty input to start from.
  z_stream z{};
  // 15 is the largest window (32 KiB), and adding 16 makes inflate demand a gzip header and
  // trailer, so bare deflate or zlib framing is an error here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<init failed>";
  // next_in is a non-const pointer in zlib's default build. inflate only reads through it, so
  // casting const away changes nothing in packed.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each pass offers a fresh 16384-byte buffer and appends just the part that was filled, so
  // output of any length fits: 200000 bytes take at least 13 passes. A truncated stream cannot
  // loop forever, because inflate returns Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Reaching the end marker is not enough: bytes left over after the gzip trailer also count as
  // broken. This must be read before the stream is released.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<broken stream>";
}

// Coding names match as whole tokens and without regard to case, and x-gzip counts as gzip. A
// quality above zero admits, however small. "*" stands for gzip only when gzip is not named
// itself, so "gzip;q=0, *" is still a refusal.
TEST(Compression, AcceptEncodingAdmitsGzipOnlyWithQualityAboveZero) {
  struct Case {
    const char* header;
    bool gzip;
  };
  for (const auto& c : std::vector<Case>{
           {"gzip", true},
           {"gzip, deflate, br", true},
           {"deflate, GZip;q=0.5", true},
           {"x-gzip", true},
           {"gzip;q=0.001", true},
           {"br, *;q=0.1", true},
           {"*", true},
           {"", false},
           {"identity", false},
           {"deflate, br", false},
           {"gzip;q=0", false},
           {"gzip ; Q=0.000", false},
           {"*;q=0", false},
           {"gzip;q=0, *", false},
           {"gzipx, agzip", false},
       }) {
    EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
  }
}

TEST(Compression, GzipRoundTripsThroughInflate) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (auto& b : noise) b = static_cast<char>(random());
  std::string json;
  for (int k = 0; k < 20000; ++k) json += R"({"id":")" + std::to_string(k) + R"(","name":"用户"},)";
  // The four inputs cover the edges: nothing at all, which must still yield a complete gzip
  // stream, a single byte, random bytes that cannot shrink, and repetitive JSON with multi-byte
  // characters.
  for (const std::string& bytes : {std::string(), std::string("x"), noise, json}) {
    auto packed = gzipFast(bytes);
    ASSERT_TRUE(packed);
    EXPECT_EQ(gunzip(*packed), bytes);
  }
  auto packed = gzipFast(json);
  EXPECT_LT(packed->size(), json.size() / 5);
}

// Builds one router whose group runs handlerResponse, so /big and /small fill reply.data and get
// the JSON envelope, while /image writes reply.body itself and bypasses it. Tests go through
// call(), which sends a single in-memory request to serve().
class Compressed : public ::testing::Test {
 protected:
  Compressed() {
    auto group = router_.group({handlerResponse()});
    group.handle("POST", "/big", [](Exchange& x) {
      x.reply.data = nlohmann::ordered_json::array();
      // A row such as {"id":0,"label":"group 0"} is 26 bytes, so 200 of them exceed 5200 bytes
      // before the envelope is added.
      for (int k = 0; k < 200; ++k) x.reply.data.push_back({{"id", k}, {"label", "group " + std::to_string(k)}});
    });
    group.handle("POST", "/small", [](Exchange& x) { x.reply.data = "ok"; });
    group.handle("GET", "/image", [](Exchange& x) {
      x.reply.headers["Content-Type"] = "image/png";
      // One letter repeated would pack very well, so a body left alone cannot be put down to poor
      // compressibility.
      x.reply.body = std::string(4096, 'p');
    });
  }

  // With the default empty tree, only routed handlers can answer; the tests of packed files pass
  // their own tree.
  Reply call(std::string method, std::string path, Headers headers = {}, PackedTree files = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(path);
    r.headers = std::move(headers);
    r.remoteIp = "127.0.0.1";
    return serve(router_, files, r);
  }

  testing::RequestLogTo quietRequestLog_;
  Router router_;
};

TEST_F(Compressed, LargeRepliesAreGzippedWhenAccepted) {
  Reply plain = call("POST", "/big");
  // Stops the test if the body is under the threshold, since the checks below would then say
  // nothing about compression.
  ASSERT_GE(plain.body.size(), kMinGzipBytes);
  EXPECT_EQ(plain.headers.count("Content-Encoding"), 0u);
  // The plain form needs Vary too: a shared cache that stored it without the header could hand it
  // to, or withhold the gzip form from, a client that sent another Accept-Encoding.
  EXPECT_EQ(plain.headers["Vary"], "Accept-Encoding");

  // The header name is in lower case here and in mixed case further down; both must be found.
  Reply packed = call("POST", "/big", {{"accept-encoding", "gzip, deflate"}});
  EXPECT_EQ(packed.headers["Content-Encoding"], "gzip");
  EXPECT_EQ(packed.headers["Vary"], "Accept-Encoding");
  EXPECT_EQ(packed.headers["Content-Type"], "application/json");
  EXPECT_LT(packed.body.size(), plain.body.size());
  EXPECT_EQ(gunzip(packed.body), plain.body);

  Reply refused = call("POST", "/big", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(refused.body, plain.body);
}

// The memo hands back a remembered gzip form only for the very same bytes:
// bodies of equal size that differ late (a renamed last row) each get
// their own.
TEST(GzipMemoTest, RemembersLargeBodiesByTheirWholeBytes) {
  auto reply = [](std::string body) {
    Reply r;
    r.headers["Content-Type"] = "application/json";
    r.body = std::move(body);
    return r;
  };
  Request request;
  request.headers["Accept-Encoding"] = "gzip";
  std::string listing;
  for (int k = 0; listing.size() < kGzipMemoMinBytes * 2; ++k) listing += R"({"id":")" + std::to_string(k) + R"("},)";
  std::string renamed = listing;
  // Rows end in a digit, a quote, a brace and a comma, so this hits the next-to-last digit of the
  // last id: {"id":"1234"}, becomes {"id":"12x4"},. Length and nearly the whole prefix stay equal,
  // which would fool a key made from either.
  renamed[renamed.size() - 5] = 'x';

  GzipMemo memo;
  // The first two rounds meet new bodies and the last two meet them again, so both the fresh and
  // the remembered path must give the right bytes. compressReply overwrites r.body, hence a new
  // reply each round.
  for (const std::string* body : {&listing, &renamed, &listing, &renamed}) {
    Reply r = reply(*body);
    compressReply(request, r, memo);
    ASSERT_EQ(r.headers["Content-Encoding"], "gzip");
    EXPECT_EQ(gunzip(r.body), *body);
  }
  // Beyond the bound the oldest goes; what is left still answers right.
  for (int k = 0; k < static_cast<int>(kGzipMemoEntries) + 2; ++k) {
    // The suffix makes each body distinct, and there are two more of them than the memo holds, so
    // the earlier listing must be pushed out.
    std::string body = listing + std::to_string(k);
    Reply r = reply(body);
    compressReply(request, r, memo);
    EXPECT_EQ(gunzip(r.body), body);
  }
  EXPECT_FALSE(memo.find(listing));
  Reply small = reply(std::string(kMinGzipBytes, 'a'));
  compressReply(request, small, memo);
  EXPECT_FALSE(memo.find(std::string(kMinGzipBytes, 'a'))) << "small bodies are not worth remembering";
}

TEST_F(Compressed, SmallAndIncompressibleRepliesStayAsTheyAre) {
  Reply small = call("POST", "/small", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.body, R"({"status":0,"message":"","data":"ok"})");
  EXPECT_EQ(small.headers.count("Content-Encoding"), 0u);
  // This reply is the same whatever the client accepts, so a cache needs no Vary for it.
  EXPECT_EQ(small.headers.count("Vary"), 0u);

  Reply image = call("GET", "/image", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(image.body, std::string(4096, 'p'));
  EXPECT_EQ(image.headers.count("Content-Encoding"), 0u);

  Reply missing = call("GET", "/nothing", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.count("Content-Encoding"), 0u);
}

TEST_F(Compressed, PackedFilesCarryTheirGzipFormAndValidator) {
  // Static strings outlive the table and the tree built over them.
  static const std::string script(5000, 'a');
  static const std::string scriptGzip = *gzipFast(script);
  const PackedFile files[] = {
      {"app.js", "application/javascript", script, scriptGzip, "W/\"00000000000000aa\""},
      {"logo.png", "image/png", "\x89PNG", {}, "W/\"00000000000000bb\""},
  };
  PackedTree tree(files);

  // app.js has a gzip form in the table and is sent with it. logo.png has an empty one, so it goes
  // out as stored even to a client that accepts gzip, and without Vary.
  Reply packed = call("GET", "/app.js", {{"Accept-Encoding", "gzip"}}, tree);
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers["Content-Encoding"], "gzip");
  EXPECT_EQ(packed.headers["Vary"], "Accept-Encoding");
  EXPECT_EQ(packed.headers["ETag"], "W/\"00000000000000aa\"");
  EXPECT_EQ(packed.headers["Cache-Control"], "no-cache");
  EXPECT_EQ(gunzip(packed.body), script);

  Reply plain = call("GET", "/app.js", {}, tree);
  EXPECT_EQ(plain.body, script);
  EXPECT_EQ(plain.headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(plain.headers["Vary"], "Accept-Encoding");

  Reply image = call("GET", "/logo.png", {{"Accept-Encoding", "gzip"}}, tree);
  EXPECT_EQ(image.body, "\x89PNG");
  EXPECT_EQ(image.headers.count("Content-Encoding"), 0u);
  EXPECT_EQ(image.headers.count("Vary"), 0u);
  EXPECT_EQ(image.headers["ETag"], "W/\"00000000000000bb\"");
}

// If-None-Match uses weak comparison: the W/ prefix is ignored, one match in a list is enough, and
// "*" matches any existing file. An empty header or a different tag gets the full file.
TEST_F(Compressed, CurrentValidatorGetsBodiless304) {
  static const std::string script(5000, 'a');
  static const std::string scriptGzip = *gzipFast(script);
  const PackedFile files[] = {{"app.js", "application/javascript", script, scriptGzip, "W/\"00000000000000aa\""}};
  PackedTree tree(files);
  struct Case {
    const char* ifNoneMatch;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"W/\"00000000000000aa\"", 304},
           {"\"00000000000000aa\"", 304},
           {"\"x\", W/\"00000000000000aa\"", 304},
           {"*", 304},
           {"W/\"00000000000000ab\"", 200},
           {"", 200},
       }) {
    Reply reply = call("GET", "/app.js", {{"If-None-Match", c.ifNoneMatch}, {"Accept-Encoding", "gzip"}}, tree);
    EXPECT_EQ(reply.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(reply.headers["ETag"], "W/\"00000000000000aa\"");
    if (c.status == 304) {
      // With no body there is nothing encoded, so Content-Encoding must be absent although the
      // client accepts gzip; the ETag is still sent.
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.headers.count("Content-Encoding"), 0u);
    } else {
      EXPECT_EQ(gunzip(reply.body), script);
    }
  }
}

}  // namespace
}  // namespace veyra::web
