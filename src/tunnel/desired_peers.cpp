#include "tunnel/desired_peers.hpp"

#include <algorithm>
#include <utility>

#include "store/sysconf.hpp"
#include "tunnel/keys.hpp"
#include "wg/uapi.hpp"

namespace veyra::tunnel {
namespace {

std::int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DesiredPeers::DesiredPeers(Clock clock) : clock_(clock ? std::move(clock) : Clock(systemSeconds)) {}

void DesiredPeers::setPersist(Persist persist, Writes writes) {
  std::lock_guard outer(persistMu_);
  persist_ = std::move(persist);
  writes_ = writes;
}

void DesiredPeers::changed() {
  if (writes_ == Writes::WithEachChange) {
    persist();
    return;
  }
  std::lock_guard lock(mu_);
  dirty_ = true;
}

void DesiredPeers::put(const PeerConf& peer) { put(std::vector<PeerConf>{peer}); }

void DesiredPeers::put(const std::vector<PeerConf>& peers) {
  if (peers.empty()) return;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    for (const auto& peer : peers) {
      DesiredPeer& entry = peers_[peer.PublicKey];
      // The same key is the same participant: where it was last seen stays
      // known when it comes back without an endpoint (reconciliation adding
      // it to a device that is still being restored).
      std::string learnt = std::move(entry.Peer.Endpoint);
      entry.Peer = peer;
      if (entry.Peer.Endpoint.empty()) entry.Peer.Endpoint = std::move(learnt);
      entry.LastSeen = now;
    }
  }
  changed();
}

void DesiredPeers::erase(const std::string& publicKey) { erase(std::vector<std::string>{publicKey}); }

void DesiredPeers::erase(const std::vector<std::string>& publicKeys) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& key : publicKeys) {
      persistedSeen_.erase(key);
      if (peers_.erase(key) > 0) removed = true;
    }
  }
  if (removed) changed();
}

void DesiredPeers::editAllowed(const std::string& publicKey, bool replace, const std::vector<std::string>& networks) {
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(publicKey);
    if (it == peers_.end()) return;
    auto& allowed = it->second.Peer.AllowedIPs;
    if (replace) allowed.clear();
    for (const auto& n : networks)
      if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) allowed.push_back(n);
  }
  changed();
}

void DesiredPeers::observe(const wg::DeviceSnapshot& device) {
  // The texts first, outside the lock: for thousands of peers they take
  // milliseconds, and every login's put waits for the lock.
  struct Seen {
    std::string key;
    std::string endpoint;  // empty: none
  };
  std::vector<Seen> texts;
  texts.reserve(device.peers.size());
  for (const auto& peer : device.peers)
    texts.push_back({keyToBase64(peer.publicKey), peer.endpoint ? wg::formatEndpoint(*peer.endpoint) : ""});
  bool worthSaving = false;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < device.peers.size(); ++i) {
      const auto& peer = device.peers[i];
      auto it = peers_.find(texts[i].key);
      if (it == peers_.end()) continue;
      DesiredPeer& entry = it->second;
      if (peer.endpoint) {
        auto& endpoint = texts[i].endpoint;
        if (endpoint != entry.Peer.Endpoint) {
          entry.Peer.Endpoint = std::move(endpoint);
          worthSaving = true;
        }
      }
      if (peer.lastHandshake) {
        auto seen = std::chrono::duration_cast<std::chrono::seconds>(peer.lastHandshake->time_since_epoch()).count();
        if (seen > entry.LastSeen) {
          entry.LastSeen = seen;
          if (seen - persistedSeen_[it->first] >= kSeenSaveStep.count()) worthSaving = true;
        }
      }
    }
  }
  if (worthSaving || dirtyNow()) persist();
}

bool DesiredPeers::dirtyNow() const {
  std::lock_guard lock(mu_);
  return dirty_ && !writing_;
}

void DesiredPeers::restore(const DesiredPeersRecord& record, std::chrono::seconds window) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  peers_.clear();
  persistedSeen_.clear();
  for (const auto& entry : record.Peers) {
    if (entry.Peer.PublicKey.empty() || entry.LastSeen + window.count() <= now) continue;
    peers_[entry.Peer.PublicKey] = entry;
    persistedSeen_[entry.Peer.PublicKey] = entry.LastSeen;
  }
}

std::vector<DesiredPeer> DesiredPeers::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<DesiredPeer> out;
  out.reserve(peers_.size());
  for (const auto& [key, entry] : peers_) out.push_back(entry);
  return out;
}

DesiredPeersRecord DesiredPeers::recordLocked() {
  DesiredPeersRecord record;
  for (const auto& [key, entry] : peers_) {
    record.Peers.push_back(entry);
    persistedSeen_[key] = entry.LastSeen;
  }
  return record;
}

void DesiredPeers::persist() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    // A write under way takes this change in its next round: a burst of
    // logins made a write of the whole list (thousands of peers, sealed)
    // each, one after the other.
    if (writing_) return;
    writing_ = true;
  }
  std::lock_guard outer(persistMu_);
  for (int round = 0;; ++round) {
    DesiredPeersRecord record;
    {
      std::lock_guard lock(mu_);
      // Two rounds at most: the caller is a login or a pass, not a writer
      // for good. What changed after them is written by the next change
      // or the next observation (every 3 s).
      if (!dirty_ || round == kPersistRounds) {
        writing_ = false;
        return;
      }
      dirty_ = false;
      record = recordLocked();
    }
    if (persist_) persist_(record);
  }
}

void DesiredPeers::persistNow() {
  // Waits for a write under way and writes after it, whatever it covered.
  std::lock_guard outer(persistMu_);
  DesiredPeersRecord record;
  {
    std::lock_guard lock(mu_);
    dirty_ = false;
    record = recordLocked();
  }
  if (persist_) persist_(record);
}

void DesiredPeers::clear() {
  std::lock_guard lock(mu_);
  peers_.clear();
  persistedSeen_.clear();
}

util::Status SaveDesiredPeers(store::Database& db, const DesiredPeersRecord& record) {
  return store::Save(db, kDesiredPeersKey, record);
}

util::Result<DesiredPeersRecord> LoadDesiredPeers(store::Database& db) {
  DesiredPeersRecord record;
  if (auto st = store::Get(db, kDesiredPeersKey, record); !st) return util::fail(st.error());
  return record;
}

}  // namespace veyra::tunnel
