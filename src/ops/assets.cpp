/*
 * Stores assets, their groups and their accounts, and sends changes to them out for replication.
 * AssetsLogic passes each input to the replicator under a method, and registerAssetOps binds the
 * same methods to the executors that write the database. Adding, editing or deleting an asset runs
 * in one transaction, so the asset, its node row and its memberships change together or not at
 * all. An executor that sets the apply-pending flag does so only after its write has succeeded.
 */
#include "ops/assets.hpp"

#include <charconv>

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/crypto.hpp"
#include "ops/assets_methods.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "store/lookup.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// Tells the shared group code which column of the group-asset table holds the member, here the
// asset id.
const detail::Memberships<store::GroupAsset> kAssetMemberships{store::tables::groupAsset, &store::GroupAsset::Aid,
                                                                "aid"};

// True when every entry names an asset group and none repeats.
util::Result<bool> allGroupsExist(store::Connection& conn, const std::vector<std::string>& gids) {
  // An asset may be in no group; returning early also avoids a query with an empty IN list.
  if (gids.empty()) return true;
  std::vector<store::SqlValue> params(gids.begin(), gids.end());
  auto n = store::count(conn, store::tables::assetGroup, "\"id\" IN (" + store::placeholders(gids.size()) + ")",
                        params);
  if (!n) return util::fail(n.error());
  // IN finds a row once however often its id is listed: g1 and g1 give one row against a size of
  // two, so a repeat fails just as an unknown id does.
  return *n == static_cast<std::int64_t>(gids.size());
}

// An empty text keeps the stored value on update (omit empty per row).
std::string keepWhenEmpty(std::string_view column) {
  std::string c = "\"" + std::string(column) + "\"";
  // In the update clause the bare column is the stored row and excluded is the row that was to be
  // inserted. An account saved with an empty password therefore keeps its old one, and no text can
  // be blanked this way.
  return c + " = CASE WHEN excluded." + c + " = '' THEN " + c + " ELSE excluded." + c + " END";
}

// Needs at least one row, since VALUES cannot be empty; the caller returns early on an empty list.
// Two rows give twelve placeholders, which the caller must bind in the column order written here.
// create_at is missing from the update part, so an existing account keeps its first creation time.
std::string accountUpsertSql(std::size_t rows) {
  std::string sql =
      "INSERT INTO \"account\" (\"id\", \"asset_id\", \"username\", \"password\", \"create_at\", \"update_at\") "
      "VALUES ";
  for (std::size_t k = 0; k < rows; ++k) sql += k ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
  sql += " ON CONFLICT(\"id\") DO UPDATE SET " + keepWhenEmpty("asset_id") + ", " + keepWhenEmpty("username") +
         ", " + keepWhenEmpty("password") + ", \"update_at\" = excluded.\"update_at\"";
  return sql;
}

}  // namespace

