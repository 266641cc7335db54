/*
 * Turns the description of a set into ipset argument lists and runs them. Each command method
 * checks its own arguments first, so an incomplete call fails before a program starts, and then
 * goes through run, which puts the program name in front. New joins the steps: it checks,
 * describes and creates the set, and returns the description only if the creation succeeded.
 */
#include "firewall/ipset.hpp"

#include <algorithm>
#include <array>

namespace veyra::firewall::ipset {

namespace {

// createArgs and New both test against this list, so a type has to be added here before a set of
// it can be created.
constexpr std::array kSupportedTypes{kHashIP, kHashNet, kBitmapPort, kHashIPPort, kHashIPPortIP, kHashIPPortNet};
constexpr const char* kDefaultPortRange = "1-65535";

util::Status checkEntryArgs(const Set& set, const std::string& entry) {
  if (set.Name.empty() || entry.empty()) return util::fail("args error");
  return util::ok();
}

}  // namespace

bool isSupportedType(const std::string& type) {
  return std::ranges::any_of(kSupportedTypes, [&](const char* t) { return type == t; });
}

util::Status run(util::ProcessRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "ipset");
  auto out = util::runChecked(runner, args);
  // Output of a successful command is dropped; callers learn only that it worked.
  if (!out) return util::fail(out.error());
  return util::ok();
}

util::Result<std::vector<std::string>> Set::createArgs() const {
  if (Name.empty() || Type.empty()) return util::fail("ipset struct error");
  if (!isSupportedType(Type)) return util::fail("ipset type error");
  std::vector<std::string> args{"create", Name, Type};
  // A port bitmap needs a range and has no hash table, so HashSize and MaxElem are ignored for it,
  // as Range is for the hash types. A default "whitePort" set gives "create whitePort bitmap:port
  // range 1-65535 timeout 0".
  if (Type == kBitmapPort) {
    args.insert(args.end(), {"range", Range.empty() ? kDefaultPortRange : Range});
  } else {
    if (HashSize != 0) args.insert(args.end(), {"hashsize", std::to_string(HashSize)});
    if (MaxElem != 0) args.insert(args.end(), {"maxelem", std::to_string(MaxElem)});
  }
  // Passed even when 0, because ipset accepts a timeout on single entries only in a set created
  // with this option. AddWithTimeout depends on it.
  args.insert(args.end(), {"timeout", std::to_string(Timeout)});
  return args;
}

util::Status Set::CreateIfNotExist(util::ProcessRunner& runner) const {
  auto args = createArgs();
  if (!args) return util::fail(args.error());
  // Added here and not in createArgs, because createLine appends its own copy to the same words.
  args->push_back("-exist");
  return run(runner, std::move(*args));
}

util::Status Set::Flush(util::ProcessRunner& runner) const {
  if (Name.empty()) return util::fail("set name error");
  return run(runner, {"flush", Name});
}

util::Status Set::AddEntryIfNotExist(util::ProcessRunner& runner, const std::string& entry) const {
  if (auto st = checkEntryArgs(*this, entry); !st) return st;
  return run(runner, {"add", Name, entry, "-exist"});
}

util::Status Set::AddWithTimeout(util::ProcessRunner& runner, const std::string& entry,
                                 std::int64_t seconds) const {
  if (auto st = checkEntryArgs(*this, entry); !st) return st;
  // With -exist, adding an entry again renews its timeout instead of failing.
  return run(runner, {"add", Name, entry, "-exist", "timeout", std::to_string(seconds)});
}

util::Status Set::DelEntryIfExist(util::ProcessRunner& runner, const std::string& entry) const {
  if (auto st = checkEntryArgs(*this, entry); !st) return st;
  return run(runner, {"del", Name, entry, "-exist"});
}

Set describe(const std::string& name, const std::string& type) {
  Set set;
  set.Name = name;
  set.Type = type;
  return set;
}

util::Result<Set> New(util::ProcessRunner& runner, const std::string& name, const std::string& type) {
  if (name.empty()) return util::fail("name can not be zero");
  if (!isSupportedType(type)) return util::fail("unsupport type");
  Set set = describe(name, type);
  if (auto st = set.CreateIfNotExist(runner); !st) return util::fail(st.error());
  return set;
}

}  // namespace veyra::firewall::ipset
