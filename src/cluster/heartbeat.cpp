#include "cluster/heartbeat.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <future>
#include <set>

#include "cluster/detail/barrier.hpp"
#include "cluster/detail/runtime_impl.hpp"
#include "codec/json.hpp"
#include "log/log_limit.hpp"
#include "log/logger.hpp"
#include "store/nodes.hpp"

namespace veyra::cluster {

namespace asio = boost::asio;
using asio::ip::udp;

ServerStatus publicView(ServerStatus status) {
  status.ServerSecurityCode.clear();
  return status;
}

// The per-datagram lines, each kind under its own limit.
struct Heartbeat::Lines {
  explicit Lines(const util::TokenBucket::Now& now)
      : trace(logs::kFloodLineEvery, logs::kFloodLineBurst, now ? now : std::chrono::steady_clock::now),
        errors(logs::kFloodLineEvery, logs::kFloodLineBurst, now ? now : std::chrono::steady_clock::now),
        backlogFull(logs::kFloodLineEvery, logs::kFloodLineBurst, now ? now : std::chrono::steady_clock::now),
        registryCap(logs::kFloodLineEvery, logs::kFloodLineBurst, now ? now : std::chrono::steady_clock::now),
        peerFetch(logs::kFloodLineEvery, logs::kFloodLineBurst, now ? now : std::chrono::steady_clock::now) {}
  logs::LineLimit trace;        // "Received data ..." on standard output
  logs::LineLimit errors;       // datagrams that do not open or do not apply
  logs::LineLimit backlogFull;  // datagrams dropped on arrival
  logs::LineLimit registryCap;  // registry entries refused by the caps
  logs::LineLimit peerFetch;    // online lists that could not be fetched
};

struct Heartbeat::Impl : std::enable_shared_from_this<Heartbeat::Impl> {
  Impl(Heartbeat& owner, Runtime& runtime)
      : owner(owner), runtime(runtime), socket(runtime.impl().io), strand(runtime.impl().pool.get_executor()) {}

  Heartbeat& owner;
  Runtime& runtime;
  udp::socket socket;
  // Datagrams are handled in arrival order, one at a time, off the I/O
  // thread (the handling saves the server record).
  asio::strand<asio::thread_pool::executor_type> strand;
  // One byte more than a heartbeat may have, so that a longer datagram
  // shows as such instead of being cut to a plausible prefix.
  std::array<char, kHeartbeatDatagramMax + 1> buffer{};
  udp::endpoint from;
  // Datagrams received and not yet handled. Past the limit new ones are
  // dropped on arrival: the I/O thread reads far faster than a worker
  // opens and saves, and an unbounded queue is what a flood fills.
  std::atomic<std::size_t> backlog{0};
  std::atomic<std::uint64_t> dropped{0};
  std::promise<util::Status> ended;
  bool endedSet = false;
  bool stopping = false;

  // One connected sending socket per registry entry, used only by Call()
  // for blocking sends, never for async operations.
  std::mutex socketsMu;  // the heartbeat socket map and every send on it
  std::map<std::string, std::unique_ptr<udp::socket>> sockets;

  mutable std::mutex announcedMu;  // the list behind the last digest sent
  OnlinePeerList announcedPeers;

  std::mutex fetchMu;  // one fetch per sender at a time
  std::set<std::int64_t> fetching;
  std::atomic<std::uint64_t> failedFetches{0};

  void end(util::Status st) {
    if (endedSet) return;
    endedSet = true;
    ended.set_value(std::move(st));
  }

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), from,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (ec) {
                                  boost::system::error_code ignored;
                                  self->socket.close(ignored);
                                  self->end(self->stopping ? util::Status{}
                                                           : util::Status(util::fail("[err]read:" + ec.message())));
                                  return;
                                }
                                if (n > kHeartbeatDatagramMax) {
                                  self->owner.lines_->errors.printf(
                                      logs::manage(), "[err]Heartbeat report handle: datagram over {} bytes dropped",
                                      kHeartbeatDatagramMax);
                                } else if (self->backlog.load() >= kHeartbeatBacklog) {
                                  self->dropped.fetch_add(1, std::memory_order_relaxed);
                                  self->owner.lines_->backlogFull.write(
                                      logs::cluster(), "[err]heartbeat backlog full, datagram dropped");
                                } else {
                                  self->backlog.fetch_add(1);
                                  std::string datagram(self->buffer.data(), n);
                                  asio::post(self->strand, [self, datagram = std::move(datagram)] {
                                    if (!self->stopping) self->owner.handleDatagramGuarded(datagram);
                                    self->backlog.fetch_sub(1);
                                  });
                                }
                                self->receive();
                              });
  }
};