util::Status AssetAddExec(AssetOpsDeps& d, const util::Context& ctx, const AssetAddInput& in) {
  // Sealed before the transaction opens, so a failure here has written nothing.
  auto sealedKey = codec::Sm4EcbEncodeStr(in.PrivateKey);
  if (!sealedKey) return util::fail(sealedKey.error());
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::Node> node;
    // The node row shares its tunnel address with the asset row; AssetDelExec relies on that to
    // find it again.
    node.set(&store::Node::TunnelAddress, in.TunnelAddress)
        .set(&store::Node::TypeName, std::string("asset"))
        .set(&store::Node::PublicKey, in.PublicKey)
        .set(&store::Node::PrivateKey, *sealedKey);
    if (auto done = asStatus(store::insert(conn, store::tables::node, node)); !done) return done;

    store::Changes<store::Asset> asset;
    asset.set(&store::Asset::Id, in.Id)
        .set(&store::Asset::Name, in.Name)
        .set(&store::Asset::App, in.App)
        .set(&store::Asset::Port, in.Port)
        .set(&store::Asset::Address, in.Address)
        .set(&store::Asset::TunnelAddress, in.TunnelAddress)
        .set(&store::Asset::IsMesh, in.IsMesh)
        .set(&store::Asset::WebRuleId, in.WebRuleId);
    if (auto done = asStatus(store::insert(conn, store::tables::asset, asset)); !done) return done;
    // Read back so that the memberships below use the id as the table holds it.
    auto stored = store::selectOne(conn, store::tables::asset, "\"id\" = ?", {in.Id});
    if (!stored) return util::fail(stored.error());

    auto known = allGroupsExist(conn, in.GroupIDs);
    if (!known) return util::fail(known.error());
    // The node and asset rows are already inserted at this point; returning a failure rolls both
    // back.
    if (!*known) return util::fail("group ids error");
    return detail::insertMemberships(conn, kAssetMemberships, in.GroupIDs, stored->Id);
  });
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status AssetEditExec(AssetOpsDeps& d, const util::Context& ctx, const AssetEditInput& in) {
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<store::Asset> c;
    // Written on each edit, because false cannot be told from a value left out. For the fields
    // below, empty or 0 means no change: an edit with Port 0 and a new Name alters the name and
    // leaves the port.
    c.set(&store::Asset::IsMesh, in.IsMesh);
    if (!in.Name.empty()) c.set(&store::Asset::Name, in.Name);
    if (!in.App.empty()) c.set(&store::Asset::App, in.App);
    if (in.Port != 0) c.set(&store::Asset::Port, in.Port);
    if (!in.Address.empty()) c.set(&store::Asset::Address, in.Address);
    if (in.WebRuleId != 0) c.set(&store::Asset::WebRuleId, in.WebRuleId);
    if (auto done = asStatus(store::update(conn, store::tables::asset, c, "\"id\" = ?", {in.Id})); !done) {
      return done;
    }
    // Unlike the fields above, the group list is passed on even when it is empty.
    return detail::reconcileMemberships(conn, kAssetMemberships, in.Id, in.GroupIDs);
  });
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status AssetDelExec(AssetOpsDeps& d, const util::Context& ctx, const std::string& id) {
  // Declared outside the transaction because the key is needed after the commit, when the node row
  // is gone.
  std::string publicKey;
  auto st = d.db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    // Read before the removal: this row carries the tunnel address that leads to the node.
    auto asset = store::selectOne(conn, store::tables::asset, "\"id\" = ?", {id});
    if (!asset) return util::fail(asset.error());
    if (auto done = asStatus(store::remove(conn, store::tables::asset, "\"id\" = ?", {id})); !done) return done;
    if (auto done = asStatus(store::remove(conn, store::tables::groupAsset, "\"aid\" = ?", {id})); !done) {
      return done;
    }
    // The node is read before it is removed, to save its public key for the offline call.
    auto node = store::selectOne(conn, store::tables::node, "\"tunnel_address\" = ?", {asset->TunnelAddress});
    if (!node) return util::fail(node.error());
    publicKey = node->PublicKey;
    return asStatus(
        store::remove(conn, store::tables::node, "\"tunnel_address\" = ?", {asset->TunnelAddress}));
  });
  if (!st) return st;
  // After the commit, so a rolled-back delete never loses its peer. A peer
  // that is not on this server's device is the normal case.
  if (d.offline) (void)d.offline(publicKey);
  d.applyPending.set();
  return util::ok();
}

util::Status AssetGroupAddExec(AssetOpsDeps& d, const util::Context& ctx, const GroupAddInput& in) {
  auto st = detail::addGroup(d.db, ctx, store::tables::assetGroup, in.Id, in.Name, in.ParentId);
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status AssetGroupEditExec(AssetOpsDeps& d, const util::Context& ctx, const GroupEditInput& in) {
  // The apply-pending flag is left alone: a rename changes no id, and rules name asset groups by
  // id.
  return detail::renameGroup(d.db, ctx, store::tables::assetGroup, in.Id, in.Name);
}

util::Status AssetGroupDelExec(AssetOpsDeps& d, const util::Context& ctx, const std::string& id) {
  // Filled in by deleteGroupTree. When it reports that nothing was removed, the call still
  // succeeds but raises no pending apply.
  bool removed = false;
  auto st = detail::deleteGroupTree(d.db, ctx, store::tables::assetGroup, kAssetMemberships, id, removed);
  if (!st) return st;
  if (removed) d.applyPending.set();
  return util::ok();
}

util::Status UpdateAccountOfAssetExec(AssetOpsDeps& d, const util::Context& ctx, const std::vector<AccountRow>& rows) {
  if (rows.empty()) return util::ok();
  // The whole list is refused before anything is written, rather than cut to the limit.
  if (rows.size() > kMaxAccountsPerUpdate) return util::fail("too many accounts");
  // One time serves the whole batch, as both create_at and update_at of a new row.
  auto now = d.db.now().toText();
  std::vector<store::SqlValue> params;
  params.reserve(rows.size() * 6);
  // Six values per row, in the column order of accountUpsertSql; a change to one must be made in
  // the other.
  for (const auto& r : rows) {
    // Id 0 is NULL: the database numbers the row (entries logged before
    // the initiator chose ids).
    params.push_back(r.Id == 0 ? store::SqlValue(std::monostate{}) : store::SqlValue(r.Id));
    params.emplace_back(r.AssetId);
    params.emplace_back(r.Username);
    // Bound as received: nothing is sealed here, unlike the private key in AssetAddExec.
    params.emplace_back(r.Password);
    params.emplace_back(now);
    params.emplace_back(now);
  }
  auto st = d.db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    // All rows go in one statement, so they are stored together or not at all without an explicit
    // transaction.
    return asStatus(conn.execute(accountUpsertSql(rows.size()), params));
  });
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

