// The users of a group (POST /user) as an aligned text table for people.
#pragma once

#include <string>

#include "codec/json.hpp"
#include "util/error.hpp"

namespace veyra::client {

// Columns: user name, nickname, tunnel address, administrator, number of
// groups, created. One row per user in the order listed. Fails with
// "users: data is not a list" or "users: <field error>" for a reply of
// another shape.
util::Result<std::string> usersTable(const codec::Json& data);

}  // namespace veyra::client
