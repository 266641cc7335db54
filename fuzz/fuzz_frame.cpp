// RPC frames as the server reads them off a connection: the 16 header
// bytes first, then the body of the announced length. The input is the
// header followed by the body; the body is also decoded under a header
// whose length field is patched to fit, so the block parser is reached by
// every input rather than only by those with a matching length. A frame
// that decodes must encode back to a frame that decodes to the same thing.
#include <cstring>

#include "cluster/frame.hpp"
#include "util/context.hpp"
#include "fuzz_support.hpp"

using namespace veyra;

namespace {

bool sameFrame(const cluster::Frame& a, const cluster::Frame& b) {
  return a.version == b.version && a.flags == b.flags && a.serialization == b.serialization &&
         a.sequence == b.sequence && a.path == b.path && a.method == b.method && a.metadata == b.metadata &&
         a.payload == b.payload;
}

void roundTrip(const cluster::Frame& frame) {
  std::string bytes = cluster::encodeFrame(frame);
  std::string_view header(bytes.data(), cluster::kFrameHeaderSize);
  auto again = cluster::decodeFrame(header, std::string_view(bytes).substr(cluster::kFrameHeaderSize));
  fuzz::require(again.has_value(), "an encoded frame decodes");
  fuzz::require(sameFrame(frame, *again), "decode(encode(frame)) == frame");
  // The server turns this into a deadline on the clock.
  if (auto left = frame.serverTimeout()) util::Context::background().withTimeout(*left);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  std::string_view header = input.substr(0, cluster::kFrameHeaderSize);
  std::string_view body = input.substr(header.size());

  auto announced = cluster::parseFrameHeader(header);
  if (auto frame = cluster::decodeFrame(header, body)) {
    fuzz::require(announced.has_value() && *announced == body.size(), "a decoded frame had a valid header");
    roundTrip(*frame);
  }

  if (header.size() == cluster::kFrameHeaderSize && body.size() <= cluster::kMaxFrameLength) {
    char patched[cluster::kFrameHeaderSize];
    std::memcpy(patched, header.data(), sizeof patched);
    patched[0] = static_cast<char>(cluster::kFrameMagic);
    auto length = static_cast<std::uint32_t>(body.size());
    for (int k = 0; k < 4; ++k) patched[12 + k] = static_cast<char>(length >> (24 - 8 * k));
    if (auto frame = cluster::decodeFrame(std::string_view(patched, sizeof patched), body)) roundTrip(*frame);
  }
  return 0;
}
