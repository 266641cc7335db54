/*
 * Converts instructions between opcode and arguments and their wire text. Lengths on the wire
 * count characters while the strings here are bytes, so both directions step through UTF-8 with
 * utf8CharBytes. The constructor encodes once and keeps the text; Parse walks a received text
 * element by element, then builds its result through that same constructor.
 */
#include "guac/instruction.hpp"

#include <charconv>

#include "guac/errors.hpp"

namespace veyra::guac {
namespace {

void appendElement(std::string& out, std::string_view element) {
  // The count is of code points, not bytes: "é" takes two bytes but is written as "1.é".
  out += std::to_string(codePoints(element));
  out += '.';
  out += element;
}

// The byte offset `count` characters after `from`; npos when `text` ends
// first (also in the middle of a character).
std::size_t advanceChars(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t at = from;
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= text.size()) return std::string_view::npos;
    // A lead byte may claim more bytes than are left, which puts the offset past the end; the
    // checks above and after the loop catch that.
    at += utf8CharBytes(static_cast<unsigned char>(text[at]));
  }
  return at <= text.size() ? at : std::string_view::npos;
}

}  // namespace

std::size_t utf8CharBytes(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Continuation bytes and 0xF8 upward land here. The result is never 0, so loops that advance by
  // it always end.
  return 1;
}

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += utf8CharBytes(static_cast<unsigned char>(text[at]))) ++count;
  return count;
}

Instruction::Instruction(std::string opcode, std::vector<std::string> args)
    : opcode_(std::move(opcode)), args_(std::move(args)) {
  // Drops the "0.;" that the member initializer put there; the appends below would otherwise
  // follow it.
  encoded_.clear();
  appendElement(encoded_, opcode_);
  for (const auto& arg : args_) {
    encoded_ += ',';
    appendElement(encoded_, arg);
  }
  encoded_ += ';';
}

bool isInternal(std::string_view encoded) { return encoded.starts_with(kInternalPrefix); }

util::Result<Instruction> Parse(std::string_view bytes) {
  constexpr std::string_view kIncomplete = "ReadSome returned incomplete instruction.";
  constexpr std::string_view kWrongPattern = "ReadSome returned wrong pattern instruction.";
  std::vector<std::string> elements;
  std::size_t at = 0;
  for (;;) {
    auto dot = bytes.find('.', at);
    if (dot == std::string_view::npos) return util::fail(guacError(ErrorKind::Protocol, {kIncomplete}));
    std::string_view lengthText = bytes.substr(at, dot - at);
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    // from_chars stops at the first non-digit, so "3x" leaves `end` short of the text, and a
    // number too big for size_t sets `ec`.
    if (ec != std::errc() || end != lengthText.data() + lengthText.size() || lengthText.empty()) {
      std::string why = "invalid element length \"" + std::string(lengthText) + "\"";
      return util::fail(guacError(ErrorKind::Protocol, {kWrongPattern, why}));
    }
    auto elementEnd = advanceChars(bytes, dot + 1, length);
    // An offset equal to the size means that the element is whole but its terminator is absent, as
    // in "3.rdp".
    if (elementEnd == std::string_view::npos || elementEnd >= bytes.size()) {
      return util::fail(guacError(ErrorKind::Protocol, {kIncomplete}));
    }
    elements.emplace_back(bytes.substr(dot + 1, elementEnd - dot - 1));
    char terminator = bytes[elementEnd];
    if (terminator == ';') break;
    if (terminator != ',') {
      return util::fail(guacError(ErrorKind::Protocol, {kWrongPattern, "bad element terminator"}));
    }
    at = elementEnd + 1;
  }
  // The loop stores an element before it can break, so front() exists even for "0.;", whose opcode
  // is empty.
  std::string opcode = std::move(elements.front());
  elements.erase(elements.begin());
  return Instruction(std::move(opcode), std::move(elements));
}

}  // namespace veyra::guac
