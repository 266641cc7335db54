/*
 * Keeps the personal assets of users, each with its accounts as a JSON list in one column of the
 * asset row. Writes enter through PersonalAssetsLogic, pass through SyncExec and reach the Exec
 * functions bound in registerPersonalAssetOps, while the reads at the end query the given database
 * directly. Callers name a user by tunnel address, and the asset rows refer to the user by id, so
 * adding, listing and counting assets translate one into the other. An account change rewrites the
 * whole list and therefore runs as one read, change and write in a transaction.
 */
#include "ops/personal_assets.hpp"

#include "cluster/replication.hpp"
#include "cluster/rpc.hpp"
#include "codec/crypto.hpp"
#include "codec/json.hpp"
#include "ops/detail/groups.hpp"
#include "ops/detail/register.hpp"
#include "ops/personal_assets_methods.hpp"
#include "store/lookup.hpp"

namespace veyra::ops {
namespace {

using detail::asStatus;

// Shared by the add and the list, so both report an unknown tunnel address in the same words.
constexpr std::string_view kUserNotFound = "找不到该用户";

// Appends to or filters the account list of asset `id` inside one
// transaction: BEGIN IMMEDIATE takes the write lock before the read, so a
// concurrent change of the same list waits and then reads this one's
// result instead of overwriting it.
util::Status changeAccounts(store::Database& db, const util::Context& ctx, std::int64_t id,
                            const std::function<util::Status(std::vector<PlainAccount>&)>& change) {
  return db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto row = store::selectOne(conn, kUserAssetTable, "\"id\" = ?", {id});
    if (!row) return util::fail(row.error());
    // A damaged column stops the change here; going on with an empty list would overwrite whatever
    // the column still holds.
    auto accounts = personalAccounts(row->Accounts);
    if (!accounts) return util::fail(accounts.error());
    // The callback can refuse the change by returning an error, as the account limit does, and
    // then nothing is written.
    if (auto st = change(*accounts); !st) return st;
    store::Changes<UserAssetRow> c;
    // The full list is written back even if the callback changed nothing, for example when the
    // username to delete was not there.
    c.set(&UserAssetRow::Accounts, personalAccountsText(*accounts));
    return asStatus(store::update(conn, kUserAssetTable, c, "\"id\" = ?", {id}));
  });
}

}  // namespace

// Keeps the stored order. An empty column means no accounts yet, since adding an asset does not
// set it. One entry that does not convert fails the whole read: skipping it would let the next
// account change save the list without it.
util::Result<std::vector<PlainAccount>> personalAccounts(const std::string& column) {
  std::vector<PlainAccount> out;
  if (column.empty()) return out;
  auto json = codec::parseJson(column);
  if (!json || !json->is_array()) return util::fail("personal accounts damaged");
  for (const auto& item : *json) {
    PlainAccount a;
    if (auto st = codec::fromJson(item, a); !st) return util::fail("personal accounts damaged");
    out.push_back(std::move(a));
  }
  return out;
}

// The reverse of personalAccounts. An empty list becomes the text [] and not an empty string; both
// read back as no accounts.
std::string personalAccountsText(const std::vector<PlainAccount>& accounts) {
  codec::Json list = codec::Json::array();
  for (const auto& a : accounts) list.push_back(codec::toJson(a));
  return list.dump();
}

util::Status UserPersonalAssetAddExec(store::Database& db, const util::Context& ctx,
                                      const UserPersonalAssetAddInput& in) {
  return db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    // The lookup shares the transaction with the insert, so the user cannot be deleted between the
    // two and leave an asset with no owner.
    auto rows = conn.query("SELECT \"id\" FROM \"user\" WHERE \"tunnel_address\" = ? LIMIT 1", {in.TunnelAddress});
    if (!rows) return util::fail(rows.error());
    if (rows->empty()) return util::fail(std::string(kUserNotFound));
    store::Changes<UserAssetRow> c;
    c.set(&UserAssetRow::Uid, store::sqlText(rows->front().at(0)))
        .set(&UserAssetRow::Name, in.Name)
        .set(&UserAssetRow::Address, in.Address);
    // Id 0 only in log entries written before ids were chosen up front.
    if (in.Id != 0) c.set(&UserAssetRow::Id, in.Id);
    return asStatus(store::insert(conn, kUserAssetTable, c));
  });
}

