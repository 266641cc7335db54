// Large listings (every user, every asset with its accounts) kept between
// requests while the database is unchanged. The console asks for them on
// every page load and after every edit; building one costs milliseconds,
// handing a kept one back costs a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "util/context.hpp"
#include "util/error.hpp"
#include "web/router.hpp"

namespace veyra::store {
class Database;
}  // namespace veyra::store

namespace veyra::web::handlers {

// Listings kept at most (one per group asked for); the least recently used
// goes first. Bounded so that a caller walking every group id cannot grow
// the cache without end.
inline constexpr std::size_t kListingCacheEntries = 16;
// A listing larger than this is built afresh each time rather than kept:
// the cache holds at most about 16 such texts.
inline constexpr std::size_t kListingCacheMaxBytes = 8u << 20;

class ListingCache {
 public:
  // The listing under `key`: the kept text when the database has not
  // changed since it was built (store::Database::changeCounter), otherwise
  // `build()`'s, kept for next time. A failure to read the counter builds
  // afresh without keeping anything.
  util::Result<JsonText> get(store::Database& db, const util::Context& ctx, const std::string& key,
                             const std::function<util::Result<JsonText>()>& build);

 private:
  struct Entry {
    std::string key;
    std::uint64_t counter = 0;
    std::string text;
  };
  std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace veyra::web::handlers
