// Reading the web-login rules (`web_rule`) for the pages that offer them:
// the asset editor's rule picker and the rule pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "store/database.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::web::handlers {

// One step of a web login.
struct WebRuleItems {
  std::string Action;
  std::string Key;
  std::string Value;

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Action", "action", &WebRuleItems::Action), field("Key", "key", &WebRuleItems::Key),
                      field("Value", "value", &WebRuleItems::Value)};
  }
  bool operator==(const WebRuleItems&) const = default;
};

struct WebRule {
  std::int64_t Id = 0;
  std::string Name;
  std::vector<WebRuleItems> Rules;
  std::string LoginUrl;
  std::string RedirectUrl;
  std::optional<std::string> CreateAt;  // as stored

  static constexpr auto fields() {
    using codec::field;
    using R = WebRule;
    return std::tuple{field("Id", "id", &R::Id),           field("Name", "name", &R::Name),
                      field("Rules", "rules", &R::Rules),  field("LoginUrl", "loginUrl", &R::LoginUrl),
                      field("RedirectUrl", "redirectUrl", &R::RedirectUrl),
                      field("CreateAt", "createAt", &R::CreateAt)};
  }
};

// Every row of `web_rule` in table order (an empty table: an empty list).
// A "rules" text that is not a JSON list of steps within the JSON reader's
// limits fails with "web rule %d: <reader's error>".
util::Result<std::vector<WebRule>> WebRuleList(store::Database& db, const util::Context& ctx);

}  // namespace veyra::web::handlers
