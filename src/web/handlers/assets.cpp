/*
 * Puts local checks in front of changes to assets, groups and accounts, and builds the listings
 * from the database. A route handler passes its bound request to one of the functions above it,
 * which checks the fields, looks up what it needs, and calls the matching function in
 * AssetsDeps::ops as its last step, so a refused request never gets that far. Deletes of assets,
 * groups and accounts first ask whether a rule still names the target. The handlers share one
 * constant AssetsDeps, and the asset listing also goes through a cache that lives as long as its
 * route.
 */
#include "web/handlers/assets.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "codec/crypto.hpp"
#include "store/dao.hpp"
#include "store/group_path.hpp"
#include "util/host_address.hpp"
#include "util/net.hpp"
#include "web/handlers/checks.hpp"
#include "web/handlers/listing_cache.hpp"
#include "web/page.hpp"

namespace veyra::web::handlers {
namespace {

using Status = util::Status;

// App names a request may carry, compared exactly, so "SSH" is refused. "web" is also the name
// that lets isAssetAddress accept a URL.
constexpr std::string_view kApps[] = {"rdp", "ssh", "web", "tcp", "udp"};
constexpr std::int64_t kMaxPort = 65535;

// Walks the name once, with label counting the characters since the last dot. An empty label, a
// hyphen at either end of a label, a label over 63 characters or a name over 253 is refused:
// "a..b" and "a-.b" both fail at a dot. Underscores are allowed.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t k = 0; k < host.size(); ++k) {
    char c = host[k];
    if (c == '.') {
      if (label == 0 || host[k - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The order matters: the hyphen test needs the count from before this character, and ++label
    // then includes it, so the 64th character of a label is the one refused.
    if (!ok || (c == '-' && label == 0) || ++label > 63) return false;
  }
  if (host.back() == '-') return false;
  // No top-level name is all digits: "127.1" or "0" is an address in the
  // resolver's short forms, not a name.
  const auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  // all_of is true for an empty range, so a name that ends in a dot, such as "host.", is refused
  // here as well.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name, or an address a host can have: "0.0.0.0", a loopback, multicast
// or broadcast address reaches no protected host, and the kernel refuses
// some of them in the rule sets on every server.
bool isHost(std::string_view host) {
  // Brackets are accepted only around an IP address: "[name]" fails because its inside does not
  // parse as one. An empty pair, "[]", skips this branch and fails as a host name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto ip = util::IpAddr::parse(host.substr(1, host.size() - 2));
    return ip && util::isHostDestination(*ip);
  }
  if (auto ip = util::IpAddr::parse(host)) return util::isHostDestination(*ip);
  return isHostName(host);
}

// "http(s)://host[:port][/path...]".
bool isWebUrl(std::string_view url) {
  // The scheme must be in lower case, since the prefix is compared byte by byte.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = url.substr(scheme.size());
    // Cuts at the first path, query or fragment mark: "host:8443/login?x=1" leaves "host:8443".
    // Without such a mark the whole rest is the authority.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    auto colon = authority.rfind(':');
    // A colon starts a port only when no "]" follows it. "[2001:db8::1]" therefore has no port,
    // while "[2001:db8::1]:443" splits into the bracketed address and "443".
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      // The length and digit tests run before stoi, which would throw on an empty or non-numeric
      // text. The largest text to reach it, "99999", then fails the range test.
      if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
            return c >= '0' && c <= '9';
          }) || std::stoi(std::string(port)) > kMaxPort) {
        return false;
      }
      authority = authority.substr(0, colon);
    }
    return isHost(authority);
  }
  return false;
}

// Port 0 passes only with zeroKeeps, which checkAssetFields sets for edits and clears for
// additions. Negative ports and 65536 fail either way.
Status checkPort(std::int64_t port, bool zeroKeeps) {
  if ((zeroKeeps && port == 0) || (port >= 1 && port <= kMaxPort)) return util::ok();
  return util::fail("端口必须在1到65535之间");
}

