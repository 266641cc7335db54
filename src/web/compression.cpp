/*
 * Decides whether a finished reply goes out gzipped and swaps its body when that makes it smaller.
 * Both compressReply forms run compress, which checks the reply, then the request's
 * Accept-Encoding, then takes the packed body from a GzipMemo or makes it. The memo's mutex covers
 * only its own lookups and insertions, so threads can pack bodies in parallel. The body is
 * replaced at the very end, so every early return leaves it as it was.
 */
#include "web/compression.hpp"

#include <optional>
#include <utility>

#include "util/text.hpp"
#include "web/detail/gzip_member.hpp"

namespace veyra::web {

namespace {

// A qvalue is "0", "0." or "0.000" for zero; anything else admits.
bool zeroQuality(std::string_view q) {
  // An empty value is not zero, so "gzip;q=" still admits gzip.
  if (q.empty() || q.front() != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q.front() != '.') return false;
  q.remove_prefix(1);
  for (char c : q) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  // An unset value means not listed, which differs from listed and refused: "gzip;q=0, *" must
  // give false although "*" admits.
  std::optional<bool> gzip, any;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = util::lowered(util::trim(item.substr(0, semi)));
    bool admitted = true;
    // semi always marks the end of the part just handled, so each round cuts that part off and
    // finds the end of the next. For "gzip;level=1;q=0" the rounds see "level=1", then "q=0".
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string param = util::lowered(util::trim(item.substr(0, semi)));
      if (param.size() >= 2 && param[0] == 'q' && param[1] == '=') {
        admitted = !zeroQuality(util::trim(std::string_view(param).substr(2)));
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      // Both names count as one coding, and one admission is enough: "gzip;q=0, x-gzip" gives
      // true.
      gzip = gzip.value_or(false) || admitted;
    } else if (coding == "*") {
      any = any.value_or(false) || admitted;
    }
  }
  if (gzip) return *gzip;
  // An empty header value lists nothing and so gives false.
  return any.value_or(false);
}

bool compressibleType(std::string_view contentType) {
  std::string type = util::lowered(util::trim(contentType.substr(0, contentType.find(';'))));
  std::string_view t = type;
  return t.starts_with("text/") || t == "application/json" || t == "application/javascript" ||
         t == "application/xml" || t == "image/svg+xml" || t.ends_with("+json") || t.ends_with("+xml");
}

util::Result<std::string> gzipFast(std::string_view bytes) {
  auto packed = detail::gzipMember(bytes, Z_BEST_SPEED);
  if (!packed) return util::fail("gzip: compression failed");
  return std::move(*packed);
}

void addVaryAcceptEncoding(Reply& reply) {
  // The lookup creates an empty entry when the header is absent, and the assignment below fills it
  // through this reference.
  auto& vary = reply.headers["Vary"];
  if (util::lowered(vary).find("accept-encoding") != std::string::npos) return;
  vary = vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding";
}

namespace {

void compress(const Request& request, Reply& reply, GzipMemo* memo) {
  // Packing an encoded body again would leave two layers under a header that names only gzip.
  if (reply.headers.count("Content-Encoding") != 0) return;
  if (reply.status == 204 || reply.status == 304 || reply.body.size() < kMinGzipBytes) return;
  auto type = reply.headers.find("Content-Type");
  if (type == reply.headers.end() || !compressibleType(type->second)) return;
  // Must come before the Accept-Encoding test, because the plain form needs the header as well.
  addVaryAcceptEncoding(reply);
  if (!acceptsGzip(request.header("Accept-Encoding"))) return;
  const bool remember = memo != nullptr && reply.body.size() >= kGzipMemoMinBytes;
  std::optional<std::string> packed;
  if (remember) packed = memo->find(reply.body);
  if (!packed) {
    auto fresh = gzipFast(reply.body);
    if (!fresh) return;
    // Kept before the size check below, so a body that does not shrink is not deflated again while
    // it is remembered.
    if (remember) memo->keep(reply.body, *fresh);
    packed = std::move(*fresh);
  }
  if (packed->size() >= reply.body.size()) return;
  reply.body = std::move(*packed);
  reply.headers["Content-Encoding"] = "gzip";
}

}  // namespace

std::optional<std::string> GzipMemo::find(std::string_view plain) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->plain == plain) {
      // splice relinks the node without copying it or invalidating `it`, so the entry can still be
      // read after moving to the front.
      entries_.splice(entries_.begin(), entries_, it);
      return it->packed;
    }
  }
  return std::nullopt;
}

void GzipMemo::keep(std::string_view plain, const std::string& packed) {
  std::lock_guard lock(mu_);
  entries_.push_front(Entry{std::string(plain), packed});
  // One insertion exceeds the bound by at most one, so a single pop from the least recently used
  // end restores it.
  if (entries_.size() > kGzipMemoEntries) entries_.pop_back();
}

void compressReply(const Request& request, Reply& reply) { compress(request, reply, nullptr); }

void compressReply(const Request& request, Reply& reply, GzipMemo& memo) { compress(request, reply, &memo); }

}  // namespace veyra::web
