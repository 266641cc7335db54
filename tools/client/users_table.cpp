/*
 * Turns the JSON user list into rows of text and leaves the column layout to alignedTable; a wrong
 * outer shape fails the whole call, while a missing or mistyped field only changes its own cell.
 */
#include "users_table.hpp"

#include <vector>

#include "status_table.hpp"

namespace veyra::client {

util::Result<std::string> usersTable(const codec::Json& data) {
  if (!data.is_array()) return util::fail("users: data is not a list");
  std::vector<std::vector<std::string>> rows{{"USERNAME", "NICKNAME", "TUNNEL ADDRESS", "ADMIN", "GROUPS", "CREATED"}};
  for (const auto& u : data) {
    if (!u.is_object()) return util::fail("users: an entry is not an object");
    // Yields an empty cell when the key is absent or its value is not a string.
    auto text = [&](const char* key) -> std::string {
      auto it = u.find(key);
      return it != u.end() && it->is_string() ? it->get<std::string>() : "";
    };
    auto groups = u.find("groupIDs");
    auto admin = u.find("isAdmin");
    rows.push_back({text("username"), text("nickname"), text("tunnelAddress"),
                    admin != u.end() && admin->is_boolean() && admin->get<bool>() ? "yes" : "no",
                    std::to_string(groups != u.end() && groups->is_array() ? groups->size() : 0),
                    text("createAt")});
  }
  return alignedTable(rows);
}

}  // namespace veyra::client
