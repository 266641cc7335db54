// Sealed values: a record's MessagePack form, PKCS#7-padded and encrypted
// with SM4-ECB under the built-in data key (stored configuration records,
// key files, sealed RPC payloads) or, for heartbeats, under the cluster key
// derived from it and the server security code (clusterSealKey).
// Nothing authenticates a sealed value; damage shows only through the
// padding and the MessagePack structure.
#pragma once

#include <string>
#include <string_view>

#include "codec/crypto.hpp"
#include "codec/msgpack.hpp"
#include "util/error.hpp"

namespace veyra::codec {

// The sealed bytes (a multiple of 16, at least 16) under `key` (16 raw
// bytes), or "encode error".
template <Record T>
util::Result<std::string> EncodeDataWith(std::string_view key, const T& record) {
  auto sealed = Sm4EcbEncode(key, toMsgpack(record));
  if (!sealed) return util::fail("encode error");
  return sealed;
}

// Sealed under the built-in data key.
template <Record T>
util::Result<std::string> EncodeData(const T& record) {
  return EncodeDataWith(dataKey(), record);
}

// Empty bytes change nothing. Otherwise the opened map is read into
// `record`: fields absent from it keep their values. Fails with
// "decode error , <cause>" or "marshal error, <cause>" ("EOF" when the
// padding did not check out and nothing was left to read).
template <Record T>
util::Status DecodeDataWith(std::string_view key, std::string_view bytes, T& record) {
  if (bytes.empty()) return {};
  auto plain = Sm4EcbDecode(key, bytes);
  if (!plain) return util::failWrap("decode error , ", plain.error());
  auto st = fromMsgpack(*plain, record);
  if (!st) return util::failWrap("marshal error, ", st.error());
  return {};
}

// Opened under the built-in data key.
template <Record T>
util::Status DecodeData(std::string_view bytes, T& record) {
  return DecodeDataWith(dataKey(), bytes, record);
}

}  // namespace veyra::codec