// Shared by assetAdd and assetEdit; the first failing test decides the reply. An edit may carry
// port 0 or an empty address, an addition may not, and web rule id 0 passes for both. The error
// text repeats at most 64 bytes of the address, which keeps a long one from filling the reply.
Status checkAssetFields(std::string_view name, std::string_view app, std::int64_t port, std::string_view address,
                        std::int64_t webRuleId, bool editing) {
  if (auto st = tooLong("name", name); !st) return st;
  if (std::find(std::begin(kApps), std::end(kApps), app) == std::end(kApps)) {
    return util::fail("不支持的应用类型：" + std::string(app));
  }
  if (auto st = checkPort(port, editing); !st) return st;
  if (!(editing && address.empty()) && !isAssetAddress(app, address)) {
    return util::fail("地址错误：" + std::string(address.substr(0, 64)));
  }
  if (webRuleId < 0) return util::fail("网页规则错误");
  return util::ok();
}

// The id is drawn here and passed along with the request's values. Without a Parent the group is
// added with an empty parent id.
Status groupAdd(const AssetsDeps& d, const util::Context& ctx, const AssetGroupAddReq& in) {
  if (auto st = tooLong("label", in.Label); !st) return st;
  return d.ops.groupAdd(ctx, d.newId(), in.Label, in.Parent ? in.Parent->Id : std::string());
}

// The root group is answered with success before its label is looked at, so renaming it changes
// nothing and even an overlong label gives no error.
Status groupEdit(const AssetsDeps& d, const util::Context& ctx, const AssetGroupEditReq& in) {
  if (store::isRootGroupId(in.Id)) return util::ok();
  if (auto st = tooLong("label", in.Label); !st) return st;
  return d.ops.groupEdit(ctx, in.Id, in.Label);
}

// A failed rule lookup stops the delete, so that an unreadable database is not taken for a group
// no rule uses. For the root group the call reports success and deletes nothing.
Status groupDel(const AssetsDeps& d, const util::Context& ctx, const std::string& id) {
  if (store::isRootGroupId(id)) return util::ok();
  auto named = namedByRule(*d.db, ctx, "asset_group_id", id);
  if (!named) return util::fail(named.error());
  if (*named) return util::fail("该资产组正在被规则引用，请先删除规则后再删除资产组");
  return d.ops.groupDel(ctx, id);
}

// The request's own fields and groups are checked before a tunnel address is sought and a key pair
// generated, so a bad request costs neither. Any failure on the way returns before ops.add.
Status assetAdd(const AssetsDeps& d, const util::Context& ctx, const AssetAddReq& in) {
  if (auto st = checkAssetFields(in.Name, in.App, in.Port, in.Address, in.WebRuleId, false); !st) return st;
  auto groups = groupIdsOf(in.GroupIDs, kMaxGroupsPerAsset);
  if (!groups) return util::fail(groups.error());
  auto address = d.freeTunnelIp(ctx);
  if (!address) return util::fail(address.error());
  auto keys = d.generateKey();
  if (!keys) return util::fail(keys.error());
  ops::AssetAddInput add;
  add.Id = d.newId();
  add.TunnelAddress = *address;
  add.PublicKey = keys->PublicKey;
  add.PrivateKey = keys->PrivateKey;
  add.Name = in.Name;
  add.App = in.App;
  add.Port = in.Port;
  add.Address = in.Address;
  add.GroupIDs = std::move(*groups);
  add.IsMesh = in.IsMesh;
  add.WebRuleId = in.WebRuleId;
  return d.ops.add(add);
}

Status assetEdit(const AssetsDeps& d, const AssetEditReq& in) {
  if (auto st = checkAssetFields(in.Name, in.App, in.Port, in.Address, in.WebRuleId, true); !st) return st;
  auto groups = groupIdsOf(in.GroupIDs, kMaxGroupsPerAsset);
  if (!groups) return util::fail(groups.error());
  // The initializer is positional and has to follow the member order of ops::AssetEditInput:
  // Address comes before IsMesh here, the reverse of AssetEditReq.
  return d.ops.edit(
      ops::AssetEditInput{in.Id, in.Name, in.App, in.Port, in.Address, in.IsMesh, std::move(*groups), in.WebRuleId});
}

Status assetDel(const AssetsDeps& d, const util::Context& ctx, const std::string& id) {
  auto named = namedByRule(*d.db, ctx, "asset_id", id);
  if (!named) return util::fail(named.error());
  if (*named) return util::fail("该资产正在被规则引用，请先删除规则后再删除资产");
  return d.ops.del(ctx, id);
}

