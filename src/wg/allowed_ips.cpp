/*
 * Maps address prefixes to opaque owner pointers and finds the longest prefix that covers an
 * address. prefixOf turns a network into a masked key, insertAt and clearExact change the trie of
 * its family, and lookupIn walks down one branch. An index from owner to prefixes runs beside the
 * tries: insert, remove and removeOwner update both, and the two must agree, since removeOwner
 * finds its nodes through the index alone.
 */
#include "wg/allowed_ips.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace veyra::wg {

// Child prefixes are strictly longer than `bits`, and child[b] holds those whose bit number `bits`
// is b. A node without an owner is a split point and has both children.
struct AllowedIpsTable::Node {
  std::array<std::uint8_t, 16> key{};  // masked to `bits`
  int bits = 0;
  // Compared and returned but never dereferenced, so an owner must be taken out of the table
  // before its object goes away.
  const void* owner = nullptr;
  std::unique_ptr<Node> child[2];
};

namespace {

// A network as the table keys it.
struct Prefix {
  // IPv4 fills the first 4 bytes and the rest stay zero, so both families share the bit helpers.
  std::array<std::uint8_t, 16> key{};
  int bits = 0;
  bool v4 = true;
  bool operator==(const Prefix&) const = default;
};

}  // namespace

// A login replaces the networks of one peer among thousands: with this
// index that touches the peer's own few prefixes, where a walk of the
// whole table (under the routing lock) made every change cost in
// proportion to the peers on the device.
struct AllowedIpsTable::Owned {
  std::unordered_map<const void*, std::vector<Prefix>> byOwner;

  void add(const void* owner, const Prefix& p) { byOwner[owner].push_back(p); }
  void drop(const void* owner, const Prefix& p) {
    auto it = byOwner.find(owner);
    if (it == byOwner.end()) return;
    std::erase(it->second, p);
    if (it->second.empty()) byOwner.erase(it);
  }
};

namespace {

using Node = AllowedIpsTable::Node;

// Bit 0 is the highest bit of the first byte; bit 9 is key[1] shifted right by 6.
int bitAt(const std::uint8_t* key, int i) { return (key[i / 8] >> (7 - i % 8)) & 1; }

int commonBits(const std::uint8_t* a, const std::uint8_t* b, int limit) {
  int n = 0;
  for (int byte = 0; n < limit; ++byte) {
    std::uint8_t x = a[byte] ^ b[byte];
    if (x == 0) {
      n += 8;
      continue;
    }
    while (!(x & 0x80)) {
      x <<= 1;
      ++n;
    }
    break;
  }
  // Whole bytes can overshoot: with a limit of 20, three equal bytes count 24 and are cut to 20.
  return n < limit ? n : limit;
}

void maskTo(std::array<std::uint8_t, 16>& key, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    // For 20 bits, byte 2 has keep 4 and mask 0xf0, and later bytes have keep below zero and
    // become 0.
    key[i] &= keep <= 0 ? 0 : std::uint8_t(0xff << (8 - keep));
  }
}

bool matches(const Node& n, const std::uint8_t* addr) { return commonBits(n.key.data(), addr, n.bits) == n.bits; }

// Returns the owner the prefix had before (nullptr when it had none).
const void* insertAt(std::unique_ptr<Node>& slot, const std::array<std::uint8_t, 16>& key, int bits,
                     const void* owner) {
  std::unique_ptr<Node>* at = &slot;
  while (true) {
    Node* n = at->get();
    if (!n) {
      auto leaf = std::make_unique<Node>();
      leaf->key = key;
      leaf->bits = bits;
      leaf->owner = owner;
      *at = std::move(leaf);
      return nullptr;
    }
    int common = commonBits(n->key.data(), key.data(), std::min(n->bits, bits));
    if (common == n->bits && bits == n->bits) {
      return std::exchange(n->owner, owner);
    }
    if (common == n->bits) {
      at = &n->child[bitAt(key.data(), n->bits)];
      continue;
    }
    // The new prefix diverges inside this node's prefix (or is shorter):
    // put a node at the split point above it.
    auto split = std::make_unique<Node>();
    split->key = key;
    split->bits = common;
    maskTo(split->key, common);
    std::unique_ptr<Node> old = std::move(*at);
    int oldSide = bitAt(old->key.data(), common);
    split->child[oldSide] = std::move(old);
    // The new prefix covers the old node, so the split node itself carries the owner and no leaf
    // is needed.
    if (common == bits) {
      split->owner = owner;
    } else {
      auto leaf = std::make_unique<Node>();
      leaf->key = key;
      leaf->bits = bits;
      leaf->owner = owner;
      split->child[1 - oldSide] = std::move(leaf);
    }
    *at = std::move(split);
    return nullptr;
  }
}

