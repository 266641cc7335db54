/*
 * Mirrors the device's peers in two maps that must agree: the networks of each key, and the key
 * that holds each network text. A full read is bracketed by stamp() before it and refresh() after
 * it, while applied() edits the maps in place and invalidate() empties them. One mutex guards the
 * maps, the known flag and the change counter that ties these calls together.
 */
#include "tunnel/device_index.hpp"

namespace veyra::tunnel {

std::uint64_t DeviceIndex::stamp() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void DeviceIndex::refresh(const wg::DeviceSnapshot& device, std::uint64_t stamp) {
  Peers fresh;
  for (const auto& p : device.peers) {
    fresh.allowed[p.publicKey] = p.allowedIps;
    for (const auto& n : p.allowedIps) fresh.holder[n.toText()] = p.publicKey;
  }
  {
    std::lock_guard lock(mu_);
    // With stamp 7 taken and a change applied during the read, the counter is 8 and the read is
    // dropped.
    if (stamp != changes_) return;
    // The old maps go after the lock: freeing thousands of entries held
    // up the logins that look up the index.
    std::swap(peers_, fresh);
    publicKey_ = device.publicKey;
    known_ = true;
  }
}

void DeviceIndex::removeLocked(const wg::Key& key) {
  auto it = peers_.allowed.find(key);
  if (it == peers_.allowed.end()) return;
  for (const auto& n : it->second) {
    auto h = peers_.holder.find(n.toText());
    // The network may have moved to another peer; only an entry still naming this key goes.
    if (h != peers_.holder.end() && h->second == key) peers_.holder.erase(h);
  }
  peers_.allowed.erase(it);
}

void DeviceIndex::applied(const wg::DeviceConfig& change) {
  std::lock_guard lock(mu_);
  // Counted even while unknown, so that a read already under way cannot bring back the state
  // before this change.
  ++changes_;
  if (!known_) return;
  // A new private key changes the public one; the next read tells it.
  if (change.privateKey) known_ = false;
  if (change.replacePeers) peers_ = {};
  for (const auto& p : change.peers) {
    if (p.remove) {
      removeLocked(p.publicKey);
      continue;
    }
    auto it = peers_.allowed.find(p.publicKey);
    if (it == peers_.allowed.end()) {
      if (p.updateOnly) continue;
      it = peers_.allowed.emplace(p.publicKey, std::vector<util::IpNet>{}).first;
    }
    if (p.replaceAllowedIps) {
      for (const auto& n : it->second) {
        auto h = peers_.holder.find(n.toText());
        if (h != peers_.holder.end() && h->second == p.publicKey) peers_.holder.erase(h);
      }
      it->second.clear();
    }
    for (const auto& n : p.allowedIps) {
      auto text = n.toText();
      // The device moves a network to the peer that names it last.
      auto h = peers_.holder.find(text);
      if (h != peers_.holder.end() && h->second != p.publicKey) {
        auto& other = peers_.allowed[h->second];
        std::erase_if(other, [&](const util::IpNet& o) { return o.toText() == text; });
      }
      peers_.holder[text] = p.publicKey;
      bool present = false;
      for (const auto& o : it->second) present = present || o.toText() == text;
      if (!present) it->second.push_back(n);
    }
  }
}

void DeviceIndex::invalidate() {
  // Declared before the lock, so it is destroyed after the unlock and the old entries are freed
  // outside it.
  Peers old;
  std::lock_guard lock(mu_);
  ++changes_;
  known_ = false;
  std::swap(peers_, old);
}

std::optional<wg::DeviceSnapshot> DeviceIndex::holding(const std::string& net) const {
  std::lock_guard lock(mu_);
  if (!known_) return std::nullopt;
  wg::DeviceSnapshot out;
  out.publicKey = publicKey_;
  auto h = peers_.holder.find(net);
  // Known but held by nobody: a snapshot without peers, unlike the empty optional for unknown.
  if (h == peers_.holder.end()) return out;
  wg::PeerSnapshot peer;
  peer.publicKey = h->second;
  if (auto it = peers_.allowed.find(h->second); it != peers_.allowed.end()) peer.allowedIps = it->second;
  out.peers.push_back(std::move(peer));
  return out;
}

}  // namespace veyra::tunnel
