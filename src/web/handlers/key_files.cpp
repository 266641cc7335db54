/*
 * Builds a sealed key file from the database and the servers online, and sends it as a download.
 * An asset or connector is first looked up by id for its tunnel address; from there both ways in
 * share one path that reads and opens the node's private key, adds the servers and encodes the
 * result. Failures travel back as values, so the delivery step can turn a failed build into an
 * error reply.
 */
#include "web/handlers/key_files.hpp"

#include <chrono>

#include "codec/crypto.hpp"
#include "codec/records.hpp"
#include "codec/seal.hpp"
#include "store/dao.hpp"
#include "store/lookup.hpp"
#include "web/handlers/download.hpp"

namespace veyra::web::handlers {
namespace {

// Works for a Row with a TunnelAddress field, so one lookup serves both tables. A missing row and
// a database error end in the same message, which names the id.
template <class Row>
util::Result<std::string> tunnelAddressOf(store::Database& db, const util::Context& ctx, const store::Table<Row>& table,
                                          const std::string& id) {
  std::string address;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto row = store::selectOne(conn, table, "\"id\" = ?", {id});
    if (!row) return util::fail(row.error());
    address = row->TunnelAddress;
    return util::ok();
  });
  if (!st) return util::fail("can not find id :" + id);
  return address;
}

}  // namespace

util::Result<std::string> GenKeyFileByNodeID(const KeyFileDeps& deps, const util::Context& ctx,
                                             std::string_view kind, const std::string& id) {
  // Starts as the failure, so a kind that matches neither branch, such as "user", reaches the
  // check below with this error and no database access.
  util::Result<std::string> address = util::fail("node type not support");
  if (kind == "asset") {
    address = tunnelAddressOf(*deps.db, ctx, store::tables::asset, id);
  } else if (kind == "connector") {
    address = tunnelAddressOf(*deps.db, ctx, store::tables::connector, id);
  }
  if (!address) return util::fail(address.error());
  return GenKeyFileByNodeTunAddr(deps, ctx, *address);
}

util::Result<std::string> GenKeyFileByNodeTunAddr(const KeyFileDeps& deps, const util::Context& ctx,
                                                  const std::string& tunnelAddress) {
  std::string sealedKey;
  auto st = deps.db->withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto rows = conn.query("SELECT \"private_key\" FROM \"node\" WHERE \"tunnel_address\" = ? LIMIT 1",
                           {tunnelAddress});
    if (!rows) return util::fail(rows.error());
    // An empty result is still a successful query, so it is turned into a failure here; front()
    // below needs at least one row.
    if (rows->empty()) return util::fail(std::string(store::kNoRows));
    sealedKey = store::sqlText(rows->front().at(0));
    return util::ok();
  });
  if (!st) return util::fail("can not find taddr :" + tunnelAddress);
  auto privateKey = codec::Sm4EcbDecodeStr(sealedKey);
  if (!privateKey) return util::fail(privateKey.error());

  // Asked for only once the key has opened, so a bad address or key is reported before the state
  // of the cluster.
  auto servers = deps.onlineServers();
  if (!servers) return util::fail(servers.error());
  if (servers->empty()) return util::fail("no server online");
  codec::NodeInstallInput file;
  file.TunnelAddr = tunnelAddress;
  file.PrivateKey = std::move(*privateKey);
  for (const auto& s : *servers) {
    file.Servers.Infos.push_back(codec::ServerInfo{s.PublicKey, s.AdvertiseAddress, s.ClusterIP, s.TunnelIP, s.Weight});
  }
  return codec::EncodeData(file);
}

void replyKeyFile(Exchange& x, const std::function<util::Result<std::string>()>& make) {
  x.reply.body.clear();
  x.reply.headers["Content-Type"] = "application/octet-stream";
  x.reply.headers["Content-Disposition"] = "attachment;filename=" + std::string(kKeyFileName);
  auto file = make();
  if (!file) {
    x.reply.error = file.error();
    return;
  }
  replyFileContent(x, std::move(*file), std::chrono::system_clock::now());
}

}  // namespace veyra::web::handlers