Heartbeat::Heartbeat(Deps deps)
    : d_(std::move(deps)),
      lines_(std::make_unique<Lines>(d_.lineClock)),
      impl_(std::make_shared<Impl>(*this, d_.runtime)) {}

Heartbeat::~Heartbeat() { stop(); }

ServerStatus Heartbeat::localStatus() const {
  ServerStatus s;
  s.Online = true;
  auto c = d_.server.snapshot();
  s.Active = c.Active;
  s.ServerSecurityCode = c.ServerSecurityCode;
  s.ClusterId = c.ClusterId;
  s.Uuid = c.Uuid;
  s.ClusterIP = c.ClusterIP;
  s.AdvertiseAddress = c.AdvertiseAddress;
  s.ConfigLogNum = c.ConfigLogNum;
  s.ConfigLogDigest = c.ConfigLogDigest;
  s.Weight = c.Weight;
  s.RegistryServers = c.RegistryServers;
  if (d_.tunnelIP) s.TunnelIP = d_.tunnelIP();
  if (d_.metrics) s.System = d_.metrics();
  util::Result<TunnelState> tunnel = d_.tunnel ? d_.tunnel() : util::Result<TunnelState>(util::fail("no tunnel"));
  if (tunnel) {
    s.TunnelStatus = tunnel->Status.empty() ? "running" : tunnel->Status;
    s.PublicKey = tunnel->PublicKey;
    s.OnlinePeers = tunnel->OnlinePeers;
  } else {
    s.TunnelStatus = "stop";
  }
  return s;
}

util::Status Heartbeat::Call() {
  ServerStatus status = localStatus();
  ServerStatus announcement = announced(status);
  {
    // Published before the datagrams leave, so that a receiver fetching on
    // their arrival finds the list they name.
    std::lock_guard lock(impl_->announcedMu);
    impl_->announcedPeers.Digest = announcement.OnlinePeerDigest;
    impl_->announcedPeers.Peers = std::move(status.OnlinePeers);
  }
  const auto sealed = sealHeartbeat(announcement, status.ServerSecurityCode);
  if (!sealed) return util::failWrap("[err] encode fail:", sealed.error());
  // Every registry entry gets it, also those left out of the announcement.
  // The lock is held over the sends as well: an Asio socket is not safe
  // for concurrent use, and Call() may overlap itself.
  std::lock_guard lock(impl_->socketsMu);
  for (const auto& entry : status.RegistryServers) {
    auto& sock = impl_->sockets[entry.ClusterIP];
    if (!sock) {
      boost::system::error_code ec;
      udp::resolver resolver(d_.runtime.impl().io);
      auto found = resolver.resolve(udp::v4(), entry.ClusterIP, std::to_string(d_.port), udp::resolver::flags(), ec);
      if (ec || found.empty()) {
        logs::cluster().println("[err]heartbeat: ", entry.ClusterIP);
        continue;
      }
      auto made = std::make_unique<udp::socket>(d_.runtime.impl().io);
      made->open(udp::v4(), ec);
      if (!ec) made->connect(*found.begin(), ec);
      if (ec) {
        logs::cluster().println("[err]heartbeat: connect fail");
        continue;
      }
      sock = std::move(made);
    }
    boost::system::error_code ec;
    sock->send(asio::buffer(*sealed), 0, ec);
    if (ec) return util::failWrap("[err] send fail:", util::systemError("write udp", ec.value()));
  }
  return {};
}

util::Status Heartbeat::start() {
  auto done = std::make_shared<std::promise<util::Status>>();
  auto f = done->get_future();
  asio::post(d_.runtime.impl().io, [impl = impl_, done, addr = d_.listenAddress, port = d_.port] {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    udp::endpoint ep(ip, port);
    if (!ec) impl->socket.open(ep.protocol(), ec);
    if (!ec) impl->socket.bind(ep, ec);
    if (ec) {
      done->set_value(util::fail("listen fail"));
      return;
    }
    logs::manage().println("启动心跳互联");
    impl->receive();
    done->set_value({});
  });
  return f.get();
}

