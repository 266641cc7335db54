#include "codec/json.hpp"

#include <vector>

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
