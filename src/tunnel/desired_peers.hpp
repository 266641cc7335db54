// The peers this server has put on its WireGuard device and wants there:
// clients logged in here, clients online at other servers, nodes and
// connectors with the networks they carry. Every peer change of peers.hpp
// (Online, Offline, EditRuntimePeer, DelRunTimePeer) is recorded here, so
// that a device that went away with its tunnel process, or with the
// daemon's restart, can be given back everything it held
// (reapply.hpp). The holder also learns from the device where each peer was
// last seen (endpoint and handshake time): a restored device can then start
// the handshake itself, and a restarted daemon keeps only the peers seen
// within the liveness window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "tunnel/wg_config.hpp"
#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::tunnel {

// One wanted peer. `Peer.Endpoint` is the last endpoint the device reported
// for it (empty until its first handshake, unless it was configured).
struct DesiredPeer {
  PeerConf Peer;
  std::int64_t LastSeen = 0;  // Unix seconds: when it was added, or its latest handshake since

  static constexpr auto fields() {
    return std::tuple{codec::field("Peer", "peer", &DesiredPeer::Peer),
                      codec::field("LastSeen", "lastSeen", &DesiredPeer::LastSeen)};
  }
  bool operator==(const DesiredPeer&) const = default;
};

// The stored form, sealed in the configuration-record store.
struct DesiredPeersRecord {
  std::vector<DesiredPeer> Peers;

  static constexpr auto fields() { return std::tuple{codec::field("Peers", "peers", &DesiredPeersRecord::Peers)}; }
  bool operator==(const DesiredPeersRecord&) const = default;
};

inline constexpr const char* kDesiredPeersKey = "tunnelPeersConfig";

class DesiredPeers {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds
  using Persist = std::function<void(const DesiredPeersRecord&)>;

  // A handshake time that moved by less than this since the stored one is
  // not worth a database write: the liveness window (180 s) only needs the
  // stored time to be roughly right, and every peer shakes hands every two
  // minutes.
  static constexpr std::chrono::seconds kSeenSaveStep{60};

  explicit DesiredPeers(Clock clock = nullptr);

  // When a change (put, erase, editAllowed) is written.
  enum class Writes {
    WithEachChange,   // at once, by the caller making it
    WithObservation,  // by the next observe() or persistNow()
  };
  // Called with the whole content after every change that matters to a
  // restart; empty: nothing is kept. Calls are serialised, and each one
  // gets the content at the time it runs, so the last write is the latest.
  // With Writes::WithObservation a login or a pass never waits for a write
  // of the whole list (thousands of peers, sealed): the daemon observes the
  // device every 3 s, and a change made in the last 3 s before a crash is
  // what a restart can miss.
  void setPersist(Persist persist, Writes writes = Writes::WithEachChange);

  // A peer the device took: replaces an entry of the same key, seen now,
  // keeping its learnt endpoint when `peer` names none.
  void put(const PeerConf& peer);
  // put for a batch, with one write: a pass adding thousands of peers
  // wrote the whole list once per peer.
  void put(const std::vector<PeerConf>& peers);
  // The peer is no longer wanted (it may already be gone from the device).
  void erase(const std::string& publicKey);
  void erase(const std::vector<std::string>& publicKeys);  // with one write
  // An in-place change of a wanted peer's allowed networks: `replace` makes
  // `networks` its whole list, otherwise they are added (no duplicates).
  // A key that is not wanted stays unwanted.
  void editAllowed(const std::string& publicKey, bool replace, const std::vector<std::string>& networks);

  // Folds in what the device reports: endpoints learnt from handshakes and
  // handshake times. Peers on the device that are not wanted are ignored.
  // Persists when an endpoint changed or a time moved by kSeenSaveStep,
  // or when a change is still unwritten (a write under way during a burst
  // takes the changes of its next round only).
  void observe(const wg::DeviceSnapshot& device);

  // Replaces the content with the entries of `record` seen less than
  // `window` ago; the others are dropped. Does not persist.
  void restore(const DesiredPeersRecord& record, std::chrono::seconds window);

  // The content in key order.
  std::vector<DesiredPeer> snapshot() const;
  // Hands the content to the persist function now.
  void persistNow();
  void clear();

 private:
  // The content, noting each LastSeen as persisted.
  DesiredPeersRecord recordLocked();
  void persist();
  // After a change: written now or left for the next observation.
  void changed();
  // A change not written yet, and no write under way to take it.
  bool dirtyNow() const;
  static constexpr int kPersistRounds = 2;

  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, DesiredPeer> peers_;
  std::map<std::string, std::int64_t> persistedSeen_;  // LastSeen as last handed to persist
  bool dirty_ = false;    // changed since the content last handed to persist
  bool writing_ = false;  // a persist call is handing it over
  std::mutex persistMu_;  // taken before mu_, never inside it
  Persist persist_;
  std::atomic<Writes> writes_{Writes::WithEachChange};
};

// The stored record under kDesiredPeersKey; an empty record when none is
// stored. Store errors are returned unchanged.
util::Status SaveDesiredPeers(store::Database& db, const DesiredPeersRecord& record);
util::Result<DesiredPeersRecord> LoadDesiredPeers(store::Database& db);

}  // namespace veyra::tunnel
