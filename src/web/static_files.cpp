/*
 * Finds a packed file for a URL path by normalizing the path and binary searching the sorted tree.
 */
#include "web/static_files.hpp"

#include <algorithm>
#include <string>

#include "web/http.hpp"

namespace veyra::web {

const PackedFile* findPacked(PackedTree tree, std::string_view urlPath) {
  std::string path = percentDecode(urlPath, false);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Leading slashes are gone by now: "/" becomes "index.html" and "/sdk/" becomes
  // "sdk/index.html".
  if (path.empty() || path.back() == '/') path += "index.html";
  // The generator writes the tree sorted by path.
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const PackedFile& f, const std::string& p) { return f.path < p; });
  return it != tree.end() && it->path == path ? &*it : nullptr;
}

}  // namespace veyra::web
