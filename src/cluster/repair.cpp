/*
 * Replaces this server's replicated data with a copy taken from another server. On the source, the
 * registered handler has readReplicatedState gather the tables, firewall record and server fields,
 * then seals the result under the cluster key. On the receiving side, repairFrom fetches and opens
 * that state and passes it to writeReplicatedState, which swaps everything in one transaction and
 * only then updates the server record in memory. cellOf and valueOf translate stored values in the
 * two directions and must change together.
 */
#include "cluster/repair.hpp"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "codec/seal.hpp"
#include "log/logger.hpp"
#include "store/table_copy.hpp"

namespace veyra::cluster {
namespace {

// The state is read and written whole; a large network takes a while.
constexpr std::chrono::seconds kRepairCallTimeout{30};

codec::Bytes bytesOf(std::string_view s) { return codec::Bytes(s.begin(), s.end()); }
std::string textOf(const codec::Bytes& b) { return std::string(b.begin(), b.end()); }

StateCell cellOf(const store::SqlValue& v) {
  // Starts as kNull, which is what a value matching none of the branches below stays.
  StateCell c;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    c.Kind = StateCell::kInteger;
    c.Integer = *i;
  } else if (const auto* d = std::get_if<double>(&v)) {
    c.Kind = StateCell::kReal;
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 travels as "0.1" and loses nothing. Should it fail, Data stays empty and valueOf
    // refuses the cell.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    c.Data = bytesOf(std::string_view(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0));
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    c.Kind = StateCell::kText;
    c.Data = bytesOf(*s);
  } else if (const auto* b = std::get_if<store::Blob>(&v)) {
    c.Kind = StateCell::kBlob;
    c.Data = bytesOf(b->bytes);
  }
  return c;
}

util::Result<store::SqlValue> valueOf(const StateCell& c) {
  switch (c.Kind) {
    case StateCell::kNull:
      return store::SqlValue();
    case StateCell::kInteger:
      return store::SqlValue(c.Integer);
    case StateCell::kReal: {
      double d = 0;
      std::string text = textOf(c.Data);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // The whole text must be a number: "1.5x" parses up to the x and is refused.
      if (ec != std::errc() || end != text.data() + text.size()) return util::fail("repair: bad number");
      return store::SqlValue(d);
    }
    case StateCell::kText:
      return store::SqlValue(textOf(c.Data));
    case StateCell::kBlob:
      return store::SqlValue(store::Blob{textOf(c.Data)});
    default:
      // The kind arrives from another server and may be outside the enum; failing here makes the
      // whole write fail.
      return util::fail("repair: bad value kind");
  }
}

}  // namespace

