/*
 * Serves a user's own list of web addresses and their accounts, with the caller identified by
 * tunnel address. A change passes its input, ownership and cap checks, as far as each applies,
 * then the rate limit, and only then runs the replicated operation handed in with the deps. Reads
 * go to the database and are not rate limited. The handlers share one set of deps and one set of
 * rate buckets, which their lambdas keep alive.
 */
#include "web/handlers/personal_assets.hpp"

#include <fmt/format.h>

#include "codec/crypto.hpp"
#include "web/handlers/checks.hpp"
#include "web/handlers/client_access.hpp"

namespace veyra::web::handlers {
namespace {

constexpr std::string_view kNotOwned = "资产不属于该用户";

// The limit is inclusive and counts bytes, not characters: with 2048, a value of 2048 bytes passes
// and one of 2049 fails. A Chinese character usually takes three bytes in UTF-8.
util::Status limit(std::string_view field, const std::string& value, std::size_t bytes) {
  if (value.size() <= bytes) return util::ok();
  return util::fail("The " + std::string(field) + " field is too long", kValidationFailed);
}

// Measures the address as sent. withScheme runs later, so a bare address of 2048 bytes passes and
// is handed on with 7 more, 2055 in all.
util::Status checkAsset(const std::string& name, const std::string& address) {
  if (auto st = tooLong("name", name); !st) return st;
  return limit("address", address, kMaxPersonalAddressBytes);
}

// Adds the cap in force to the refusal, so with the default asset limit the text ends in "（最多 500
// 个）".
util::Error capReached(std::string_view what, std::size_t cap) {
  return util::Error(fmt::format("{}（最多 {} 个）", what, cap));
}

}  // namespace

std::string withScheme(const std::string& address) {
  if (address.starts_with("http://") || address.starts_with("https://")) return address;
  return "http://" + address;
}

void registerPersonalAssetRoutes(ServerRoutes& routes, PersonalAssetsDeps deps) {
  // The handlers run after this function has returned, so they hold the deps through a shared
  // pointer instead of referring to the parameter.
  auto d = std::make_shared<PersonalAssetsDeps>(std::move(deps));
  auto owned = [d](Exchange& x, std::int64_t id) -> util::Status {
    if (!ops::CheckUserPersonalAssetBelong(*d->db, x.ctx, x.tunnelAddress(), id)) {
      return util::fail(std::string(kNotOwned));
    }
    return util::ok();
  };
  // Keyed by the caller's tunnel address, which names the user on these
  // routes; an address that is no user's is refused by the operation.
  auto writes = std::make_shared<util::TokenBuckets>(d->limits.writeEvery, d->limits.writeBurst, d->limits.now);
  // Runs one replicated change if the caller's rate allows it now.
  auto replicate = [writes](Exchange& x, const std::function<util::Status()>& change) -> util::Result<NoData> {
    // The change routes all use these same buckets, so an add and a delete by one caller draw on
    // one allowance. `change` runs inside this call, which is why the handlers may capture their
    // request by reference.
    if (!writes->allow(x.tunnelAddress())) return util::fail(std::string(kPersonalWritesTooFast));
    return done(change());
  };

  routes.User.get<NoInput>("/u/assets",
                           [d](Exchange& x, const NoInput&) -> util::Result<codec::Json> {
                             auto rows = ops::UserPersonalAssetList(*d->db, x.ctx, x.tunnelAddress());
                             if (!rows) return util::fail(rows.error());
                             std::vector<UserPersonalAssetOutput> out;
                             for (const auto& r : *rows) {
                               UserPersonalAssetOutput o{r.Id, r.Name, r.Address, {}};
                               // A damaged list shows as empty rather than
                               // hiding the user's other assets.
                               if (auto accounts = ops::personalAccounts(r.Accounts)) {
                                 // The empty second value is the password: the listing gives
                                 // usernames only.
                                 for (const auto& a : *accounts) o.Accounts.push_back({a.Username, ""});
                               }
                               out.push_back(std::move(o));
                             }
                             return jsonList(out);
                           });

  routes.User.post<UserPersonalAssetAddReq>(
      "/u/asset/add", [d, replicate](Exchange& x, const UserPersonalAssetAddReq& in) -> util::Result<NoData> {
        if (auto st = checkAsset(in.Name, in.Address); !st) return util::fail(st.error());
        auto held = ops::UserPersonalAssetCount(*d->db, x.ctx, x.tunnelAddress());
        if (!held) return util::fail(held.error());
        // With the default cap of 500, a user holding 499 may add one more and a user holding 500
        // is refused.
        if (static_cast<std::size_t>(*held) >= d->limits.maxAssets) {
          return util::fail(capReached(kTooManyPersonalAssets, d->limits.maxAssets));
        }
        // The id is drawn inside the change, so a request stopped by the rate limit uses up none.
        return replicate(x, [&] { return d->add({d->newId(), x.tunnelAddress(), in.Name, withScheme(in.Address)}); });
      });

  routes.User.post<UserPersonalAssetUpdateReq>(
      "/u/asset/update",
      [d, owned, replicate](Exchange& x, const UserPersonalAssetUpdateReq& in) -> util::Result<NoData> {
        if (auto st = checkAsset(in.Name, in.Address); !st) return util::fail(st.error());
        // The update names the asset by id alone, without the caller, so this check is what ties
        // the change to the asset's owner.
        if (auto st = owned(x, in.Id); !st) return util::fail(st.error());
        return replicate(x, [&] { return d->update({in.Id, in.Name, withScheme(in.Address)}); });
      });

  routes.User.post<UserPersonalAssetDelReq>(
      "/u/asset/del", [d, owned, replicate](Exchange& x, const UserPersonalAssetDelReq& in) -> util::Result<NoData> {
        if (auto st = owned(x, in.Id); !st) return util::fail(st.error());
        return replicate(x, [&] { return d->del(x.ctx, in.Id); });
      });

  routes.User.get<UserPersonalAccountReq>(
      "/u/account",
      [d, owned](Exchange& x, const UserPersonalAccountReq& in) -> util::Result<ops::UserPersonalAccountGetRes> {
        if (auto st = owned(x, in.Id); !st) return util::fail(st.error());
        return ops::UserPersonalAccountGetUser(*d->db, x.ctx, in.Id, in.Username);
      });

  routes.User.post<UserPersonalAccountAddReq>(
      "/u/account/add",
      [d, owned, replicate](Exchange& x, const UserPersonalAccountAddReq& in) -> util::Result<NoData> {
        if (auto st = tooLong("username", in.Username); !st) return util::fail(st.error());
        if (auto st = limit("password", in.Password, kMaxPersonalPasswordBytes); !st) return util::fail(st.error());
        if (auto st = owned(x, in.Id); !st) return util::fail(st.error());
        auto held = ops::UserPersonalAccountCount(*d->db, x.ctx, in.Id);
        if (!held) return util::fail(held.error());
        // Counted per asset, not per user: a full asset does not stop the user from adding
        // accounts to another.
        if (*held >= d->limits.maxAccounts) return util::fail(capReached(kTooManyPersonalAccounts, d->limits.maxAccounts));
        // Sealed before the change is built, so the operation gets no plain password, and a
        // failure to seal ends the request before the rate limit is asked.
        auto sealed = codec::Sm4EcbEncodeStr(in.Password);
        if (!sealed) return util::fail(sealed.error());
        return replicate(x, [&] { return d->accountAdd({in.Id, in.Username, *sealed}); });
      });

  routes.User.post<UserPersonalAccountReq>(
      "/u/account/del", [d, owned, replicate](Exchange& x, const UserPersonalAccountReq& in) -> util::Result<NoData> {
        if (auto st = owned(x, in.Id); !st) return util::fail(st.error());
        return replicate(x, [&] { return d->accountDel({in.Id, in.Username}); });
      });
}

}  // namespace veyra::web::handlers
