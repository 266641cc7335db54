// Guacamole instructions: encoding, parsing and the lengths they carry.
// An element is written as its length in Unicode code points, a dot and
// the element, elements joined by commas, the instruction ended by a
// semicolon: select(rdp) is "6.select,3.rdp;". Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace veyra::guac {

// An instruction whose encoded form starts with this (an empty opcode) is
// internal to a tunnel and never relayed.
inline constexpr std::string_view kInternalPrefix = "0.";

// Bytes of the UTF-8 character that starts with `lead`: 1 to 4; a byte that
// cannot start a character counts as a character of its own.
std::size_t utf8CharBytes(unsigned char lead);
// Code points in `text`, counted with utf8CharBytes.
std::size_t codePoints(std::string_view text);

class Instruction {
 public:
  Instruction() = default;
  // Encodes once; String() and Byte() return the cached form.
  Instruction(std::string opcode, std::vector<std::string> args);

  const std::string& opcode() const { return opcode_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::string& String() const { return encoded_; }
  std::string_view Byte() const { return encoded_; }

 private:
  std::string opcode_;
  std::vector<std::string> args_;
  std::string encoded_ = "0.;";
};

bool isInternal(std::string_view encoded);

// Parses one whole instruction as ReadSome returns it. Fails with
// "ReadSome returned incomplete instruction." or "ReadSome returned wrong
// pattern instruction." (protocol errors).
util::Result<Instruction> Parse(std::string_view bytes);

}  // namespace veyra::guac