// id -> stored sealed password, for the accounts the request names.
util::Result<std::map<std::int64_t, std::string>> storedPasswords(store::Database& db, const util::Context& ctx,
                                                                  const std::vector<ops::AccountUpdateInput>& in) {
  // New accounts, marked by id 0, have nothing stored and are left out. An id the table does not
  // hold is no error: it is just absent from the map, and the caller must expect that.
  std::vector<store::SqlValue> ids;
  for (const auto& a : in) {
    if (a.Id != 0) ids.emplace_back(a.Id);
  }
  std::map<std::int64_t, std::string> out;
  if (ids.empty()) return out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> Status {
    // Three ids give three marks inside IN (...), with the values bound separately. accountsUpdate
    // limits the number of accounts before it calls this.
    auto rows = conn.query(
        "SELECT \"id\", \"password\" FROM \"account\" WHERE \"id\" IN (" + store::placeholders(ids.size()) + ")", ids);
    if (!rows) return util::fail(rows.error());
    for (const auto& r : *rows) {
      std::int64_t id = 0;
      if (auto read = store::detail::fromSqlValue(r.at(0), id, "id"); !read) return read;
      out[id] = store::sqlText(r.at(1));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

// Works in passes: the whole list is checked, the stored passwords are read in one query, and then
// passwords are sealed and new ids drawn. An error in any entry returns before ops.accountsUpdate,
// so the list is handed over whole or not at all.
Status accountsUpdate(const AssetsDeps& d, const util::Context& ctx, const AccountUpdateReq& in) {
  if (in.Account.empty()) return util::ok();
  if (in.Account.size() > ops::kMaxAccountsPerUpdate) return util::fail("The account field is too long", 51);
  for (const auto& a : in.Account) {
    if (auto st = tooLong("username", a.Username); !st) return st;
    if (a.Password.size() > kMaxAccountPasswordBytes) return util::fail("The password field is too long", 51);
    if (a.Id < 0) return util::fail("invalid account id");
    // An empty name keeps a stored account's name; a new one needs one.
    if (a.Id == 0 && a.Username.empty()) return util::fail("The username field is required", 51);
  }
  auto stored = storedPasswords(*d.db, ctx, in.Account);
  if (!stored) return util::fail(stored.error());
  std::vector<ops::AccountUpdateInput> accounts;
  accounts.reserve(in.Account.size());
  for (const auto& a : in.Account) {
    ops::AccountUpdateInput out{a.Id, in.AssetId, a.Username, a.Password};
    // The console posts back unchanged accounts with the sealed text it
    // was listed with: that text is the stored one and stays as it is.
    auto kept = stored->find(a.Id);
    // If account 7 is stored with sealed text S, a request with id 7 and S keeps S, because
    // sealing it again would wrap the sealed text a second time. Id 7 with another text, a new
    // account, or an id that was not found gets its password sealed.
    if (a.Id == 0 || kept == stored->end() || kept->second != a.Password) {
      auto sealed = codec::Sm4EcbEncodeStr(a.Password);
      if (!sealed) return util::fail(sealed.error());
      out.Password = std::move(*sealed);
    }
    if (out.Id == 0) out.Id = d.newAccountId();
    accounts.push_back(std::move(out));
  }
  return d.ops.accountsUpdate(ctx, in.AssetId, accounts);
}

// The id comes as text and must parse as an account id before the rules are searched for it.
Status accountDel(const AssetsDeps& d, const util::Context& ctx, const std::string& id) {
  if (!ops::parseAccountId(id)) return util::fail("invalid account id");
  auto named = namedByRule(*d.db, ctx, "account_id", id);
  if (!named) return util::fail(named.error());
  if (*named) return util::fail("该账号正在被规则引用，请先删除规则后再删除账号");
  return d.ops.accountDel(ctx, id);
}

// NULL becomes an absent value, so the reply can tell a time that was never stored from a text.
std::optional<std::string> storedTime(store::SqlValue&& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return store::sqlText(std::move(v));
}

}  // namespace

bool isAssetAddress(std::string_view app, std::string_view address) {
  if (address.empty() || address.size() > kMaxAddressBytes) return false;
  // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would compare below the
  // space. They may occur in the path of a URL.
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  if (app == "web" && isWebUrl(address)) return true;
  return isHost(address);
}

// The connection is needed only to read the rows; the forest is built from them after the callback
// has returned.
util::Result<AssetGroupTree> ListAssetGroupTree(store::Database& db, const util::Context& ctx) {
  AssetGroupTree out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> Status {
    auto rows = store::select(conn, store::tables::assetGroup);
    if (!rows) return util::fail(rows.error());
    out.rows = groupOutputs(*rows);
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  out.forest = tree(out.rows);
  return out;
}

// Reads assets, accounts and memberships with three queries on one connection and joins them in
// memory by asset id, which avoids further queries per asset. A value that cannot be converted
// fails the whole listing, while a group without members gives an empty list.
util::Result<std::vector<AssetInfoOutput>> ListAssetsOfAssetGroup(store::Database& db, const util::Context& ctx,
                                                                  const std::string& id) {
  // Time stamps pass through as stored: a thousand assets would otherwise
  // cost milliseconds of parsing and printing.
  static const std::string kAssetColumns =
      "SELECT \"id\", \"name\", \"address\", \"app\", \"port\", \"is_mesh\", \"tunnel_address\", \"web_rule_id\", "
      "\"create_at\", \"update_at\" FROM \"asset\"";
  std::vector<AssetInfoOutput> out;
  auto st = db.withConnection(ctx, [&](store::Connection& conn) -> Status {
    // One group's listing reads the accounts and memberships of its own
    // assets only; the reply is the same as from reading them all.
    const bool all = id == "0";
    // Appended after "id", "asset_id" and "aid" in turn. It holds one mark, matching the one id in
    // params; for "0" the fragment is left out and params stays empty, so the two must change
    // together.
    const std::string members = " IN (SELECT \"aid\" FROM \"group_asset\" WHERE \"gid\" = ?)";
    std::vector<store::SqlValue> params;
    if (!all) params.emplace_back(id);
    auto assets = conn.query(kAssetColumns + (all ? "" : " WHERE \"id\"" + members) + " ORDER BY rowid", params);
    if (!assets) return util::fail(assets.error());

    std::unordered_map<std::string, std::vector<AccountInfo>> accounts;
    auto accountRows = conn.query("SELECT \"id\", \"asset_id\", \"username\", \"password\", \"create_at\" FROM \"account\"" +
                                      (all ? "" : " WHERE \"asset_id\"" + members) + " ORDER BY rowid",
                                  params);
    if (!accountRows) return util::fail(accountRows.error());
    for (auto& r : *accountRows) {
      AccountInfo a;
      if (auto read = store::detail::fromSqlValue(r.at(0), a.Id, "id"); !read) return read;
      a.AssetId = store::sqlText(std::move(r.at(1)));
      a.Username = store::sqlText(std::move(r.at(2)));
      a.Password = store::sqlText(std::move(r.at(3)));
      a.CreateAt = storedTime(std::move(r.at(4)));
      // The subscript copies AssetId as the map key before push_back moves the record away.
      accounts[a.AssetId].push_back(std::move(a));
    }
    std::unordered_map<std::string, std::vector<std::string>> groups;
    auto memberships =
        store::select(conn, store::tables::groupAsset, all ? "" : "\"aid\"" + members, params, "ORDER BY rowid");
    if (!memberships) return util::fail(memberships.error());
    for (auto& m : *memberships) groups[m.Aid].push_back(std::move(m.Gid));

    out.reserve(assets->size());
    for (auto& r : *assets) {
      AssetInfoOutput a;
      a.Id = store::sqlText(std::move(r.at(0)));
      a.Name = store::sqlText(std::move(r.at(1)));
      a.Address = store::sqlText(std::move(r.at(2)));
      a.App = store::sqlText(std::move(r.at(3)));
      if (auto read = store::detail::fromSqlValue(r.at(4), a.Port, "port"); !read) return read;
      if (auto read = store::detail::fromSqlValue(r.at(5), a.IsMesh, "is_mesh"); !read) return read;
      a.TunnelAddress = store::sqlText(std::move(r.at(6)));
      if (auto read = store::detail::fromSqlValue(r.at(7), a.WebRuleId, "web_rule_id"); !read) return read;
      a.CreateAt = storedTime(std::move(r.at(8)));
      a.UpdateAt = storedTime(std::move(r.at(9)));
      // Both lookups use a.Id, so it has to be filled by now. An asset without an entry keeps null
      // instead of getting an empty list.
      if (auto it = groups.find(a.Id); it != groups.end()) a.GroupIDs = std::move(it->second);
      if (auto it = accounts.find(a.Id); it != accounts.end()) a.Account = std::move(it->second);
      out.push_back(std::move(a));
    }
    return util::ok();
  });
  if (!st) return util::fail(st.error());
  return out;
}

// The handlers each hold a pointer to the same dependencies, which therefore live as long as any
// of the routes.
void registerAssetRoutes(RouteGroup& admin, AssetsDeps deps) {
  auto d = std::make_shared<const AssetsDeps>(std::move(deps));
  admin.handle("GET", "/asset", [d](Exchange& x) {
    codec::Json values{{"name", "资产"}, {"alert", d->applyPending()}};
    replyPage(x, d->pages, "asset.tpl", values);
  });
  admin.get<NoInput>("/asset/group", [d](Exchange& x, const NoInput&) -> util::Result<JsonText> {
    auto groups = ListAssetGroupTree(*d->db, x.ctx);
    if (!groups) return util::fail(groups.error());
    auto webRules = WebRuleList(*d->db, x.ctx);
    if (!webRules) return util::fail(webRules.error());
    AssetGroupListRes res;
    if (!groups->forest.empty()) res.Tree = std::move(groups->forest);
    res.Group = std::move(groups->rows);
    res.WebRules = std::move(*webRules);
    return jsonText(res);
  });
  // The cache is made once, when the route is registered, and serves the requests that follow.
  admin.post<GetAssetsOfAssetGroupReq>(
      "/asset", [d, listings = std::make_shared<ListingCache>()](
                    Exchange& x, const GetAssetsOfAssetGroupReq& in) -> util::Result<JsonText> {
        // The lambda refers to this request's x and in, so it must not be kept beyond the call. It
        // yields finished JSON text, not the asset records.
        return listings->get(*d->db, x.ctx, in.Id, [&]() -> util::Result<JsonText> {
          auto assets = ListAssetsOfAssetGroup(*d->db, x.ctx, in.Id);
          if (!assets) return util::fail(assets.error());
          return jsonText(*assets);
        });
      });
  admin.post<AssetGroupAddReq>("/asset/group/add", [d](Exchange& x, const AssetGroupAddReq& in) {
    return done(groupAdd(*d, x.ctx, in));
  });
  admin.post<AssetGroupEditReq>("/asset/group/edit", [d](Exchange& x, const AssetGroupEditReq& in) {
    return done(groupEdit(*d, x.ctx, in));
  });
  admin.post<AssetGroupDelReq>("/asset/group/del", [d](Exchange& x, const AssetGroupDelReq& in) {
    return done(groupDel(*d, x.ctx, in.Id));
  });
  admin.post<AssetAddReq>("/asset/add", [d](Exchange& x, const AssetAddReq& in) {
    return done(assetAdd(*d, x.ctx, in));
  });
  admin.post<AssetEditReq>("/asset/edit", [d](Exchange&, const AssetEditReq& in) { return done(assetEdit(*d, in)); });
  admin.post<AssetDelReq>("/asset/del", [d](Exchange& x, const AssetDelReq& in) {
    return done(assetDel(*d, x.ctx, in.Id));
  });
  admin.post<AccountUpdateReq>("/account/update", [d](Exchange& x, const AccountUpdateReq& in) {
    return done(accountsUpdate(*d, x.ctx, in));
  });
  admin.post<AccountDelReq>("/account/del", [d](Exchange& x, const AccountDelReq& in) {
    return done(accountDel(*d, x.ctx, in.Id));
  });
  admin.get<AssetKeyFileReq>("/asset/keyFile", [d](Exchange& x, const AssetKeyFileReq& in) -> util::Result<NoData> {
    replyKeyFile(x, [&] { return GenKeyFileByNodeID(d->keyFiles, x.ctx, "asset", in.Id); });
    return NoData{};
  });
}

}  // namespace veyra::web::handlers
