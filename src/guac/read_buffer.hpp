// The receive side of one guacd connection without the socket: a window on
// one fixed backing array, scanned for whole instructions as bytes arrive.
// Pure, so every split of a recorded session can be fed to it in a test.
// Not thread-safe (one reader per connection).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace veyra::guac {

class ReadBuffer {
 public:
  // The largest instruction a session can receive, and all the receive
  // memory it holds: guacd splits images and streams into blobs well below
  // this, so only a broken or hostile peer sends more.
  static constexpr std::size_t kWindowBytes = 24576;
  // Bytes are moved to the front only when fewer than this remain after
  // the start of the unread data, so a burst of small instructions is
  // scanned in place instead of being copied after every one.
  static constexpr std::size_t kCompactBelow = 8192;

  ReadBuffer();

  // The next whole instruction, dropped from the buffer; nullopt when more
  // bytes are needed. The view stays valid until the next prepare() or
  // flush(). Fails with "Non-numeric character in element length:" or
  // "Element terminator of instruction was not ';' nor ','".
  util::Result<std::optional<std::string_view>> next();

  // Where the next read may write; empty when the unread bytes fill the
  // whole window (one instruction larger than kWindowBytes).
  std::span<char> prepare();
  // `n` bytes were written at the front of prepare()'s span.
  void commit(std::size_t n);

  // Bytes received and not yet returned.
  bool available() const { return end_ > start_; }
  // Moves the unread bytes to the start of the backing array.
  void flush();

 private:
  std::unique_ptr<char[]> array_;
  std::size_t start_ = 0;     // first unread byte
  std::size_t end_ = 0;       // one past the last received byte
  std::size_t parseAt_ = 0;   // where the element being scanned begins, from start_
};

}  // namespace veyra::guac