util::Status Heartbeat::RunHeartbeatServer() {
  auto st = start();
  if (!st) return st;
  return impl_->ended.get_future().get();
}

void Heartbeat::stop() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(d_.runtime.impl().io, [impl = impl_, done] {
    impl->stopping = true;
    boost::system::error_code ec;
    impl->socket.close(ec);
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(2));
  // Let a datagram already being handled finish before the owner goes.
  auto drained = std::make_shared<std::promise<void>>();
  auto g = drained->get_future();
  asio::post(impl_->strand, [drained] { drained->set_value(); });
  g.wait_for(std::chrono::seconds(5));
}

void Heartbeat::handleDatagramGuarded(std::string_view bytes) noexcept {
  try {
    handleDatagram(bytes);
  } catch (...) {
    try {
      lines_->errors.printf(logs::cluster(), "[err]Heartbeat datagram dropped: {}", detail::currentExceptionText());
    } catch (...) {
      // Out of memory for the line too: the datagram is lost, the listener is not.
    }
  }
}

void Heartbeat::handleDatagram(std::string_view bytes) {
  // The trace of every datagram goes to standard output (the service's
  // output file): its length only, never its bytes, which carry the
  // security code. Under a flood only a few datagrams a second are shown.
  if (auto suppressed = lines_->trace.admit()) {
    if (*suppressed > 0) std::printf("(suppressed %llu similar lines)\n", static_cast<unsigned long long>(*suppressed));
    std::printf("Received data length: %zu\n", bytes.size());
    std::fflush(stdout);
  }
  ServerStatus status;
  // A datagram of another network, or of anyone who knows only the data
  // key, does not open under this network's key.
  auto opened = openHeartbeat(bytes, d_.server.snapshot().ServerSecurityCode, status);
  if (!opened) {
    lines_->errors.printf(logs::manage(), "[err]Heartbeat report handle: {}", opened.error().message());
    return;
  }
  if (auto st = updateClusterNode(status); !st) {
    lines_->errors.printf(logs::cluster(), "[err]Heartbeat Update Node: {}", st.error().message());
    return;  // an id held by another installation: nothing of it is taken
  }
  fetchPeersIfStale(status);
  if (auto st = updateRegistryNode(status); !st) {
    lines_->errors.printf(logs::cluster(), "[err]Heartbeat Update Node: {}", st.error().message());
  }
  const bool doubted = d_.claims && d_.claims->doubted(status.ClusterId);
  if (status.ConfigLogNum > d_.server.snapshot().ConfigLogNum && !doubted) {
    d_.server.modify([](store::cServer& c) { c.Active = false; });
  }
}

std::uint64_t Heartbeat::droppedDatagrams() const { return impl_->dropped.load(); }

OnlinePeerList Heartbeat::announcedPeers() const {
  std::lock_guard lock(impl_->announcedMu);
  return impl_->announcedPeers;
}

std::uint64_t Heartbeat::failedPeerFetches() const { return impl_->failedFetches.load(); }

void Heartbeat::fetchPeersIfStale(const ServerStatus& status) {
  if (!d_.clients || !d_.online.stalePeers(status.ClusterId)) return;
  {
    std::lock_guard lock(impl_->fetchMu);
    // A fetch under way brings the newest list anyway; a second one for
    // the same sender would only double the load.
    if (!impl_->fetching.insert(status.ClusterId).second) return;
  }
  auto client = d_.clients->getTransferRpcClient(status.ClusterIP);
  client->callAsync(kOnlinePeersHandle.name, codec::toMsgpackValue(NilStruct{}),
                    util::Context::Clock::now() + kPeerFetchTimeout,
                    [impl = impl_, id = status.ClusterId, uuid = status.Uuid](util::Result<std::string> reply) {
                      // Decoding thousands of entries is no work for the I/O thread.
                      asio::post(impl->strand, [impl, id, uuid, reply = std::move(reply)]() mutable {
                        if (!impl->stopping) impl->owner.takeFetchedPeers(id, uuid, std::move(reply));
                        std::lock_guard lock(impl->fetchMu);
                        impl->fetching.erase(id);
                      });
                    });
}

