// Cryptokey routing: a longest-prefix-match table from IP networks to peers,
// one path-compressed binary trie per address family. Outgoing packets pick
// their peer by destination; decrypted packets must come from a source the
// sending peer owns. Not thread-safe; the device guards it with a
// reader-writer lock (lookups share it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/net.hpp"

namespace veyra::wg {

class AllowedIpsTable {
 public:
  AllowedIpsTable();
  ~AllowedIpsTable();
  AllowedIpsTable(AllowedIpsTable&&) noexcept;
  AllowedIpsTable& operator=(AllowedIpsTable&&) noexcept;

  // Maps `net` to `owner`, taking it from any previous owner. False for a
  // network that is neither IPv4 nor IPv6 or has a non-contiguous mask.
  bool insert(const util::IpNet& net, const void* owner);
  // Removes exactly this network, whoever owns it.
  void remove(const util::IpNet& net);
  // Removes every network of `owner`; costs in proportion to the owner's
  // networks, never a walk of the table (a login changes one peer among
  // thousands, under the routing lock).
  void removeOwner(const void* owner);
  void removeOwners(const std::unordered_set<const void*>& owners);
  void clear();
  // The owner of the longest prefix containing the address, or nullptr.
  const void* lookupV4(const std::uint8_t* addr4) const;
  const void* lookupV6(const std::uint8_t* addr16) const;
  const void* lookup(const util::IpAddr& addr) const;
  // The networks of `owner`, IPv4 first, in address order.
  std::vector<util::IpNet> networksOf(const void* owner) const;
  // networksOf for every owner at once, in one walk of the table (a walk
  // per owner makes a device snapshot quadratic in its peers).
  std::unordered_map<const void*, std::vector<util::IpNet>> networksByOwner() const;
  // Nodes of both tries: what the table holds in memory.
  std::size_t nodeCount() const;

  struct Node;   // defined in the .cpp
  struct Owned;  // each owner's networks

 private:
  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
  std::unique_ptr<Owned> owned_;
};

// A typed view over AllowedIpsTable.
template <class T>
class AllowedIps {
 public:
  bool insert(const util::IpNet& net, const T* owner) { return table_.insert(net, owner); }
  void remove(const util::IpNet& net) { table_.remove(net); }
  void removeOwner(const T* owner) { table_.removeOwner(owner); }
  void removeOwners(const std::unordered_set<const void*>& owners) { table_.removeOwners(owners); }
  void clear() { table_.clear(); }
  T* lookupV4(const std::uint8_t* a) const { return cast(table_.lookupV4(a)); }
  T* lookupV6(const std::uint8_t* a) const { return cast(table_.lookupV6(a)); }
  T* lookup(const util::IpAddr& a) const { return cast(table_.lookup(a)); }
  std::vector<util::IpNet> networksOf(const T* owner) const { return table_.networksOf(owner); }
  // Keyed by the owner's address.
  std::unordered_map<const void*, std::vector<util::IpNet>> networksByOwner() const {
    return table_.networksByOwner();
  }
  std::size_t nodeCount() const { return table_.nodeCount(); }

 private:
  static T* cast(const void* p) { return const_cast<T*>(static_cast<const T*>(p)); }
  AllowedIpsTable table_;
};

}  // namespace veyra::wg
