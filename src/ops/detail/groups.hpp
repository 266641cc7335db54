// The group machinery that user groups and asset groups share: memberships
// (`group_user`, `group_asset`) and the add, rename and delete of a group
// with its descendants. The caller owns the transaction and what happens
// after the commit (the apply-pending flag, hooks).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "store/lookup.hpp"
#include "util/error.hpp"

namespace veyra::ops::detail {

inline util::Status asStatus(const util::Result<std::int64_t>& r) {
  if (!r) return util::fail(r.error());
  return util::ok();
}

// A membership table and the column naming the member (user or asset).
template <class Member>
struct Memberships {
  const store::Table<Member>& table;
  std::string Member::*member;  // &GroupUser::Uid, &GroupAsset::Aid
  std::string_view column;      // "uid", "aid"
};

template <class Member>
util::Status insertMembership(store::Connection& conn, const Memberships<Member>& m, const std::string& gid,
                              const std::string& memberId) {
  store::Changes<Member> c;
  c.set(&Member::Gid, gid).set(m.member, memberId);
  return asStatus(store::insert(conn, m.table, c));
}

// One row per non-empty group id, in list order.
template <class Member>
util::Status insertMemberships(store::Connection& conn, const Memberships<Member>& m,
                               const std::vector<std::string>& gids, const std::string& memberId) {
  for (const auto& gid : gids) {
    if (gid.empty()) continue;
    if (auto done = insertMembership(conn, m, gid, memberId); !done) return done;
  }
  return util::ok();
}

// Makes the member's groups equal to the non-empty entries of `gids`: rows
// of wanted groups stay, missing ones are inserted in list order (so every
// server numbers them alike), the others are deleted by row id.
template <class Member>
util::Status reconcileMemberships(store::Connection& conn, const Memberships<Member>& m, const std::string& memberId,
                                  const std::vector<std::string>& gids) {
  auto rows = store::select(conn, m.table, "\"" + std::string(m.column) + "\" = ?", {memberId});
  if (!rows) return util::fail(rows.error());
  std::vector<std::string> wanted;
  for (const auto& gid : gids) {
    if (!gid.empty() && std::find(wanted.begin(), wanted.end(), gid) == wanted.end()) wanted.push_back(gid);
  }
  std::vector<store::SqlValue> stale;
  for (const auto& row : *rows) {
    auto it = std::find(wanted.begin(), wanted.end(), row.Gid);
    if (it != wanted.end()) {
      wanted.erase(it);
    } else {
      stale.emplace_back(row.Id);
    }
  }
  for (const auto& gid : wanted) {
    if (auto done = insertMembership(conn, m, gid, memberId); !done) return done;
  }
  if (stale.empty()) return util::ok();
  auto where = "\"id\" IN (" + store::placeholders(stale.size()) + ")";
  return asStatus(store::remove(conn, m.table, where, stale));
}

// A group under `parentId`; an id that is not a generated id fails with
// "invalid group id", because group paths are searched by id containment.
template <store::GroupRow Row>
util::Status addGroup(store::Database& db, const util::Context& ctx, const store::Table<Row>& groups,
                      const std::string& id, const std::string& name, const std::string& parentId) {
  if (!store::isGeneratedId(id)) return util::fail("invalid group id");
  return db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto row = store::newGroupRow(conn, groups, id, name, parentId);
    if (!row) return util::fail(row.error());
    return asStatus(store::insert(conn, groups, store::Changes<Row>::all(*row)));
  });
}

// Renames; the root id does nothing. "edit error" on failure.
template <store::GroupRow Row>
util::Status renameGroup(store::Database& db, const util::Context& ctx, const store::Table<Row>& groups,
                         const std::string& id, const std::string& name) {
  if (store::isRootGroupId(id)) return util::ok();
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> util::Status {
    store::Changes<Row> c;
    c.set(&Row::Name, name);
    return asStatus(store::update(conn, groups, c, "\"id\" = ?", {id}));
  });
  if (!st) return util::fail(util::Error::wrap("edit error", st.error()));
  return util::ok();
}

// The group, its descendants and every membership in them. The root id
// and an id of no group change nothing: `removed` says whether rows went.
template <store::GroupRow Row, class Member>
util::Status deleteGroupTree(store::Database& db, const util::Context& ctx, const store::Table<Row>& groups,
                             const Memberships<Member>& m, const std::string& id, bool& removed) {
  removed = false;
  if (store::isRootGroupId(id)) return util::ok();
  return db.transaction(ctx, [&](store::Connection& conn) -> util::Status {
    auto ids = store::selectGroupAndDescendants(conn, groups, id);
    if (!ids) return util::fail(ids.error());
    if (ids->empty()) return util::ok();
    // By the same condition rather than an IN list of the ids: a deep tree
    // never meets the limit on bound parameters.
    auto where = store::groupAndDescendants(id);
    auto members = "\"gid\" IN (SELECT \"id\" FROM \"" + std::string(groups.name) + "\" WHERE " + where.sql + ")";
    if (auto done = asStatus(store::remove(conn, m.table, members, where.params)); !done) return done;
    if (auto done = asStatus(store::remove(conn, groups, where.sql, where.params)); !done) return done;
    removed = true;
    return util::ok();
  });
}

}  // namespace veyra::ops::detail
