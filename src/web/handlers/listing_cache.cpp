#include "web/handlers/listing_cache.hpp"

#include <algorithm>
#include <utility>

#include "store/database.hpp"

namespace veyra::web::handlers {

util::Result<JsonText> ListingCache::get(store::Database& db, const util::Context& ctx, const std::string& key,
                                         const std::function<util::Result<JsonText>()>& build) {
  // Taken before the build reads anything: a commit racing the build moves
  // the counter, so the text kept below is never taken for newer data.
  auto counter = db.changeCounter(ctx);
  if (counter) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && it->counter == *counter) {
      entries_.splice(entries_.begin(), entries_, it);
      return JsonText{it->text};
    }
  }
  auto built = build();
  if (!built || !counter || built->text.size() > kListingCacheMaxBytes) return built;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
  entries_.push_front(Entry{key, *counter, built->text});
  if (entries_.size() > kListingCacheEntries) entries_.pop_back();
  return built;
}

}  // namespace veyra::web::handlers
