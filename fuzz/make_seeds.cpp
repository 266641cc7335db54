// Writes the binary seeds of fuzz/corpus/ with the program's own encoders:
// RPC frames, MessagePack payloads, sealed knocks and sealed heartbeats.
// The text seeds (configuration lines, JSON, requests) are written by hand.
// Run it again after a wire format changes:
//   build-fuzz/fuzz/veyra_fuzz_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "cluster/frame.hpp"
#include "cluster/rpc.hpp"
#include "cluster/status.hpp"
#include "codec/msgpack.hpp"
#include "codec/seal.hpp"
#include "firewall/knock_packet.hpp"
#include "ops/users.hpp"

using namespace veyra;
namespace fs = std::filesystem;

namespace {

// Builds sample records, encodes them and writes each result as a named file in a directory per
// fuzz target: msgpack, frame, knock and heartbeat. The MessagePack payloads come first because
// the frame seeds reuse two of them. Knock and heartbeat seeds come in a sealed and a plain form.
// Files are written as the program goes, so an early exit leaves the earlier directories filled.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  // Binary mode keeps newline bytes as they are. An existing file is truncated, so a rerun
  // replaces the seed.
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Fixed values, so the msgpack seed and both heartbeat seeds describe the same server.
cluster::ServerStatus sampleStatus() {
  cluster::ServerStatus s;
  s.Online = s.Active = true;
  s.ServerSecurityCode = build::kDefaultServerSecurityCode;
  s.ClusterId = 2;
  s.Uuid = "6f1c2a9e-8d3b-4c1e-9a57-0b4f3e2d1c00";
  s.ClusterIP = "10.0.0.2";
  s.AdvertiseAddress = "198.51.100.2:51820";
  s.ConfigLogNum = 17;
  s.PublicKey = "mCqkG0hb6f8sVq1ZqJZ3m0K8oY1t4Qm9Kq2l6cW1H0E=";
  s.TunnelStatus = "running";
  s.TunnelIP = "172.16.0.1";
  s.Weight = 10;
  s.OnlinePeers = {{"Yq7dJ8Zp1t5mQ3oF0xK2rW9nB4vC6aE8hL1sD3gU5jI=", "172.16.0.9/32"}};
  s.RegistryServers = {{1, "10.0.0.1"}, {2, "10.0.0.2"}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  fs::path root = argv[1];

  ops::UserUpdateInfoInput update{"172.16.0.9/32", "", "alice"};
  cluster::ConfigLog row{5, "UserUpdateInfo", "{\"tunnelAddr\":\"172.16.0.9/32\",\"nickname\":\"alice\"}"};
  // The frame seeds pick entries by position: 0 is the update record, 2 the integer. Add new
  // entries at the end, or those indexes must change too.
  std::vector<std::pair<std::string, std::string>> payloads = {
      {"user_update", codec::toMsgpackValue(update)},
      {"text", codec::toMsgpackValue(std::string("10.9.0.0/16"))},
      {"integer", codec::toMsgpackValue(std::int64_t{3})},
      {"config_logs", codec::toMsgpackValue(std::vector<cluster::ConfigLog>{row, row})},
      {"status", codec::toMsgpack(sampleStatus())},
  };
  for (const auto& [name, bytes] : payloads) put(root / "msgpack", name, bytes);

  auto request = cluster::makeRequest(7, "Transfer", "UserUpdateInfo", payloads[0].second);
  // Added before the request is encoded, or the seed would lack it; the value is decimal text.
  request.metadata.emplace_back(std::string(cluster::kServerTimeoutKey), "4999");
  put(root / "frame", "request", cluster::encodeFrame(request));
  put(root / "frame", "response", cluster::encodeFrame(cluster::makeResponse(request, payloads[2].second)));
  put(root / "frame", "error", cluster::encodeFrame(cluster::makeErrorResponse(request, "no such method")));

  // First byte even: the datagram as sent; odd: the plain text to seal.
  auto knock = firewall::buildKnock(build::kDefaultKnockSecurityCode, "tcp", 443, codec::Bytes(16, 0x5a));
  firewall::knockMsg msg{build::kDefaultKnockSecurityCode, "udp", 51820, codec::Bytes(16, 0xa5)};
  if (!knock) return 1;
  put(root / "knock", "sealed", "\x00" + *knock);
  // The leading byte 1 is odd, so the knock target seals the rest itself before opening it.
  put(root / "knock", "plain", "\x01" + codec::toMsgpack(msg));

  auto beat = codec::EncodeData(sampleStatus());
  if (!beat) return 1;
  // One zero byte, which is even: the heartbeat target takes the rest as the datagram, unchanged.
  put(root / "heartbeat", "sealed", std::string(1, '\0') + *beat);
  put(root / "heartbeat", "plain", "\x01" + codec::toMsgpack(sampleStatus()));
  return 0;
}
