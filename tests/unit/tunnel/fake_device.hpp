// Test doubles for the tunnel's outside seams: a WireGuard device kept in
// memory behind the configuration-client interface, and a runner that
// writes into the same event list so tests can check the order of device
// changes and route commands.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_process_runner.hpp"
#include "tunnel/keys.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/wg_config.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "wg/config_client.hpp"

namespace veyra::tunnel::testing {

// A key of 32 equal bytes, and its Base64 text: distinct peers by one byte.
inline wg::Key keyOf(std::uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  return k;
}
inline std::string b64(std::uint8_t fill) { return keyToBase64(keyOf(fill)); }
inline util::IpNet net(const char* text) { return *util::IpNet::parseCidr(text); }

// A peer as the device reports it, and a request to bring one online.
inline wg::PeerSnapshot present(std::uint8_t fill, std::vector<util::IpNet> ips) {
  wg::PeerSnapshot p;
  p.publicKey = keyOf(fill);
  p.allowedIps = std::move(ips);
  return p;
}

inline PeerConf request(std::uint8_t fill, std::vector<std::string> ips) {
  PeerConf p;
  p.PublicKey = b64(fill);
  p.AllowedIPs = std::move(ips);
  return p;
}

struct FakeDevice {
  std::mutex mu;
  std::string name = "vy";
  wg::DeviceSnapshot state;
  std::optional<util::Error> openError;  // opening the client fails
  int opens = 0;                         // clients opened, failed ones too
  std::optional<util::Error> getError;   // GetDevice fails
  std::optional<util::Error> setError;   // SetDevice fails (nothing applied)
  std::vector<wg::DeviceConfig> sets;    // every SetDevice, in order
  std::vector<std::string> events;       // "set", "ip -4 route ..." in order

  // What the kernel does with a change.
  void apply(const wg::DeviceConfig& change) {
    if (change.privateKey) state.privateKey = change.privateKey;
    if (change.listenPort) state.listenPort = *change.listenPort;
    if (change.replacePeers) state.peers.clear();
    for (const auto& p : change.peers) {
      auto it = std::find_if(state.peers.begin(), state.peers.end(),
                             [&](const wg::PeerSnapshot& s) { return s.publicKey == p.publicKey; });
      if (p.remove) {
        if (it != state.peers.end()) state.peers.erase(it);
        continue;
      }
      if (it == state.peers.end()) {
        if (p.updateOnly) continue;
        it = state.peers.insert(state.peers.end(), wg::PeerSnapshot{});
        it->publicKey = p.publicKey;
      }
      if (p.endpoint) it->endpoint = p.endpoint;
      if (p.replaceAllowedIps) it->allowedIps.clear();
      for (const auto& n : p.allowedIps)
        if (std::find(it->allowedIps.begin(), it->allowedIps.end(), n) == it->allowedIps.end())
          it->allowedIps.push_back(n);
    }
  }
};

class FakeClient final : public wg::ConfigClient {
 public:
  explicit FakeClient(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  util::Result<wg::DeviceSnapshot> GetDevice(const std::string& name) override {
    std::lock_guard lock(device_->mu);
    if (device_->getError) return util::fail(*device_->getError);
    if (name != device_->name) return util::fail("no such device", ENOENT);
    auto s = device_->state;
    s.name = name;
    return s;
  }

  util::Status SetDevice(const std::string& name, const wg::DeviceConfig& change) override {
    std::lock_guard lock(device_->mu);
    device_->events.push_back("set");
    device_->sets.push_back(change);
    if (device_->setError) return util::fail(*device_->setError);
    if (name != device_->name) return util::fail("no such device", ENOENT);
    device_->apply(change);
    return util::ok();
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

// Records into the device's event list, answers from a RecordingProcessRunner.
class EventRunner final : public util::ProcessRunner {
 public:
  explicit EventRunner(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

  util::Result<util::ProcessResult> run(const std::vector<std::string>& argv,
                                        const util::ProcessOptions& options = {}) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    {
      std::lock_guard lock(device_->mu);
      device_->events.push_back(line);
    }
    return recorder.run(argv, options);
  }

  util::RecordingProcessRunner recorder;

 private:
  std::shared_ptr<FakeDevice> device_;
};

// A tunnel on the fakes for one test: a device in memory and a runner
// recording into its event list.
class FakeSeams {
 public:
  FakeSeams() : device(std::make_shared<FakeDevice>()), runner(device), tunnel(config, seams(device, runner)) {}
  FakeSeams(const FakeSeams&) = delete;
  FakeSeams& operator=(const FakeSeams&) = delete;

  std::shared_ptr<FakeDevice> device;
  EventRunner runner;
  // The server's defaults: interface "vy", tunnel address 100.100.100.1,
  // pool 100.100.0.0/16.
  WGConfigRecord config;
  Tunnel tunnel;

 private:
  static Tunnel::Seams seams(const std::shared_ptr<FakeDevice>& d, EventRunner& runner) {
    Tunnel::Seams s;
    s.openConfigClient = [d]() -> util::Result<std::unique_ptr<wg::ConfigClient>> {
      {
        std::lock_guard lock(d->mu);
        ++d->opens;
        if (d->openError) return util::fail(*d->openError);
      }
      return std::unique_ptr<wg::ConfigClient>(std::make_unique<FakeClient>(d));
    };
    s.runner = &runner;
    return s;
  }
};

}  // namespace veyra::tunnel::testing
