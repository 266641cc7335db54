// What a user may reach and their personal safe, as aligned text tables
// for people: the granted asset groups (GET /c/assetGroup), the granted
// accounts of one group (GET /c/accounts), the safe (GET /u/assets), and
// the administrator's view of who reaches what (POST /user/reach, POST
// /asset/reach). Passwords are never part of a table.
#pragma once

#include <string>

#include "codec/json.hpp"
#include "util/error.hpp"

namespace veyra::client {

// Columns: group id, name (indented two spaces per level below a root).
// An unlabelled root (a granted group whose parent is not granted) shows
// as "-". Fails with "groups: data is not a list" for another shape.
util::Result<std::string> groupsTable(const codec::Json& data);

// Columns: account id, user name, asset name, address, application, port.
util::Result<std::string> accountsTable(const codec::Json& data);

// Columns: id, name, address, the accounts' user names joined by ", ".
util::Result<std::string> safeTable(const codec::Json& data);

// What a user reaches. Columns: asset id, name, address, application,
// port, the granted accounts' user names and the granting rules' ids (each
// joined by ", "; "-" when there are none).
util::Result<std::string> userReachTable(const codec::Json& data);

// Who reaches an asset. Columns: user id, user name, nickname, tunnel
// address, the granted accounts' user names, the granting rules' ids.
util::Result<std::string> assetReachTable(const codec::Json& data);

// One secret for a command: the first line of `file` when given, else a
// line typed at the terminal with echo off after `prompt`, else the first
// line of standard input. Fails with "no <what>" when it is empty.
util::Result<std::string> readSecret(const std::string& file, const std::string& prompt, const std::string& what);

}  // namespace veyra::client
