#include "wg/allowed_ips.hpp"

#include <array>
#include <cstring>

namespace veyra::wg {

struct AllowedIpsTable::Node {
  std::array<std::uint8_t, 16> key{};  // masked to `bits`
  int bits = 0;
  const void* owner = nullptr;
  std::unique_ptr<Node> child[2];
};

namespace {

using Node = AllowedIpsTable::Node;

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
  return n < limit ? n : limit;
}

void maskTo(std::array<std::uint8_t, 16>& key, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    key[i] &= keep <= 0 ? 0 : std::uint8_t(0xff << (8 - keep));
  }
}

bool matches(const Node& n, const std::uint8_t* addr) { return commonBits(n.key.data(), addr, n.bits) == n.bits; }

void insertAt(std::unique_ptr<Node>& slot, const std::array<std::uint8_t, 16>& key, int bits,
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
      return;
    }
    int common = commonBits(n->key.data(), key.data(), std::min(n->bits, bits));
    if (common == n->bits && bits == n->bits) {
      n->owner = owner;
      return;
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
    return;
  }
}

// Drops nodes that carry no owner and join fewer than two branches.
void prune(std::unique_ptr<Node>& n) {
  if (!n) return;
  prune(n->child[0]);
  prune(n->child[1]);
  if (n->owner) return;
  if (!n->child[0] && !n->child[1]) {
    n.reset();
  } else if (!n->child[0] || !n->child[1]) {
    std::unique_ptr<Node> only = std::move(n->child[0] ? n->child[0] : n->child[1]);
    n = std::move(only);
  }
}

void clearOwner(Node* n, const void* owner) {
  if (!n) return;
  if (n->owner == owner) n->owner = nullptr;
  clearOwner(n->child[0].get(), owner);
  clearOwner(n->child[1].get(), owner);
}

void clearOwners(Node* n, const std::unordered_set<const void*>& owners) {
  if (!n) return;
  if (n->owner && owners.contains(n->owner)) n->owner = nullptr;
  clearOwners(n->child[0].get(), owners);
  clearOwners(n->child[1].get(), owners);
}

const void* lookupIn(const Node* n, const std::uint8_t* addr, int width) {
  const void* best = nullptr;
  while (n && matches(*n, addr)) {
    if (n->owner) best = n->owner;
    if (n->bits >= width) break;
    n = n->child[bitAt(addr, n->bits)].get();
  }
  return best;
}

void collect(const Node* n, const void* owner, int width, std::vector<util::IpNet>& out) {
  if (!n) return;
  if (n->owner == owner) {
    util::IpNet net;
    net.IP.bytes.assign(n->key.begin(), n->key.begin() + width / 8);
    net.Mask = util::IpNet::cidrMask(n->bits, width);
    out.push_back(std::move(net));
  }
  collect(n->child[0].get(), owner, width, out);
  collect(n->child[1].get(), owner, width, out);
}

void collectAll(const Node* n, int width, std::unordered_map<const void*, std::vector<util::IpNet>>& out) {
  if (!n) return;
  if (n->owner) {
    util::IpNet net;
    net.IP.bytes.assign(n->key.begin(), n->key.begin() + width / 8);
    net.Mask = util::IpNet::cidrMask(n->bits, width);
    out[n->owner].push_back(std::move(net));
  }
  collectAll(n->child[0].get(), width, out);
  collectAll(n->child[1].get(), width, out);
}

// The family trie, key and prefix length of a network; false if unusable.
bool keyOf(const util::IpNet& net, std::array<std::uint8_t, 16>& key, int& bits, bool& v4) {
  bits = net.prefixLength();
  if (bits < 0) return false;
  key.fill(0);
  if (net.Mask.size() == 4) {
    auto a = net.IP.to4();
    if (!a || bits > 32) return false;
    std::memcpy(key.data(), a->data(), 4);
    v4 = true;
  } else if (net.Mask.size() == 16 && net.IP.bytes.size() == 16) {
    if (bits > 128) return false;
    std::memcpy(key.data(), net.IP.bytes.data(), 16);
    v4 = false;
  } else {
    return false;
  }
  maskTo(key, bits);
  return true;
}

}  // namespace

AllowedIpsTable::AllowedIpsTable() = default;
AllowedIpsTable::~AllowedIpsTable() = default;
AllowedIpsTable::AllowedIpsTable(AllowedIpsTable&&) noexcept = default;
AllowedIpsTable& AllowedIpsTable::operator=(AllowedIpsTable&&) noexcept = default;

bool AllowedIpsTable::insert(const util::IpNet& net, const void* owner) {
  std::array<std::uint8_t, 16> key;
  int bits;
  bool v4;
  if (!owner || !keyOf(net, key, bits, v4)) return false;
  insertAt(v4 ? v4_ : v6_, key, bits, owner);
  return true;
}

void AllowedIpsTable::remove(const util::IpNet& net) {
  std::array<std::uint8_t, 16> key;
  int bits;
  bool v4;
  if (!keyOf(net, key, bits, v4)) return;
  Node* n = (v4 ? v4_ : v6_).get();
  while (n && n->bits <= bits && matches(*n, key.data())) {
    if (n->bits == bits) {
      n->owner = nullptr;
      break;
    }
    n = n->child[bitAt(key.data(), n->bits)].get();
  }
  prune(v4 ? v4_ : v6_);
}

void AllowedIpsTable::removeOwner(const void* owner) {
  clearOwner(v4_.get(), owner);
  clearOwner(v6_.get(), owner);
  prune(v4_);
  prune(v6_);
}

void AllowedIpsTable::removeOwners(const std::unordered_set<const void*>& owners) {
  if (owners.empty()) return;
  clearOwners(v4_.get(), owners);
  clearOwners(v6_.get(), owners);
  prune(v4_);
  prune(v6_);
}

void AllowedIpsTable::clear() {
  v4_.reset();
  v6_.reset();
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

}  // namespace veyra::wg
