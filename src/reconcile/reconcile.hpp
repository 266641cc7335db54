// Peer reconciliation: one pass brings the peers of this server's device in
// line with what the cluster knows. Clients quiet everywhere are dropped,
// clients online at another server and every enrolled node are added,
// connectors gone quiet lose their proxy networks, and a proxy network that
// no live connector carries goes to the live connector of highest weight,
// with a host route. A pass changes only the device and host routes, never
// the database.
//
// The cluster's knowledge comes in through ReconcileSources, so the pass
// can run against fakes in tests and against the process's cluster in the
// daemon (clusterSources). A subsystem of its own above both the tunnel and
// the cluster, since the cluster already depends on the tunnel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/status.hpp"
#include "store/model.hpp"
#include "tunnel/shared_read.hpp"
#include "util/error.hpp"
#include "wg/device_config.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::tunnel {
class Tunnel;
}  // namespace veyra::tunnel

namespace veyra::cluster {
class Cluster;
}

namespace veyra::reconcile {

// A peer whose last handshake is younger than this is live; the heartbeat
// reports exactly these peers as online, so both sides must agree.
inline constexpr auto kPeerLiveWindow = std::chrono::seconds(180);

using WallClock = std::chrono::system_clock;

// Clients online at other servers that one pass adds at most; the rest
// follow in the next passes (every 3 s), this many each. Thousands coming
// online elsewhere at once made passes of over a second on a busy machine
// (converting, logging, indexing and applying each one in this daemon and
// the tunnel process), during which logins queue for the device. A server
// learns of other servers' clients in steps of a few hundred to two
// thousand per pass anyway, so the cap rarely delays anyone by more than
// one pass.
inline constexpr std::size_t kMaxClientAdditionsPerPass = 1000;

// The window in force: kPeerLiveWindow, or the whole seconds of
// VEYRA_PEER_LIVE_WINDOW_S when that is set, for labs that fail connectors
// over. Read once per process. It can only be lowered, and never below
// kMinPeerLiveWindow: a peer rekeys only every two minutes or so, and a
// shorter window would call a quiet but healthy connector dead.
inline constexpr auto kMinPeerLiveWindow = std::chrono::seconds(150);
std::chrono::seconds peerLiveWindow();
// The window a setting's text asks for (nullptr: not set), as above.
std::chrono::seconds liveWindowFromSetting(const char* text);

// True when the peer completed a handshake less than peerLiveWindow()
// before `now`; a peer that never shook hands is not live.
bool isPeerLive(const wg::PeerSnapshot& peer, WallClock::time_point now);

struct ReconcileSources {
  store::Database* db = nullptr;  // node and connector tables
  // The tunnel whose device is reconciled, with its record (the device's
  // name, the pool and the interface address); a pass without it fails
  // with kNoTunnelConfiguration.
  tunnel::Tunnel* tunnel = nullptr;
  // Every server currently online, this one included.
  std::function<util::Result<std::vector<cluster::ServerStatus>>()> onlineServers;
  // True while the key was handed out by a login in the last 15 s.
  std::function<bool(const std::string& publicKey)> isWaitingUserOnline;
  // Compared with the device's handshake times, which are wall-clock.
  std::function<WallClock::time_point()> now = WallClock::now;
  // The device as the pass sees it; empty: read afresh. The process's
  // pass shares the heartbeat's read (tunnel::RecentDevice).
  std::function<util::Result<tunnel::SharedSnapshot>()> readDevice;
  // The registry servers' cluster addresses. A proxy network covering one,
  // or overlapping the secure network, is never handed to a connector
  // (stored by a server that did not refuse it): routed into the tunnel it
  // would cut servers or members off. Empty: none known.
  std::function<std::vector<std::string>()> clusterAddresses;
  // kMaxClientAdditionsPerPass, smaller in tests.
  std::size_t maxClientAdditions = kMaxClientAdditionsPerPass;
};

inline constexpr char kNoTunnelConfiguration[] = "reconcile: no tunnel configuration";

// The sources of the process: its database and tunnel (read through the
// shared read), the cluster's online servers and waiting list, the system
// clock.
// All three must outlive every pass.
ReconcileSources clusterSources(cluster::Cluster& cluster, store::Database& db, tunnel::Tunnel& tunnel);

// One pass. Fails with "安全网络未运行" when the device cannot be read,
// with the database's error, with "node proxy net error:%s" for a node
// network that does not parse (the rest of the row and of the pass is
// applied all the same; every pass reports it until the row is fixed),
// and with the error of an Online that could not add a peer (a peer added
// concurrently by login or an overlapping pass gives "节点%s已经在线";
// the next pass finds the device consistent). Thread-safe: overlapping
// passes share nothing but the device.
util::Status CheckPeers(const ReconcileSources& sources);

// A node row with its proxy networks in network-address form.
struct ReconcileNode {
  store::Node row;
  std::vector<std::string> proxyNets;
};
// Node rows keyed by public key. Its order decides which of two connectors
// of equal weight takes a network: the smaller key wins.
using ReconcileNodeMap = std::map<std::string, ReconcileNode>;

// The two steps of a pass, in this order, on the one read of the device
// the pass starts with (the peers the first step adds have no handshake
// yet, so the second would not count them anyway); exposed for the pass's
// tests.
util::Status handleUserAndNodes(const ReconcileSources& sources, const std::vector<wg::PeerSnapshot>& devicePeers,
                                const ReconcileNodeMap& nodes);
util::Status handelProxyNet(const ReconcileSources& sources, const std::vector<wg::PeerSnapshot>& devicePeers,
                            const ReconcileNodeMap& nodes);

}  // namespace veyra::reconcile