util::Status AccountDelExec(AssetOpsDeps& d, const util::Context& ctx, const std::string& id) {
  // The id travels as text and is checked here, so a malformed one fails before the database is
  // touched.
  auto number = parseAccountId(id);
  if (!number) return util::fail("invalid account id");
  auto st = d.db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    return asStatus(store::remove(conn, store::tables::account, "\"id\" = ?", {*number}));
  });
  if (!st) return st;
  d.applyPending.set();
  return util::ok();
}

void registerAssetOps(cluster::Services& services, AssetOpsDeps& d) {
  using detail::registerExecutor;
  // Each lambda holds d by reference, so d must live as long as the services can call it.
  registerExecutor(services, kAssetAdd, [&d](const util::Context& ctx, const AssetAddInput& in) {
    return AssetAddExec(d, ctx, in);
  });
  registerExecutor(services, kAssetEdit, [&d](const util::Context& ctx, const AssetEditInput& in) {
    return AssetEditExec(d, ctx, in);
  });
  registerExecutor(services, kAssetDel, [&d](const util::Context& ctx, const std::string& id) {
    return AssetDelExec(d, ctx, id);
  });
  registerExecutor(services, kAssetGroupAdd, [&d](const util::Context& ctx, const GroupAddInput& in) {
    return AssetGroupAddExec(d, ctx, in);
  });
  registerExecutor(services, kAssetGroupEdit, [&d](const util::Context& ctx, const GroupEditInput& in) {
    return AssetGroupEditExec(d, ctx, in);
  });
  registerExecutor(services, kAssetGroupDel, [&d](const util::Context& ctx, const std::string& id) {
    return AssetGroupDelExec(d, ctx, id);
  });
  registerExecutor(services, kUpdateAccountOfAsset,
                   [&d](const util::Context& ctx, const std::vector<AccountRow>& rows) {
                     return UpdateAccountOfAssetExec(d, ctx, rows);
                   });
  registerExecutor(services, kAccountDel, [&d](const util::Context& ctx, const std::string& id) {
    return AccountDelExec(d, ctx, id);
  });
}

// Accepts only a whole positive decimal number: "42" gives 42, while "", "0", "-5", "+42", " 42",
// "12x" and a number too large for 64 bits give nothing. from_chars stops at the x in "12x"
// without an error, which is why the end pointer is compared as well.
std::optional<std::int64_t> parseAccountId(std::string_view text) {
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number <= 0) return std::nullopt;
  return number;
}

std::vector<AccountRow> accountRows(const std::string& assetId, const std::vector<AccountUpdateInput>& accounts) {
  std::vector<AccountRow> rows;
  rows.reserve(accounts.size());
  // Each row gets the same asset id. The last two fields stay empty, as UpdateAccountOfAssetExec
  // does not read them and binds its own time.
  for (const auto& a : accounts) rows.push_back(AccountRow{a.Id, assetId, a.Username, a.Password, {}, {}});
  return rows;
}

util::Status AssetsLogic::AssetAdd(const AssetAddInput& in) { return replicator_.SyncExec(kAssetAdd, in); }

util::Status AssetsLogic::AssetEdit(const AssetEditInput& in) { return replicator_.SyncExec(kAssetEdit, in); }

util::Status AssetsLogic::AssetDel(const util::Context&, const std::string& id) {
  return replicator_.SyncExec(kAssetDel, id);
}

util::Status AssetsLogic::AssetGroupAdd(const util::Context&, const std::string& id, const std::string& name,
                                        const std::string& parentId) {
  // SyncExec takes a single input, so the separate arguments are packed into one struct.
  return replicator_.SyncExec(kAssetGroupAdd, GroupAddInput{id, name, parentId});
}

util::Status AssetsLogic::AssetGroupEdit(const util::Context&, const std::string& id, const std::string& name) {
  return replicator_.SyncExec(kAssetGroupEdit, GroupEditInput{id, name});
}

util::Status AssetsLogic::AssetGroupDel(const util::Context&, const std::string& id) {
  return replicator_.SyncExec(kAssetGroupDel, id);
}

util::Status AssetsLogic::UpdateAccountOfAsset(const util::Context&, const std::string& assetId,
                                               const std::vector<AccountUpdateInput>& accounts) {
  // Nothing to store counts as success and is not sent to the replicator.
  if (accounts.empty()) return util::ok();
  return replicator_.SyncExec(kUpdateAccountOfAsset, accountRows(assetId, accounts));
}

util::Status AssetsLogic::AccountDel(const util::Context&, const std::string& id) {
  // The text is passed on unchecked; AccountDelExec parses it and reports a bad id.
  return replicator_.SyncExec(kAccountDel, id);
}

}  // namespace veyra::ops
