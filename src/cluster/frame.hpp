// The RPC message frame between servers: a 16-byte header (magic, version,
// flags, serialization, sequence, total length) followed by the service
// path, method name, metadata block and payload, each behind a 4-byte
// big-endian length. Pure byte work, no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace veyra::cluster {

inline constexpr std::uint8_t kFrameMagic = 0x08;
inline constexpr std::size_t kFrameHeaderSize = 16;

// Payloads are small records; 64 MiB is far above anything the cluster
// sends and still small enough that a peer announcing a huge length cannot
// make us allocate gigabytes before a single byte of the body arrives.
inline constexpr std::uint32_t kMaxFrameLength = 64u * 1024 * 1024;

// Codec numbers of the serialization byte (upper four bits).
inline constexpr std::uint8_t kCodecMsgpack = 3;

// Metadata key of the time left to the caller's deadline (decimal ms).
inline constexpr std::string_view kServerTimeoutKey = "__ServerTimeout";
// A caller's time left is cut to this: no call is meant to wait longer, and
// a bigger number would only overflow the clock when added to it.
inline constexpr std::chrono::milliseconds kMaxServerTimeout = std::chrono::hours(24);
// Metadata key of the configuration-log number the sequencer gave a
// `SyncExec` call (decimal). A server applies such a call only as its next
// entry; peers that do not know the key ignore it and apply as before.
inline constexpr std::string_view kConfigLogIdKey = "__ConfigLogId";
// Metadata key of the error text in an error response; both ends use it.
inline constexpr std::string_view kErrorKey = "__rpc_error__";

struct Frame {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::uint8_t serialization = kCodecMsgpack << 4;
  std::uint64_t sequence = 0;
  std::string path;
  std::string method;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::string payload;

  bool isResponse() const { return flags & 0x80; }
  bool isError() const { return (flags & 0x03) == 1; }
  int codec() const { return serialization >> 4; }
  // The value under `key`, or nullptr.
  const std::string* meta(std::string_view key) const;
  // The caller's time left (kServerTimeoutKey) within 0..kMaxServerTimeout;
  // none when absent or not a decimal number.
  std::optional<std::chrono::milliseconds> serverTimeout() const;
  // The sequencer's entry number (kConfigLogIdKey); none when absent or not
  // a positive decimal number.
  std::optional<std::int64_t> configLogId() const;
};

// A request of this program: version 0, all flags clear, MessagePack.
Frame makeRequest(std::uint64_t sequence, std::string path, std::string method, std::string payload);
// The response to `request`: its header with the response bit set and
// compression cleared; status error with `errorText` under kErrorKey when
// `errorText` is given, otherwise the payload.
Frame makeResponse(const Frame& request, std::string payload);
Frame makeErrorResponse(const Frame& request, std::string_view errorText);

std::string encodeFrame(const Frame& frame);

// Checks the 16 header bytes: magic first ("invalid magic byte 0x.."), then
// the total length against kMaxFrameLength ("frame length N exceeds limit
// 67108864"). Returns the number of body bytes that follow.
util::Result<std::uint32_t> parseFrameHeader(std::string_view header);

// A whole frame from its header and the body of the announced length.
// Lengths running past their block fail ("metadata entry runs past its
// block", "frame truncated").
util::Result<Frame> decodeFrame(std::string_view header, std::string_view body);

}  // namespace veyra::cluster
