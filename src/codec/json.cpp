#include "codec/json.hpp"

#include <vector>

#include "util/utf8.hpp"

namespace veyra::codec {

namespace {

// SAX handler that only counts. The parser drives it without recursion,
// and returning false stops the parse at once, so a 60,000-level or
// 90,000-key document costs no more than reading up to the limit.
class LimitCounter {
 public:
  explicit LimitCounter(const JsonLimits& limits) : limits_(limits) {}

  const char* error() const { return error_; }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }

  bool start_object(std::size_t) { return value() && open(); }
  bool key(Json::string_t&) {
    if (++keys_.back() > limits_.maxObjectKeys) return refuse("json: too many keys");
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return value() && open(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The lexer names bytes that are not UTF-8 in its message; that case
    // gets its own text because the fix on the sender's side differs.
    std::string_view what = e.what();
    return refuse(what.find("UTF-8") != std::string_view::npos ? "json: text is not valid UTF-8"
                                                                : "json: invalid document");
  }

 private:
  bool value() {
    if (++values_ > limits_.maxValues) return refuse("json: too many values");
    return true;
  }
  bool open() {
    if (keys_.size() >= limits_.maxDepth) return refuse("json: nesting too deep");
    keys_.push_back(0);
    return true;
  }
  bool close() {
    keys_.pop_back();
    return true;
  }
  bool refuse(const char* why) {
    if (error_ == nullptr) error_ = why;
    return false;
  }

  const JsonLimits& limits_;
  std::vector<std::size_t> keys_;  // one counter per open container: its depth is the size
  std::size_t values_ = 0;
  const char* error_ = nullptr;
};

}  // namespace

util::Result<Json> parseJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) return util::fail("json: document too large");
  LimitCounter counter(limits);
  try {
    if (!Json::sax_parse(text, &counter)) {
      return util::fail(counter.error() != nullptr ? counter.error() : "json: invalid document");
    }
    // Within the limits the tree is bounded, and the DOM parser is
    // iterative as well.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return util::fail("json: invalid document");
    return parsed;
  } catch (const std::exception&) {
    // Both parsers report syntax through values; what is left (running out
    // of memory) still only refuses this document.
    return util::fail("json: invalid document");
  }
}

}  // namespace veyra::codec

namespace veyra::codec::detail {

namespace {

// Bytes a JSON string can carry as they stand: printable ASCII but the
// quote and the backslash. Anything else takes the slow path.
constexpr bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  while (plain < text.size() && plainByte(static_cast<unsigned char>(text[plain]))) ++plain;
  if (plain == text.size()) {
    // Ids, addresses, names and time stamps: nothing to look at twice.
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  bool ascii = true;
  for (unsigned char c : text.substr(plain)) ascii = ascii && c < 0x80;
  if (!ascii && !util::isValidUtf8(text)) {
    // Rare (every text is checked where it enters): let the library decide
    // how much each bad sequence is worth, so the bytes match its dump.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  out.append(text.data(), plain);
  std::size_t run = plain;  // start of the bytes not yet copied
  for (std::size_t k = plain; k < text.size(); ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    if (plainByte(c) || c >= 0x80) continue;
    out.append(text.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void appendJsonDouble(std::string& out, double value) { out += Json(value).dump(); }

}  // namespace veyra::codec::detail