void Heartbeat::takeFetchedPeers(std::int64_t clusterId, const std::string& uuid, util::Result<std::string> reply) {
  auto failed = [&](const std::string& why) {
    impl_->failedFetches.fetch_add(1, std::memory_order_relaxed);
    lines_->peerFetch.printf(logs::cluster(), "[err]online list of server {}: {}", clusterId, why);
  };
  try {
    if (!reply) return failed(reply.error().message());
    OnlinePeerList list;
    if (auto st = codec::fromMsgpackValue(*reply, list); !st) return failed(st.error().message());
    if (list.Peers.size() > kOnlinePeerListMax) return failed(fmt::format("over {} peers", kOnlinePeerListMax));
    // The digest is what the next heartbeats compare against; one that
    // does not match the entries would make every round fetch again.
    if (onlinePeersDigest(list.Peers) != list.Digest) return failed("digest does not match the list");
    d_.online.putPeers(clusterId, uuid, std::move(list));
  } catch (...) {
    failed(detail::currentExceptionText());
  }
}

util::Status Heartbeat::updateClusterNode(const ServerStatus& status) {
  switch (d_.online.put(status)) {
    case OnlineCache::Put::UuidMismatch:
      return util::fail("uuid not match");
    case OnlineCache::Put::Refreshed:
      return {};
    case OnlineCache::Put::Added:
      break;
  }
  logs::cluster().println("新节点上线:", codec::toJson(publicView(status)).dump(1, '\t'));
  if (d_.addWhiteIP) {
    if (auto st = d_.addWhiteIP(status.ClusterIP); !st) {
      logs::cluster().println("新节点添加白名单错误:", st.error().message());
    }
  }
  return {};
}

util::Status Heartbeat::updateRegistryNode(const ServerStatus& status) {
  RegistryMerge merge;
  auto st = d_.server.update(d_.db, [&](store::cServer& c) { merge = mergeRegistry(c.RegistryServers, status.RegistryServers); });
  if (merge.capHit() || merge.invalid > 0) {
    lines_->registryCap.printf(logs::cluster(),
                               "[err]registry from server {}: {} offered, {} added, refused: list over {} {}, "
                               "registry full ({}) {}, over {} per heartbeat {}, invalid {}",
                               status.ClusterId, status.RegistryServers.size(), merge.added, kRegistryMaxEntries,
                               merge.listTooLong ? "yes" : "no", kRegistryMaxEntries, merge.overCap,
                               kRegistryAdditionsPerHeartbeat, merge.overBatch, merge.invalid);
  }
  return st;
}

util::Result<std::vector<ServerStatus>> Heartbeat::GetOnlineServers(bool excludeLocal, bool withPeers) const {
  if (excludeLocal) return d_.online.list(d_.server.snapshot().ClusterId, withPeers);
  return d_.online.list(std::nullopt, withPeers);
}

void registerStatusMethods(Services& services, Heartbeat& heartbeat, store::Database& db,
                           std::function<std::vector<std::string>()> firewallProxyNets) {
  services.RegisterRpcFn(kHelloHandle,
                         Handler<NilStruct, NilStruct>([](const util::Context&, const NilStruct&, NilStruct&) {
                           return util::ok();
                         }));
  services.RegisterRpcFn(kOnlinePeersHandle, Handler<NilStruct, OnlinePeerList>(
                                                 [&heartbeat](const util::Context&, const NilStruct&,
                                                              OnlinePeerList& reply) -> util::Status {
                                                   reply = heartbeat.announcedPeers();
                                                   return util::ok();
                                                 }));
  services.RegisterRpcFn(
      kServerStatusHandle,
      Handler<NilStruct, codec::AllServerInfo>([&heartbeat, &db, firewallProxyNets](
                                                   const util::Context& ctx, const NilStruct&,
                                                   codec::AllServerInfo& reply) -> util::Status {
        auto online = heartbeat.GetOnlineServers(/*excludeLocal=*/false, /*withPeers=*/false);
        if (!online) return util::fail(online.error());
        for (const auto& s : *online) {
          reply.Infos.push_back(codec::ServerInfo{s.PublicKey, s.AdvertiseAddress, s.ClusterIP, s.TunnelIP, s.Weight});
        }
        if (firewallProxyNets) reply.ProxyNet = firewallProxyNets();
        auto connectors = store::connectorProxyNets(db, ctx);
        if (!connectors) return util::fail(connectors.error());
        reply.ProxyNet.insert(reply.ProxyNet.end(), connectors->begin(), connectors->end());
        return util::ok();
      }));
}

}  // namespace veyra::cluster
