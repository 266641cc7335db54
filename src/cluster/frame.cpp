/*
 * Turns RPC frames into bytes and back, and builds responses that match their requests. A frame is
 * a fixed header followed by four length-prefixed blocks: path, method, metadata and payload, with
 * integers in big-endian order. Encoding and decoding must agree on this layout byte for byte.
 * Decoding checks the header first, then walks the body with a position that moves only past bytes
 * known to be present.
 */
#include "cluster/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace veyra::cluster {
namespace {

void put32(std::string& out, std::uint32_t v) {
  // Highest byte first: 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The caller must make sure that `width` bytes exist at `at`; nothing is checked here. The cast to
// an unsigned byte keeps values from 0x80 up from being sign-extended into the result.
std::uint64_t getBE(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + k]);
  return v;
}

// Reads a length-prefixed block from `body` at `pos`.
bool takeBlock(std::string_view body, std::size_t& pos, std::string_view& out) {
  // Expects `pos` to be no greater than the body size, or the subtraction would wrap. With 12
  // bytes and a prefix of 5 at position 0, `out` views bytes 4 to 8 and `pos` becomes 9. The
  // length is compared with what remains rather than added to `pos`, so a huge one cannot
  // overflow. `out` points into `body` and lives no longer than it.
  if (body.size() - pos < 4) return false;
  std::uint64_t len = getBE(body, pos, 4);
  pos += 4;
  if (body.size() - pos < len) return false;
  out = body.substr(pos, len);
  pos += len;
  return true;
}

}  // namespace

const std::string* Frame::meta(std::string_view key) const {
  // For a repeated key the first entry wins.
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::chrono::milliseconds> Frame::serverTimeout() const {
  const std::string* text = meta(kServerTimeoutKey);
  if (!text) return std::nullopt;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be a number: "1500" gives 1500 ms, while "15s", an empty text or a value
  // too large for the type counts as no timeout. A negative number becomes 0 and a long one is cut
  // to kMaxServerTimeout.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return std::chrono::milliseconds(std::clamp<long long>(ms, 0, kMaxServerTimeout.count()));
}

std::optional<std::int64_t> Frame::configLogId() const {
  const std::string* text = meta(kConfigLogIdKey);
  if (!text) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  // Ids start at 1, so "0" and "-3" are treated like a missing id, as is "7x".
  if (ec != std::errc() || end != text->data() + text->size() || id <= 0) return std::nullopt;
  return id;
}

Frame makeRequest(std::uint64_t sequence, std::string path, std::string method, std::string payload) {
  Frame f;
  f.sequence = sequence;
  f.path = std::move(path);
  f.method = std::move(method);
  f.payload = std::move(payload);
  return f;
}

Frame makeResponse(const Frame& request, std::string payload) {
  Frame f;
  f.version = request.version;
  // Response bit set, compression (bits 4..2) and status cleared.
  f.flags = static_cast<std::uint8_t>((request.flags | 0x80) & ~0x1f);
  f.serialization = request.serialization;
  f.sequence = request.sequence;
  f.path = request.path;
  f.method = request.method;
  f.payload = std::move(payload);
  return f;
}

Frame makeErrorResponse(const Frame& request, std::string_view errorText) {
  Frame f = makeResponse(request, {});
  // Sets the lowest status bit, which makeResponse() has just cleared: request flags 0x04 become
  // 0x80 in the response and 0x81 here.
  f.flags |= 0x01;
  f.metadata.emplace_back(std::string(kErrorKey), std::string(errorText));
  return f;
}

std::string encodeFrame(const Frame& frame) {
  std::string meta;
  for (const auto& [k, v] : frame.metadata) {
    put32(meta, static_cast<std::uint32_t>(k.size()));
    meta += k;
    put32(meta, static_cast<std::uint32_t>(v.size()));
    meta += v;
  }
  // The 16 covers the four 4-byte length fields. A path of 8 bytes, a method of 4, no metadata and
  // a payload of 10 give 16 + 8 + 4 + 0 + 10 = 38; the header is not counted.
  std::uint32_t total = static_cast<std::uint32_t>(16 + frame.path.size() + frame.method.size() + meta.size() +
                                                   frame.payload.size());
  std::string out;
  out.reserve(kFrameHeaderSize + total);
  out.push_back(static_cast<char>(kFrameMagic));
  out.push_back(static_cast<char>(frame.version));
  out.push_back(static_cast<char>(frame.flags));
  out.push_back(static_cast<char>(frame.serialization));
  put64(out, frame.sequence);
  put32(out, total);
  put32(out, static_cast<std::uint32_t>(frame.path.size()));
  out += frame.path;
  put32(out, static_cast<std::uint32_t>(frame.method.size()));
  out += frame.method;
  put32(out, static_cast<std::uint32_t>(meta.size()));
  out += meta;
  put32(out, static_cast<std::uint32_t>(frame.payload.size()));
  out += frame.payload;
  return out;
}

util::Result<std::uint32_t> parseFrameHeader(std::string_view header) {
  if (header.size() < kFrameHeaderSize) return util::fail("frame truncated");
  auto magic = static_cast<std::uint8_t>(header[0]);
  if (magic != kFrameMagic) return util::fail(fmt::format("invalid magic byte 0x{:02x}", magic));
  // The body length sits after four single bytes and the 8-byte sequence. It is checked from the
  // header alone, so an oversized frame can be refused before its body is read.
  auto total = static_cast<std::uint32_t>(getBE(header, 12, 4));
  if (total > kMaxFrameLength) {
    return util::fail(fmt::format("frame length {} exceeds limit {}", total, kMaxFrameLength));
  }
  return total;
}

util::Result<Frame> decodeFrame(std::string_view header, std::string_view body) {
  auto total = parseFrameHeader(header);
  if (!total) return util::fail(total.error());
  // The body must have exactly the announced length; surplus bytes are refused too, though under
  // the same message.
  if (body.size() != *total) return util::fail("frame truncated");
  Frame f;
  f.version = static_cast<std::uint8_t>(header[1]);
  f.flags = static_cast<std::uint8_t>(header[2]);
  f.serialization = static_cast<std::uint8_t>(header[3]);
  f.sequence = getBE(header, 4, 8);

  std::size_t pos = 0;
  std::string_view path, method, meta;
  if (!takeBlock(body, pos, path) || !takeBlock(body, pos, method) || !takeBlock(body, pos, meta)) {
    return util::fail("frame truncated");
  }
  f.path = path;
  f.method = method;
  std::size_t mpos = 0;
  // Entries are read until the block is used up exactly. A leftover too short for a key and a
  // value fails the whole frame.
  while (mpos < meta.size()) {
    std::string_view key, value;
    if (!takeBlock(meta, mpos, key) || !takeBlock(meta, mpos, value)) {
      return util::fail("metadata entry runs past its block");
    }
    f.metadata.emplace_back(std::string(key), std::string(value));
  }
  // The payload is everything after its length field; the field itself is
  // not trusted beyond being present.
  if (body.size() - pos < 4) return util::fail("frame truncated");
  pos += 4;
  f.payload = body.substr(pos);
  return f;
}

}  // namespace veyra::cluster