// Writes only the name and address columns, so it cannot undo an account change made at the same
// time, and as a single statement it needs no transaction of its own.
util::Status UserPersonalAssetUpdateExec(store::Database& db, const util::Context& ctx,
                                         const UserPersonalAssetUpdateInput& in) {
  return db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<UserAssetRow> c;
    c.set(&UserAssetRow::Name, in.Name).set(&UserAssetRow::Address, in.Address);
    return asStatus(store::update(conn, kUserAssetTable, c, "\"id\" = ?", {in.Id}));
  });
}

// The accounts live inside the row and go with it, so there is no second table to clear.
util::Status UserPersonalAssetDelExec(store::Database& db, const util::Context& ctx, std::int64_t id) {
  return db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    return asStatus(store::remove(conn, kUserAssetTable, "\"id\" = ?", {id}));
  });
}

// The password is stored exactly as received. UserPersonalAccountGetUser decrypts it with SM4, so
// it must already be encrypted that way when the input is built.
util::Status UserPersonalAccountAddExec(store::Database& db, const util::Context& ctx,
                                        const UserPersonalAccountAddInput& in) {
  return changeAccounts(db, ctx, in.AssetId, [&](std::vector<PlainAccount>& accounts) -> util::Status {
    // Checked on the list just read under the write lock, so two adds at the same time cannot both
    // take the last place. One entry below the limit still passes and fills the list; the next add
    // fails.
    if (accounts.size() >= kMaxPersonalAccounts) return util::fail("too many accounts");
    // A username already in the list is not rejected: the new entry goes to the end, where
    // UserPersonalAccountGetUser prefers it to the earlier one.
    accounts.push_back({in.Username, in.Password});
    return util::ok();
  });
}

util::Status UserPersonalAccountDelExec(store::Database& db, const util::Context& ctx,
                                        const UserPersonalAccountDelInput& in) {
  return changeAccounts(db, ctx, in.AssetId, [&](std::vector<PlainAccount>& accounts) -> util::Status {
    // Removes each entry with this username, so duplicates go together. Finding none is not an
    // error, and repeating the delete on the same asset gives the same list.
    std::erase_if(accounts, [&](const PlainAccount& a) { return a.Username == in.Username; });
    return util::ok();
  });
}

// The handlers capture `db` by reference, so the database must outlive their registration in
// `services`.
void registerPersonalAssetOps(cluster::Services& services, store::Database& db) {
  using detail::registerExecutor;
  registerExecutor(services, kUserPersonalAssetAdd, [&db](const util::Context& ctx, const UserPersonalAssetAddInput& in) {
    return UserPersonalAssetAddExec(db, ctx, in);
  });
  registerExecutor(services, kUserPersonalAssetUpdate,
                   [&db](const util::Context& ctx, const UserPersonalAssetUpdateInput& in) {
                     return UserPersonalAssetUpdateExec(db, ctx, in);
                   });
  registerExecutor(services, kUserPersonalAssetDel, [&db](const util::Context& ctx, std::int64_t id) {
    return UserPersonalAssetDelExec(db, ctx, id);
  });
  registerExecutor(services, kUserPersonalAccountAdd,
                   [&db](const util::Context& ctx, const UserPersonalAccountAddInput& in) {
                     return UserPersonalAccountAddExec(db, ctx, in);
                   });
  registerExecutor(services, kUserPersonalAccountDel,
                   [&db](const util::Context& ctx, const UserPersonalAccountDelInput& in) {
                     return UserPersonalAccountDelExec(db, ctx, in);
                   });
}

// The asset id should be chosen before this call. With an id of 0 the Exec leaves it to the
// database that runs the insert, and servers could then number the same asset differently.
util::Status PersonalAssetsLogic::UserPersonalAssetAdd(const UserPersonalAssetAddInput& in) {
  return replicator_.SyncExec(kUserPersonalAssetAdd, in);
}
util::Status PersonalAssetsLogic::UserPersonalAssetUpdate(const UserPersonalAssetUpdateInput& in) {
  return replicator_.SyncExec(kUserPersonalAssetUpdate, in);
}
util::Status PersonalAssetsLogic::UserPersonalAssetDel(const util::Context&, std::int64_t id) {
  return replicator_.SyncExec(kUserPersonalAssetDel, id);
}
util::Status PersonalAssetsLogic::UserPersonalAccountAdd(const UserPersonalAccountAddInput& in) {
  return replicator_.SyncExec(kUserPersonalAccountAdd, in);
}
util::Status PersonalAssetsLogic::UserPersonalAccountDel(const UserPersonalAccountDelInput& in) {
  return replicator_.SyncExec(kUserPersonalAccountDel, in);
}