// Takes the owner off exactly `p` (when `only` is set, only from that
// owner), then drops the nodes of its path that are left without an owner
// and join fewer than two branches; the rest of the table stays as it is.
// Returns the owner taken off, or nullptr.
const void* clearExact(std::unique_ptr<Node>& root, const Prefix& p, const void* only) {
  // At most one node per prefix length on the way down.
  std::array<std::unique_ptr<Node>*, 129> path;
  std::size_t depth = 0;
  for (std::unique_ptr<Node>* at = &root; *at && (*at)->bits <= p.bits && matches(**at, p.key.data());) {
    path[depth++] = at;
    if ((*at)->bits == p.bits) break;
    at = &(*at)->child[bitAt(p.key.data(), (*at)->bits)];
  }
  if (depth == 0) return nullptr;
  Node* n = path[depth - 1]->get();
  if (n->bits != p.bits || !n->owner || (only && n->owner != only)) return nullptr;
  const void* was = std::exchange(n->owner, nullptr);
  // If an ownerless /23 joins two /24 leaves, removing one leaf empties its slot; the /23 then has
  // one child left, and that child takes its place.
  while (depth > 0) {
    std::unique_ptr<Node>& slot = *path[--depth];
    if (slot->owner || (slot->child[0] && slot->child[1])) break;
    if (!slot->child[0] && !slot->child[1]) {
      slot.reset();
    } else {
      std::unique_ptr<Node> child = std::move(slot->child[0] ? slot->child[0] : slot->child[1]);
      slot = std::move(child);
    }
  }
  return was;
}

const void* lookupIn(const Node* n, const std::uint8_t* addr, int width) {
  const void* best = nullptr;
  while (n && matches(*n, addr)) {
    if (n->owner) best = n->owner;
    // A full-length node has no children, and for 128 bits bitAt would read past the 16-byte
    // address.
    if (n->bits >= width) break;
    n = n->child[bitAt(addr, n->bits)].get();
  }
  return best;
}

void collect(const Node* n, const void* owner, int width, std::vector<util::IpNet>& out) {
  if (!n) return;
  // The node comes before its children and side 0 before side 1, which yields address order, the
  // shorter prefix first where two start alike.
  if (n->owner == owner) {
    util::IpNet net;
    net.IP = util::IpAddr::fromBytes(std::span(n->key.data(), width / 8));
    net.Mask = util::IpNet::cidrMask(n->bits, width);
    out.push_back(std::move(net));
  }
  collect(n->child[0].get(), owner, width, out);
  collect(n->child[1].get(), owner, width, out);
}

// Prefix lengths grow on the way down, so the recursion passes at most 129 nodes.
void collectAll(const Node* n, int width, std::unordered_map<const void*, std::vector<util::IpNet>>& out) {
  if (!n) return;
  if (n->owner) {
    util::IpNet net;
    net.IP = util::IpAddr::fromBytes(std::span(n->key.data(), width / 8));
    net.Mask = util::IpNet::cidrMask(n->bits, width);
    out[n->owner].push_back(std::move(net));
  }
  collectAll(n->child[0].get(), width, out);
  collectAll(n->child[1].get(), width, out);
}

// The family, key and prefix length of a network; nothing if unusable.
std::optional<Prefix> prefixOf(const util::IpNet& net) {
  Prefix p;
  p.bits = net.prefixLength();
  if (p.bits < 0) return std::nullopt;
  if (net.Mask.size() == 4) {
    auto a = net.IP.to4();
    if (!a || p.bits > 32) return std::nullopt;
    std::memcpy(p.key.data(), a->data(), 4);
    p.v4 = true;
  } else if (net.Mask.size() == 16 && net.IP.bytes.size() == 16) {
    if (p.bits > 128) return std::nullopt;
    std::memcpy(p.key.data(), net.IP.bytes.data(), 16);
    p.v4 = false;
  } else {
    return std::nullopt;
  }
  maskTo(p.key, p.bits);
  return p;
}

