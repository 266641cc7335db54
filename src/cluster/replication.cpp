#include "cluster/replication.hpp"

#include <condition_variable>
#include <memory>

#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "store/dao.hpp"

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
  const auto total = perCall * 3;
  auto online = d_.onlineServers();
  if (!online) return util::fail(online.error());
  logs::cluster().println("SyncExec start:", method, "online servers:", online->size());

  auto outcomes = std::make_shared<Outcomes>();
  for (const auto& server : *online) {
    if (!server.Active) {
      logs::cluster().println("SyncExec", method, "server", server.ClusterIP, "not active");
      outcomes->add(util::Error("server " + server.ClusterIP + " not active"));
      continue;
    }
    logs::cluster().println("SyncExec", method, "->", server.ClusterIP);
    auto deadline = util::Context::Clock::now() + perCall;
    d_.clients.getSyncExecClient(server.ClusterIP)
        ->callAsync(method, payload, deadline,
                    [outcomes, ip = server.ClusterIP, m = std::string(method)](util::Result<std::string> r) {
                      if (r) {
                        logs::cluster().println("SyncExec", m, ip, "ok");
                        outcomes->add(std::nullopt);
                      } else {
                        logs::cluster().println("SyncExec", m, ip, "err:", r.error().message());
                        outcomes->add(r.error());
                      }
                    });
  }

  std::unique_lock lock(outcomes->mu);
  const std::size_t expected = online->size();
  bool all = outcomes->cv.wait_for(lock, total, [&] { return outcomes->arrived >= expected && expected > 0; });
  if (!all) logs::cluster().println("SyncExec", method, "total time-out after", total.count(), "ms");
  logs::cluster().println("SyncExec done:", method, "successes:", outcomes->successes,
                          "errors:", outcomes->errors.size());

  // The combined error keeps the first outcome's error as its cause.
  std::optional<util::Error> combined;
  if (!outcomes->errors.empty()) combined = util::Error::wrap(outcomes->combined, outcomes->errors.front());
  if (outcomes->successes == 0) {
    return util::failWrap("[no one success]", combined.value_or(util::Error()));
  }
  if (combined) return util::fail(*combined);
  return {};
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
  std::int64_t id = d_.server.snapshot().ConfigLogNum + 1;
  util::Status inserted;
  if (!sealed) {
    inserted = util::fail(sealed.error());
  } else {
    auto r = d_.db.execute(util::Context::background(),
                           "INSERT INTO \"config_log\" (\"id\", \"method\", \"arg\", \"create_at\") VALUES (?, ?, ?, ?)",
                           {store::SqlValue(id), store::SqlValue(std::string(call.method)), store::SqlValue(*sealed),
                            store::SqlValue(store::daoNow().toText())});
    if (!r) inserted = util::fail(r.error());
  }
  if (!inserted) {
    logs::cluster().println("[method]", call.method, "[err]", inserted.error().message());
    return inserted;
  }
  auto saved = d_.server.update(d_.db, [&](store::cServer& c) { c.ConfigLogNum = id; });
  if (!saved) logs::cluster().println("[method]", call.method, "[err]", saved.error().message());
  return {};
}

util::Status Replicator::RedoSyncExec(std::string_view method, std::string_view sealedArg, const util::Context& ctx) {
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
  auto r = client->callRaw(method, std::move(*payload), ctx);
  if (!r) return util::fail(r.error());
  return {};
}

}  // namespace veyra::cluster
