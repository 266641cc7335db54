// Data access for the `config_log` table: the replicated calls in the order
// they were applied, each with its sealed argument and the chained digest.
// Calls that take a Connection run on it, inside whatever transaction the
// caller holds; calls that take the Database run one statement on their
// own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace veyra::store {

class Database;
class Connection;

struct ConfigLogEntry {
  std::int64_t Id = 0;
  std::string Method;
  std::string Arg;     // sealed; a text or bytes value reads as text
  std::string Digest;  // "" when the entry has none
};

// Adds entry `entry`, stamped with the data layer's clock.
util::Status appendConfigLog(Database& db, const util::Context& ctx, const ConfigLogEntry& entry);

// The entries with an id greater than `after`, ascending, without digests.
util::Result<std::vector<ConfigLogEntry>> configLogAfter(Database& db, const util::Context& ctx,
                                                         std::int64_t after);

// The digest of entry `id`: "" when it has none or there is no such entry.
util::Result<std::string> configLogDigestAt(Database& db, const util::Context& ctx, std::int64_t id);

// Every entry with its digest, ascending.
util::Result<std::vector<ConfigLogEntry>> allConfigLogEntries(Connection& conn);

// Replaces the digest of entry `id`.
util::Status setConfigLogDigest(Connection& conn, std::int64_t id, const std::string& digest);

}  // namespace veyra::store
