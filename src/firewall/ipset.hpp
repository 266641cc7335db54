// ipset sets. Every command starts the ipset program directly through the
// given process runner and waits for it; a failing command yields an error
// whose text is the program's output. Nothing is logged here.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "codec/fields.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace veyra::firewall::ipset {

// The set types the firewall creates.
inline constexpr const char* kHashIP = "hash:ip";
inline constexpr const char* kHashNet = "hash:net";
inline constexpr const char* kBitmapPort = "bitmap:port";
inline constexpr const char* kHashIPPort = "hash:ip,port";
inline constexpr const char* kHashIPPortIP = "hash:ip,port,ip";
inline constexpr const char* kHashIPPortNet = "hash:ip,port,net";

bool isSupportedType(const std::string& type);

// The description of one set.
struct Set {
  std::string Name;
  std::string Type;
  std::string Range;         // bitmap:port only; "" means 1-65535
  std::int64_t HashSize = 0;  // 0: not given
  std::int64_t MaxElem = 0;   // 0: not given
  std::int64_t Timeout = 0;   // always passed; 0: entries do not expire by default

  static constexpr auto fields() {
    using codec::field;
    return std::tuple{field("Name", "name", &Set::Name),          field("Type", "type", &Set::Type),
                      field("Range", "range", &Set::Range),       field("HashSize", "hash_size", &Set::HashSize),
                      field("MaxElem", "max_elem", &Set::MaxElem), field("Timeout", "timeout", &Set::Timeout)};
  }
  bool operator==(const Set&) const = default;

  // "create <name> <type> ..." without -exist; "ipset struct error" or
  // "ipset type error" for an incomplete or unknown description.
  util::Result<std::vector<std::string>> createArgs() const;

  // Creates the set unless one of that name and type exists.
  util::Status CreateIfNotExist(util::ProcessRunner& runner) const;
  // "set name error" without a name.
  util::Status Flush(util::ProcessRunner& runner) const;
  // The entry commands fail with "args error" without a name or an entry;
  // adding an existing or deleting a missing entry succeeds.
  util::Status AddEntryIfNotExist(util::ProcessRunner& runner, const std::string& entry) const;
  // An existing entry gets the new timeout.
  util::Status AddWithTimeout(util::ProcessRunner& runner, const std::string& entry, std::int64_t seconds) const;
  util::Status DelEntryIfExist(util::ProcessRunner& runner, const std::string& entry) const;
};

// A set of `name` and `type` with every option at its default.
Set describe(const std::string& name, const std::string& type);

// Describes the set `name` of `type` and creates it if missing. Fails with
// "name can not be zero", "unsupport type" or the creation's error.
util::Result<Set> New(util::ProcessRunner& runner, const std::string& name, const std::string& type);

// ipset <args...>, e.g. {"destroy"} (which removes every set no rule uses).
util::Status run(util::ProcessRunner& runner, std::vector<std::string> args);

}  // namespace veyra::firewall::ipset
