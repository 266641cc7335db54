/*
 * Keeps this server's configuration level with the most advanced online server and answers the
 * calls others make for log rows and settings. A pass picks a source by announced number,
 * downloads the rows after its own, judges the delivery and replays them one by one, switching the
 * record's Active flag as it goes. The server record is the shared state: its ConfigLogNum decides
 * what to ask for and which row may run next. The digest backfill prepares the stored log for
 * comparison with other servers.
 */
#include "cluster/config_log.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include "cluster/detail/barrier.hpp"
#include "cluster/sequencer.hpp"
#include "codec/crypto.hpp"
#include "log/logger.hpp"
#include "store/config_log.hpp"
#include "store/database.hpp"

namespace veyra::cluster {
namespace {

// host:port resolved as an IPv4 UDP address, names allowed.
bool resolvesAsUdp4(const std::string& hostPort) {
  // Splits at the last colon: "node:7000" gives host "node" and port "7000", while "node" and
  // "node:" are refused. For ":7000" the host goes to getaddrinfo as null, which stands for the
  // local machine.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon + 1 == hostPort.size()) return false;
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

}  // namespace

util::Status ConfigLogService::SyncConfig() {
  std::unique_lock lock(syncLock_, std::try_to_lock);
  // A skipped pass counts as success, so the periodic job sees no error just because the previous
  // pass is still at work.
  if (!lock.owns_lock()) return {};
  // The pass runs on a job thread: nothing it meets may end the process.
  try {
    return syncPass(util::Context::background().withTimeout(passTimeout_));
  } catch (...) {
    auto text = detail::currentExceptionText();
    logs::cluster().println("[err]catch-up pass failed:", text);
    return util::fail("catch-up pass failed: " + text);
  }
}

util::Status ConfigLogService::syncPass(const util::Context& pass) {
  auto others = d_.onlineOthers();
  if (!others) return util::fail(others.error());
  if (d_.divergence) {
    // One snapshot supplies the id, number and digest, so that the digest compared belongs to the
    // number it is compared under. The comparison comes before the catch-up and uses the log as it
    // stands at the start of the pass.
    auto local = d_.server.snapshot();
    d_.divergence->observe(local.ClusterId, local.ConfigLogNum, local.ConfigLogDigest, *others,
                           [&](std::int64_t number) { return digestAt(pass, number); });
  }
  // Of equal announcements the first wins, as only a greater number replaces the choice: with 7, 9
  // and 9 the first server at 9 is asked. Servers held back by the claims are passed over, so one
  // that fails to deliver does not hide another that could.
  const ServerStatus* best = nullptr;
  for (const auto& s : *others) {
    if (d_.claims && d_.claims->heldBack(s.ClusterId)) continue;
    if (!best || s.ConfigLogNum > best->ConfigLogNum) best = &s;
  }
  if (best && best->ConfigLogNum > d_.server.snapshot().ConfigLogNum) {
    logs::manage().println("发现更新的配置，尝试同步");
    // A server that once failed to deliver is asked first and only holds
    // this one inactive once it hands out the next row.
    const bool doubted = d_.claims && d_.claims->doubted(best->ClusterId);
    // Going inactive before the download marks this server as behind for the whole time it is
    // catching up. For a doubted source the flag is left to noteDelivery().
    if (!doubted) d_.server.modify([](store::cServer& c) { c.Active = false; });
    const std::int64_t from = d_.server.snapshot().ConfigLogNum;
    auto rows = d_.replicator.CallOneServer(kConfigLogHandle, best->ClusterIP, from);
    // The delivery is judged before any row is replayed. If rows arrived without the needed one,
    // its own message is returned; if the call itself failed, the call's error is wrapped instead.
    if (auto st = noteDelivery(*best, rows ? &*rows : nullptr, from); !st) {
      if (rows) return st;
      return util::fail(util::Error::wrap(fmt::format("get config log :{}", rows.error().message()), rows.error()));
    }
    std::size_t done = 0;
    for (const auto& row : *rows) {
      // The number is read again for every row, since a successful replay is expected to have
      // moved it on. At 7, a download of 7, 8, 9 skips 7, runs 8 and then 9; in a download of 8
      // and 10, row 10 is skipped because 9 has not been applied.
      if (row.ID != d_.server.snapshot().ConfigLogNum + 1) continue;
      // What is left waits for the next pass; this server stays inactive
      // until one gets through.
      if (pass.done()) {
        return util::fail(fmt::format("catch-up pass deadline exceeded after {} of {} rows", done, rows->size()));
      }
      auto text = codec::Sm4EcbDecodeStr(row.Arg);
      logs::manage().println("重做配置:", row.Method, "参数:",
                             maskArgumentText(text ? *text : std::string(), d_.services.isSecretArg(row.Method)));
      auto st = d_.replicator.RedoSyncExec(row.Method, row.Arg, pass.withTimeout(kSyncExecCallTimeout), row.ID);
      // The first failed row ends the pass, because later rows must not be applied over a missing
      // one. Returning here also skips the step that makes this server active again.
      if (!st) return util::fail(util::Error::wrap(
          fmt::format("重做配置:{} 方法:{}  错误:{}", row.ID, row.Method, st.error().message()), st.error()));
      ++done;
    }
  }
  // Also reached when no eligible server is ahead, which clears an inactive state left by an
  // earlier pass that broke off.
  d_.server.modify([](store::cServer& c) { c.Active = true; });
  return {};
}

util::Status ConfigLogService::noteDelivery(const ServerStatus& source, const std::vector<ConfigLog>* rows,
                                          std::int64_t from) {
  // Only row from + 1 counts as delivery. With from = 7, a list holding 8 passes, while an empty
  // list or one of 9 and 10 does not, since nothing in it could be replayed.
  bool next = false;
  if (rows) {
    for (const auto& row : *rows) next = next || row.ID == from + 1;
  }
  // Without claims just the outcome of the call matters: an empty download is accepted and the
  // Active flag is not touched.
  if (!d_.claims) return rows ? util::Status{} : util::fail("download failed");
  if (next) {
    d_.claims->delivered(source.ClusterId);
    d_.server.modify([](store::cServer& c) { c.Active = false; });
    return {};
  }
  d_.claims->undelivered(source.ClusterId);
  // An announcement that cannot be backed with rows must not keep this server out of service.
  d_.server.modify([](store::cServer& c) { c.Active = true; });
  return util::fail(fmt::format("server {} announces configuration {} but does not deliver row {}", source.ClusterIP,
                                source.ConfigLogNum, from + 1));
}

util::Status ConfigLogService::backfillDigests() {
  // Receives the digest of the entry that the server record's number points at, whether that
  // digest was already stored or is computed below.
  std::string last;
  const std::int64_t num = d_.server.snapshot().ConfigLogNum;
  auto st = d_.db.transaction(util::Context::background(), [&](store::Connection& conn) -> util::Status {
    auto entries = store::allConfigLogEntries(conn);
    if (!entries) return util::fail(entries.error());
    std::string previous;
    bool rechain = false;
    for (auto& entry : *entries) {
      std::string digest = std::move(entry.Digest);
      // An entry after one without a digest was chained from a guess.
      rechain = rechain || digest.empty();
      // Once set, rechain stays set, because each digest depends on the one before it. With
      // entries 1 to 5 and no digest on 3, entries 1 and 2 keep theirs, 3 is chained from 2, and 4
      // and 5 are computed again even though they had digests.
      if (rechain) {
        digest = chainDigest(previous, entry.Id, entry.Method, entry.Arg);
        if (auto set = store::setConfigLogDigest(conn, entry.Id, digest); !set) return set;
      }
      if (entry.Id == num) last = digest;
      previous = std::move(digest);
    }
    return util::ok();
  });
  if (!st) return st;
  // An empty value means no entry exists under the record's number, and the record is then left
  // alone. The record is written after the transaction; if that write fails, the next run finds
  // the stored digest again and repeats it.
  if (last.empty() || last == d_.server.snapshot().ConfigLogDigest) return util::ok();
  return d_.server.update(d_.db, [&](store::cServer& c) { c.ConfigLogDigest = last; });
}

util::Result<std::string> ConfigLogService::digestAt(const util::Context& ctx, std::int64_t number) {
  return store::configLogDigestAt(d_.db, ctx, number);
}

util::Result<std::vector<ConfigLog>> ConfigLogService::ConfigLogHandle(const util::Context& ctx, std::int64_t after) {
  auto entries = store::configLogAfter(d_.db, ctx, after);
  if (!entries) return util::fail(entries.error());
  std::vector<ConfigLog> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) out.push_back(ConfigLog{entry.Id, std::move(entry.Method), std::move(entry.Arg)});
  return out;
}

util::Status ConfigLogService::UpdateServerInfo(const std::string& clusterIP, std::int64_t weight,
                                                const std::string& advertiseAddress) {
  ServerUpdateInput input{weight, advertiseAddress};
  TransferData unused;
  // The receiving server checks and applies the settings, so a refused address comes back here as
  // the call's error. The reply carries nothing that is used.
  auto st = d_.replicator.CallOneServerEncrypt(kUpdateServerHandle, clusterIP, input, unused);
  if (!st) return util::fail(
      util::Error::wrap(fmt::format("修改Server信息错误：{}", st.error().message()), st.error()));
  return {};
}

util::Status ConfigLogService::UpdateServerHandle(const util::Context&, const TransferData& arg, TransferData&) {
  ServerUpdateInput input;
  auto st = codec::DecodeData(std::string_view(reinterpret_cast<const char*>(arg.Data.data()), arg.Data.size()), input);
  if (!st) return st;
  // Checked before the update, so that a bad address leaves the weight unchanged as well.
  if (!resolvesAsUdp4(input.AdvertiseAddress)) return util::fail("advertise address error");
  return d_.server.update(d_.db, [&](store::cServer& c) {
    c.Weight = input.Weight;
    c.AdvertiseAddress = input.AdvertiseAddress;
  });
}

void ConfigLogService::registerMethods(Services& services) {
  // Both handlers capture this object, so it must outlive every call made through `services`.
  services.RegisterRpcFn(kConfigLogHandle, Handler<std::int64_t, std::vector<ConfigLog>>(
                                               [this](const util::Context& ctx, const std::int64_t& after,
                                                      std::vector<ConfigLog>& reply) -> util::Status {
                                                 auto rows = ConfigLogHandle(ctx, after);
                                                 if (!rows) return util::fail(rows.error());
                                                 reply = std::move(*rows);
                                                 return util::ok();
                                               }));
  services.RegisterRpcFn(kUpdateServerHandle, Handler<TransferData, TransferData>(
                                                  [this](const util::Context& ctx, const TransferData& arg,
                                                         TransferData& reply) {
                                                    return UpdateServerHandle(ctx, arg, reply);
                                                  }));
}

}  // namespace veyra::cluster
