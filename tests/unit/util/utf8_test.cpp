#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veyra::util {
namespace {

// Verifies the validator against the boundaries of RFC 3629's table: the
// first and last code point of each length, and the nearest bytes that
// must be refused (overlong forms, surrogates, above U+10FFFF, truncation).
TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"chinese", "安全网络", true},
      {"U+0080 and U+07FF", "\xC2\x80\xDF\xBF", true},
      {"U+0800 and U+FFFF", "\xE0\xA0\x80\xEF\xBF\xBF", true},
      {"U+D7FF and U+E000 around surrogates", "\xED\x9F\xBF\xEE\x80\x80", true},
      {"U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"FF FE", "\xFF\xFE" "abc", false},
      {"overlong slash C0 AF", "\xC0\xAF", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"truncated at end", "ab\xE5\xAE", false},
      {"lead followed by ascii", "\xE5" "ab", false},
      {"bad third byte", "\xE5\xAE\x41", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace veyra::util
