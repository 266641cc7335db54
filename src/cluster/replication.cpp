#include "cluster/replication.hpp"

#include <condition_variable>
#include <memory>

#include <fmt/format.h>

#include "cluster/sequencer.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "store/config_log.hpp"

namespace veyra::cluster {
namespace {

// Outcomes of one fan-out. Tasks that finish after the collector has given
// up still append here and are discarded with the last reference, so a
// late task never waits for anyone.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<util::Error> errors;
  std::size_t successes = 0;
  std::size_t arrived = 0;
  std::string combined;

  void add(std::optional<util::Error> error) {
    {
      std::lock_guard lock(mu);
      ++arrived;
      if (error) {
        combined += " [exec err] " + error->message();
        errors.push_back(std::move(*error));
      } else {
        ++successes;
      }
    }
    cv.notify_all();
  }
};

bool sensitiveKey(std::string_view key) {
  std::string lower;
  for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view word : {"password", "passwd", "privatekey", "private_key", "securitycode", "security_code",
                                "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void maskJson(codec::Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (sensitiveKey(it.key()) && !it.value().is_object() && !it.value().is_array()) {
        it.value() = "******";
      } else {
        maskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) maskJson(item);
  }
}

}  // namespace

std::string maskArgumentText(std::string_view text, bool secret) {
  if (secret) return "******";
  auto parsed = codec::parseJson(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::string(text);
  maskJson(*parsed);
  return parsed->dump();
}

util::Status Replicator::syncExecRaw(std::string_view method, std::string payload, std::chrono::milliseconds perCall) {
  auto online = d_.onlineServers();
  if (!online) return util::fail(online.error());
  auto local = d_.server.snapshot();
  if (!majorityOnline(local.RegistryServers, *online)) return util::fail(std::string(kMajorityOfflineText));
  auto sequencer = chooseSequencer(*online);
  // No active server at all: the fan-out below reports every one of them.
  if (!sequencer || sequencer->ClusterId == local.ClusterId) return sequence(method, payload, perCall);
  return forward(*sequencer, method, std::move(payload), perCall);
}

util::Status Replicator::forward(const ServerStatus& sequencer, std::string_view method, std::string payload,
                                 std::chrono::milliseconds perCall) {
  logs::cluster().println("SyncExec", method, "forwarded to sequencer", sequencer.ClusterIP);
  SequencedCall call{std::string(method), codec::Bytes(payload.begin(), payload.end()), perCall.count()};
  NilStruct reply;
  auto ctx = util::Context::background().withTimeout(perCall * 3 + kForwardSlack);
  // The sequencer's own error texts come back as they are, so the caller
  // sees the same outcome wherever it started the operation.
  return d_.clients.getTransferRpcClient(sequencer.ClusterIP)->call(kSequenceHandle.name, call, reply, ctx);
}

util::Status Replicator::sequence(std::string_view method, const std::string& payload,
                                  std::chrono::milliseconds perCall, const util::Context& ctx) {
  const auto total = perCall * 3;
  std::lock_guard sequencing(seqMu_);
  // An initiator that gives up before the fan-out ends reports a failure;
  // running the operation then would apply a change its administrator was
  // told did not happen.
  if (auto deadline = ctx.deadline(); deadline && *deadline - util::Context::Clock::now() < total) {
    return util::fail("forwarded operation expired before its turn");
  }
  // The view may have changed while this call waited for the lock.
  auto online = d_.onlineServers();
  if (!online) return util::fail(online.error());
  auto local = d_.server.snapshot();
  if (!majorityOnline(local.RegistryServers, *online)) return util::fail(std::string(kMajorityOfflineText));
  for (const auto& s : *online) {
    // Numbering from a log that is behind would hand out numbers the
    // others already hold for other operations.
    if (s.ConfigLogNum > local.ConfigLogNum) {
      d_.server.modify([](store::cServer& c) { c.Active = false; });
      return util::fail(fmt::format("sequencer {} is catching up", local.ClusterIP));
    }
  }
  const std::int64_t logId = local.ConfigLogNum + 1;
  logs::cluster().println("SyncExec start:", method, "entry", logId, "online servers:", online->size());

  auto outcomes = std::make_shared<Outcomes>();
  bool localLeg = false;
  for (const auto& server : *online) {
    // This server's own flag is read here, not from its last heartbeat,
    // which may be up to one period old.
    const bool active = server.ClusterId == local.ClusterId ? local.Active : server.Active;
    if (!active) {
      logs::cluster().println("SyncExec", method, "server", server.ClusterIP, "not active");
      outcomes->add(util::Error("server " + server.ClusterIP + " not active"));
      continue;
    }
    if (server.ClusterId == local.ClusterId) {
      localLeg = true;
      continue;
    }
    logs::cluster().println("SyncExec", method, "->", server.ClusterIP);
    auto deadline = util::Context::Clock::now() + perCall;
    d_.clients.getSyncExecClient(server.ClusterIP)
        ->callAsync(
            method, payload, deadline,
            [outcomes, ip = server.ClusterIP, m = std::string(method)](util::Result<std::string> r) {
              if (r) {
                logs::cluster().println("SyncExec", m, ip, "ok");
                outcomes->add(std::nullopt);
              } else {
                logs::cluster().println("SyncExec", m, ip, "err:", r.error().message());
                outcomes->add(r.error());
              }
            },
            logId);
  }
  // This server's own leg runs here, not through its RPC service: a
  // forwarded operation already holds one of its workers.
  bool localFailed = false;
  if (localLeg) {
    auto ctx = util::Context::background().withTimeout(perCall);
    auto r = d_.services.invoke(ctx, kSyncExecService, method, payload, logId);
    if (!r) {
      logs::cluster().println("SyncExec", method, local.ClusterIP, "err:", r.error().message());
      localFailed = true;
    }
    outcomes->add(r ? std::nullopt : std::optional<util::Error>(r.error()));
  }

  std::unique_lock lock(outcomes->mu);
  const std::size_t expected = online->size();
  bool all = outcomes->cv.wait_for(lock, total, [&] { return outcomes->arrived >= expected && expected > 0; });
  if (!all) logs::cluster().println("SyncExec", method, "total time-out after", total.count(), "ms");
  // An operation refused here and everywhere else (a bad argument, a name
  // in use) took no number anywhere. When another server may have taken
  // it, this log is behind: until a catch-up pass has shown how far, this
  // server must not number anything again.
  if (localFailed && (outcomes->successes > 0 || !all)) {
    d_.server.modify([](store::cServer& c) { c.Active = false; });
  }
  logs::cluster().println("SyncExec done:", method, "successes:", outcomes->successes,
                          "errors:", outcomes->errors.size());

  // The combined error is text alone, without the code of any outcome:
  // only this server's own leg carries one (an RPC reply carries text), so
  // the reply's status would depend on which server answered first. The
  // same refusal gets the same status whoever initiated it.
  std::optional<util::Error> combined;
  if (!outcomes->errors.empty()) combined = util::Error(outcomes->combined);
  if (outcomes->successes == 0) {
    return util::failWrap("[no one success]", combined.value_or(util::Error()));
  }
  if (combined) return util::fail(*combined);
  return {};
}

util::Result<std::string> Replicator::gate(std::optional<std::int64_t> logId,
                                           const std::function<util::Result<std::string>()>& run) {
  std::lock_guard lock(applyMu_);
  if (logId) {
    std::int64_t next = d_.server.snapshot().ConfigLogNum + 1;
    if (*logId != next) {
      return util::fail(fmt::format("config log out of order: entry {} offered, {} expected", *logId, next));
    }
  }
  return run();
}

void Replicator::registerMethods(Services& services) {
  services.setSyncGate([this](std::optional<std::int64_t> logId,
                              const std::function<util::Result<std::string>()>& run) { return gate(logId, run); });
  services.RegisterLongRpcFn(
      kSequenceHandle,
      Handler<SequencedCall, NilStruct>([this](const util::Context& ctx, const SequencedCall& call,
                                               NilStruct&) -> util::Status {
        if (!d_.services.isSyncMethod(call.Method)) return util::fail("unknown method " + call.Method);
        if (waitingForwards_.fetch_add(1) >= kMaxWaitingSequencedCalls) {
          waitingForwards_.fetch_sub(1);
          return util::fail("sequencer busy, try again");
        }
        auto perCall = call.PerCallMs > 0 ? std::chrono::milliseconds(call.PerCallMs) : kSyncExecCallTimeout;
        // The initiator's time-out is bounded like any other caller's.
        perCall = std::min<std::chrono::milliseconds>(perCall, kMaxSequencedPerCall);
        auto st = sequence(call.Method, std::string(call.Payload.begin(), call.Payload.end()), perCall, ctx);
        waitingForwards_.fetch_sub(1);
        return st;
      }));
}

util::Status Replicator::PostCall(const CallInfo& call) {
  if (call.service != kSyncExecService || !call.handlerResult) return call.handlerResult;
  logs::cluster().println("Record [method]", call.method);

  auto text = call.argumentText();
  if (!text) {
    logs::cluster().println("[method]", call.method, "[err]", text.error().message());
    return util::fail(text.error());
  }
  auto sealed = codec::Sm4EcbEncodeStr(*text);
  std::lock_guard lock(logMu_);
  auto before = d_.server.snapshot();
  std::int64_t id = before.ConfigLogNum + 1;
  std::string digest;
  util::Status inserted;
  if (!sealed) {
    inserted = util::fail(sealed.error());
  } else {
    digest = chainDigest(before.ConfigLogDigest, id, call.method, *sealed);
    inserted = store::appendConfigLog(d_.db, util::Context::background(),
                                      store::ConfigLogEntry{id, std::string(call.method), *sealed, digest});
  }
  if (!inserted) {
    logs::cluster().println("[method]", call.method, "[err]", inserted.error().message());
    return inserted;
  }
  auto saved = d_.server.update(d_.db, [&](store::cServer& c) {
    c.ConfigLogNum = id;
    c.ConfigLogDigest = digest;
  });
  if (!saved) logs::cluster().println("[method]", call.method, "[err]", saved.error().message());
  return {};
}

util::Status Replicator::RedoSyncExec(std::string_view method, std::string_view sealedArg, const util::Context& ctx,
                                      std::optional<std::int64_t> logId) {
  auto client = d_.clients.getSyncExecClient(d_.server.snapshot().ClusterIP);
  if (!d_.services.isSyncMethod(method)) {
    logs::cluster().println("RedoSyncExec unknown method:", method);
    return util::fail("转换参数错误");
  }
  auto text = codec::Sm4EcbDecodeStr(sealedArg);
  if (!text) {
    logs::cluster().println("RedoSyncExec", method, "open argument:", text.error().message());
    return util::fail(text.error());
  }
  auto payload = d_.services.payloadFromArgText(method, *text);
  if (!payload) {
    logs::cluster().println("RedoSyncExec", method, "convert argument:", payload.error().message());
    return util::fail(payload.error());
  }
  auto r = client->callRaw(method, std::move(*payload), ctx, logId);
  if (!r) return util::fail(r.error());
  return {};
}

}  // namespace veyra::cluster