util::Result<ReplicatedState> readReplicatedState(store::Database& db, const store::cServer& server) {
  ReplicatedState state;
  // The server fields and the firewall record are read before the transaction opens, so they match
  // the tables only while no replicated call runs, which the caller has to ensure.
  state.ConfigLogNum = server.ConfigLogNum;
  state.ConfigLogDigest = server.ConfigLogDigest;
  state.KnockSecurityCode = server.KnockSecurityCode;
  state.RegistryServers = server.RegistryServers;
  auto firewall = store::loadSealed(db, kFirewallRecordKey);
  if (!firewall) return util::fail(firewall.error());
  state.FirewallRecord = bytesOf(*firewall);
  // One transaction: every table as of the same moment.
  auto st = db.transaction(util::Context::background().withTimeout(kRepairCallTimeout), [&](store::Connection& conn) {
    for (std::string_view name : kReplicatedTables) {
      StateTable table;
      table.Name = std::string(name);
      auto columns = store::tableColumns(conn, name);
      if (!columns) return util::Status(util::fail(columns.error()));
      table.Columns = std::move(*columns);
      auto rows = store::tableRows(conn, name);
      if (!rows) return util::Status(util::fail(rows.error()));
      for (const auto& r : *rows) {
        StateRow row;
        // A cell carries no column name; its position in the row ties it to Columns.
        for (const auto& v : r) row.Cells.push_back(cellOf(v));
        table.Rows.push_back(std::move(row));
      }
      state.Tables.push_back(std::move(table));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return state;
}

util::Status writeReplicatedState(store::Database& db, store::ConfigRecord<store::cServer>& server,
                                  const ReplicatedState& state) {
  // Starting from the local record keeps this server's own identity; just the fields assigned
  // below come from the source.
  store::cServer next = server.snapshot();
  next.ConfigLogNum = state.ConfigLogNum;
  next.ConfigLogDigest = state.ConfigLogDigest;
  next.KnockSecurityCode = state.KnockSecurityCode;
  // An empty list from the source leaves the local entries in place.
  if (!state.RegistryServers.empty()) next.RegistryServers = state.RegistryServers;
  auto sealedServer = codec::EncodeData(next);
  if (!sealedServer) return util::fail(sealedServer.error());

  auto st = db.transaction(util::Context::background().withTimeout(kRepairCallTimeout), [&](store::Connection& conn) {
    // Checked first because tables are matched by position: the index below is then valid in both
    // lists, and the source must send the same names in the same order.
    if (state.Tables.size() != std::size(kReplicatedTables)) return util::Status(util::fail("repair: table list does not match"));
    for (std::size_t k = 0; k < state.Tables.size(); ++k) {
      const StateTable& table = state.Tables[k];
      std::string_view name = kReplicatedTables[k];
      auto mismatch = [&] { return util::Status(util::fail(fmt::format("repair: table {} does not match", name))); };
      if (table.Name != name) return mismatch();
      // Only this schema's own column names reach the SQL text: the
      // source's list must equal it.
      auto columns = store::tableColumns(conn, name);
      if (!columns) return util::Status(util::fail(columns.error()));
      // Order counts as well, since cells are inserted by position: columns (a, b) do not match
      // (b, a).
      if (*columns != table.Columns) return mismatch();
      // Rows are deleted before the new ones are checked; a bad row further down relies on the
      // transaction to bring them back.
      if (auto cleared = store::clearTable(conn, name); !cleared) return cleared;
      for (const auto& row : table.Rows) {
        // Each column needs exactly one cell, or values and column names would no longer pair up.
        if (row.Cells.size() != columns->size()) return mismatch();
        std::vector<store::SqlValue> values;
        for (const auto& cell : row.Cells) {
          auto v = valueOf(cell);
          if (!v) return util::Status(util::fail(v.error()));
          values.push_back(std::move(*v));
        }
        if (auto added = store::insertTableRow(conn, name, *columns, values); !added) return added;
      }
    }
    // An empty record means the source has none; the local one then stays.
    if (!state.FirewallRecord.empty()) {
      if (auto fw = store::saveSealed(conn, kFirewallRecordKey, textOf(state.FirewallRecord)); !fw) return fw;
    }
    // Saved in the same transaction as the rows: catch-up continues from this log number, so a
    // number without its rows, or rows without their number, would make it skip or repeat entries.
    return store::saveSealed(conn, store::kServerConfigKey, *sealedServer);
  });
  if (!st) return st;
  // Memory follows only after the transaction succeeded. Four fields are copied instead of the
  // whole of next, so other fields changed since the snapshot are not overwritten.
  server.modify([&](store::cServer& c) {
    c.ConfigLogNum = next.ConfigLogNum;
    c.ConfigLogDigest = next.ConfigLogDigest;
    c.KnockSecurityCode = next.KnockSecurityCode;
    c.RegistryServers = next.RegistryServers;
  });
  return util::ok();
}

void registerRepairMethods(Services& services, Replicator& replicator, store::Database& db,
                           store::ConfigRecord<store::cServer>& server) {
  // The handler holds references to replicator, db and server, so all three must outlive its
  // registration.
  services.RegisterRpcFn(kReplicatedStateHandle,
                         Handler<NilStruct, TransferData>([&replicator, &db, &server](const util::Context&,
                                                                                      const NilStruct&,
                                                                                      TransferData& reply) {
                           // The snapshot is taken inside the guarded call, so its log number
                           // belongs to the tables read with it. Sealing works on the finished
                           // copy afterwards and does not hold up replicated calls.
                           auto state = replicator.whileNoCallRuns(
                               [&] { return readReplicatedState(db, server.snapshot()); });
                           if (!state) return util::Status(util::fail(state.error()));
                           auto sealed =
                               codec::EncodeDataWith(codec::clusterSealKey(server.snapshot().ServerSecurityCode), *state);
                           if (!sealed) return util::Status(util::fail(sealed.error()));
                           reply.Data = bytesOf(*sealed);
                           logs::cluster().println("replicated state handed out at entry", state->ConfigLogNum);
                           return util::ok();
                         }));
}

util::Status repairFrom(ClientCache& clients, const std::string& sourceIP, store::Database& db,
                        store::ConfigRecord<store::cServer>& server) {
  auto local = server.snapshot();
  // Refused before any call is made; a server's own state cannot repair it.
  if (sourceIP == local.ClusterIP) return util::fail(fmt::format("repair: {} is this server", sourceIP));
  TransferData reply;
  auto ctx = util::Context::background().withTimeout(kRepairCallTimeout);
  auto called = clients.getTransferRpcClient(sourceIP)->call(kReplicatedStateHandle.name, NilStruct{}, reply, ctx);
  if (!called) {
    return util::fail(
        util::Error::wrap(fmt::format("repair: {}: {}", sourceIP, called.error().message()), called.error()));
  }
  ReplicatedState state;
  // The key comes from the local security code, so a state sealed under another code does not
  // open. An empty reply is refused too, whatever the decoder makes of it. Nothing has been
  // written up to here.
  if (!codec::DecodeDataWith(codec::clusterSealKey(local.ServerSecurityCode), textOf(reply.Data), state) ||
      reply.Data.empty()) {
    return util::fail("repair: the state does not open (another network?)");
  }
  if (auto st = writeReplicatedState(db, server, state); !st) return st;
  logs::manage().println("已从", sourceIP, "重建复制数据, 配置日志", state.ConfigLogNum);
  return util::ok();
}

}  // namespace veyra::cluster
