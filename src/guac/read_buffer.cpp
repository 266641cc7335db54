#include "guac/read_buffer.hpp"

#include <cstring>

#include "guac/errors.hpp"
#include "guac/instruction.hpp"

namespace veyra::guac {

ReadBuffer::ReadBuffer() : array_(std::make_unique<char[]>(kWindowBytes)) {}

util::Result<std::optional<std::string_view>> ReadBuffer::next() {
  const char* data = array_.get();
  for (;;) {
    std::size_t at = start_ + parseAt_;
    std::size_t length = 0;
    while (at < end_ && data[at] != '.') {
      char c = data[at];
      if (c < '0' || c > '9') {
        return util::fail(guacError(ErrorKind::Protocol,
                                    {"Non-numeric character in element length:", std::string_view(&data[at], 1)}));
      }
      // Past the window the element can never arrive whole; capping keeps
      // a long run of digits from overflowing.
      length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), kWindowBytes + 1);
      ++at;
    }
    if (at >= end_) return std::optional<std::string_view>();
    std::size_t elementEnd = at + 1;
    for (std::size_t i = 0; i < length && elementEnd < end_; ++i) {
      elementEnd += utf8CharBytes(static_cast<unsigned char>(data[elementEnd]));
    }
    // Also when the last character is only partly received.
    if (elementEnd >= end_) return std::optional<std::string_view>();
    char terminator = data[elementEnd];
    if (terminator == ',') {
      parseAt_ = elementEnd + 1 - start_;
      continue;
    }
    if (terminator != ';') {
      return util::fail(guacError(ErrorKind::Protocol, {"Element terminator of instruction was not ';' nor ','"}));
    }
    std::string_view whole(data + start_, elementEnd + 1 - start_);
    start_ = elementEnd + 1;
    parseAt_ = 0;
    return std::optional<std::string_view>(whole);
  }
}

std::span<char> ReadBuffer::prepare() {
  // Also when the window is full but starts past the front: an
  // instruction that fits the window is then never refused.
  if (kWindowBytes - start_ < kCompactBelow || (end_ == kWindowBytes && start_ > 0)) flush();
  return {array_.get() + end_, kWindowBytes - end_};
}

void ReadBuffer::commit(std::size_t n) { end_ = std::min(end_ + n, kWindowBytes); }

void ReadBuffer::flush() {
  if (start_ == 0) return;
  std::memmove(array_.get(), array_.get() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

}  // namespace veyra::guac