std::size_t countNodes(const Node* n) {
  return n ? 1 + countNodes(n->child[0].get()) + countNodes(n->child[1].get()) : 0;
}

}  // namespace

AllowedIpsTable::AllowedIpsTable() : owned_(std::make_unique<Owned>()) {}
AllowedIpsTable::~AllowedIpsTable() = default;
// The moved-from table gets a new empty index, so it can be used again; the methods rely on owned_
// not being null.
AllowedIpsTable::AllowedIpsTable(AllowedIpsTable&& other) noexcept
    : v4_(std::move(other.v4_)), v6_(std::move(other.v6_)), owned_(std::exchange(other.owned_, std::make_unique<Owned>())) {}
AllowedIpsTable& AllowedIpsTable::operator=(AllowedIpsTable&& other) noexcept {
  v4_ = std::move(other.v4_);
  v6_ = std::move(other.v6_);
  std::swap(owned_, other.owned_);
  // After the swap `other` holds this table's former index, whose prefixes no longer have nodes;
  // clearing makes it match its empty tries.
  other.clear();
  return *this;
}

bool AllowedIpsTable::insert(const util::IpNet& net, const void* owner) {
  auto p = prefixOf(net);
  if (!owner || !p) return false;
  const void* was = insertAt(p->v4 ? v4_ : v6_, p->key, p->bits, owner);
  // A repeated insert stops here; going on would list the prefix twice in the index.
  if (was == owner) return true;
  if (was) owned_->drop(was, *p);
  owned_->add(owner, *p);
  return true;
}

void AllowedIpsTable::remove(const util::IpNet& net) {
  auto p = prefixOf(net);
  if (!p) return;
  if (const void* was = clearExact(p->v4 ? v4_ : v6_, *p, nullptr)) owned_->drop(was, *p);
}

void AllowedIpsTable::removeOwner(const void* owner) {
  auto it = owned_->byOwner.find(owner);
  if (it == owned_->byOwner.end()) return;
  // clearExact touches only the tries, so the list stays valid during the loop and its entry is
  // erased afterwards.
  for (const auto& p : it->second) clearExact(p.v4 ? v4_ : v6_, p, owner);
  owned_->byOwner.erase(it);
}

void AllowedIpsTable::removeOwners(const std::unordered_set<const void*>& owners) {
  for (const void* owner : owners) removeOwner(owner);
}

void AllowedIpsTable::clear() {
  v4_.reset();
  v6_.reset();
  owned_->byOwner.clear();
}

const void* AllowedIpsTable::lookupV4(const std::uint8_t* addr4) const {
  std::uint8_t a[16] = {};
  std::memcpy(a, addr4, 4);
  return lookupIn(v4_.get(), a, 32);
}

const void* AllowedIpsTable::lookupV6(const std::uint8_t* addr16) const {
  return lookupIn(v6_.get(), addr16, 128);
}

const void* AllowedIpsTable::lookup(const util::IpAddr& addr) const {
  // The byte count alone picks the trie; other lengths, empty included, give nullptr.
  if (addr.bytes.size() == 4) return lookupV4(addr.bytes.data());
  if (addr.bytes.size() == 16) return lookupV6(addr.bytes.data());
  return nullptr;
}

std::vector<util::IpNet> AllowedIpsTable::networksOf(const void* owner) const {
  std::vector<util::IpNet> out;
  collect(v4_.get(), owner, 32, out);
  collect(v6_.get(), owner, 128, out);
  return out;
}

std::unordered_map<const void*, std::vector<util::IpNet>> AllowedIpsTable::networksByOwner() const {
  std::unordered_map<const void*, std::vector<util::IpNet>> out;
  collectAll(v4_.get(), 32, out);
  collectAll(v6_.get(), 128, out);
  return out;
}

std::size_t AllowedIpsTable::nodeCount() const { return countNodes(v4_.get()) + countNodes(v6_.get()); }

}  // namespace veyra::wg