// An unknown tunnel address is an error, while a known user without assets gets an empty list.
util::Result<std::vector<UserAssetRow>> UserPersonalAssetList(store::Database& db, const util::Context& ctx,
                                                              const std::string& tunnelAddress) {
  std::vector<UserAssetRow> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto user = conn.query("SELECT \"id\" FROM \"user\" WHERE \"tunnel_address\" = ? LIMIT 1", {tunnelAddress});
    if (!user) return util::fail(user.error());
    if (user->empty()) return util::fail(std::string(kUserNotFound));
    // SQL promises no order without ORDER BY; sorting by rowid keeps the list the same from one
    // call to the next.
    auto rows = store::select(conn, kUserAssetTable, "\"uid\" = ?", {store::sqlText(user->front().at(0))},
                              "ORDER BY rowid");
    if (!rows) return util::fail(rows.error());
    out = std::move(*rows);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

// Unlike the list, an unknown tunnel address is not an error here: the subquery yields no user id,
// no asset matches, and the count is 0.
util::Result<std::int64_t> UserPersonalAssetCount(store::Database& db, const util::Context& ctx,
                                                  const std::string& tunnelAddress) {
  std::int64_t n = 0;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto counted = store::count(conn, kUserAssetTable,
                                "\"uid\" IN (SELECT \"id\" FROM \"user\" WHERE \"tunnel_address\" = ?)", {tunnelAddress});
    if (!counted) return util::fail(counted.error());
    n = *counted;
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return n;
}

// The accounts exist only as JSON text, so counting them means parsing the column. Damaged text is
// returned as an error, not as 0.
util::Result<std::size_t> UserPersonalAccountCount(store::Database& db, const util::Context& ctx, std::int64_t id) {
  std::size_t count = 0;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto row = store::selectOne(conn, kUserAssetTable, "\"id\" = ?", {id});
    if (!row) return util::fail(row.error());
    auto accounts = personalAccounts(row->Accounts);
    if (!accounts) return util::fail(accounts.error());
    count = accounts->size();
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return count;
}

// Starts from false and turns true only when the query returns a row. A failed connection or query
// therefore reads the same as an asset of another user, and callers cannot tell these cases apart.
bool CheckUserPersonalAssetBelong(store::Database& db, const util::Context& ctx, const std::string& tunnelAddress,
                                  std::int64_t id) {
  bool belongs = false;
  (void)db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    // The inner join also drops an asset whose user row is gone, so it belongs to nobody.
    auto rows = conn.query(
        "SELECT 1 FROM \"user_asset\" JOIN \"user\" ON \"user\".\"id\" = \"user_asset\".\"uid\" "
        "WHERE \"user_asset\".\"id\" = ? AND \"user\".\"tunnel_address\" = ? LIMIT 1",
        {id, tunnelAddress});
    belongs = rows && !rows->empty();
    return util::ok();
  });
  return belongs;
}

// Copies the row out of the callback, so parsing and decrypting happen after the connection has
// been given back.
util::Result<UserPersonalAccountGetRes> UserPersonalAccountGetUser(store::Database& db, const util::Context& ctx,
                                                                   std::int64_t id, const std::string& username) {
  std::optional<UserAssetRow> row;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    auto r = store::selectOne(conn, kUserAssetTable, "\"id\" = ?", {id});
    if (!r) return util::fail(r.error());
    row = std::move(*r);
    return util::ok();
  });
  // The database error is replaced by a general message, the same one used for a damaged account
  // list. Past this check `row` is set, because the callback returns ok only after filling it.
  if (!st) return util::fail("获取资产信息错误");
  auto accounts = personalAccounts(row->Accounts);
  if (!accounts) return util::fail("获取资产信息错误");
  const PlainAccount* found = nullptr;
  // The loop runs to the end instead of stopping at the first match. With entries a/1, b/2, a/3
  // and username a, it ends on a/3. `found` points into `accounts`, which must stay unchanged
  // until the result is built.
  for (const auto& a : *accounts) {
    if (a.Username == username) found = &a;  // the last one counts
  }
  if (!found) return util::fail("无法获取该账号信息");
  // Only the chosen entry is decrypted, so another account with an unreadable password does not
  // make this lookup fail.
  auto plain = codec::Sm4EcbDecodeStr(found->Password);
  if (!plain) return util::fail(plain.error());
  return UserPersonalAccountGetRes{row->Address, found->Username, std::move(*plain)};
}

}  // namespace veyra::ops
