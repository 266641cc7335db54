// Files packed into the executable at build time (the console's "public"
// tree): path relative to the tree's root, content type, bytes, their
// compressed form and a validator for caches.
#pragma once

#include <span>
#include <string_view>

namespace veyra::web {

struct PackedFile {
  std::string_view path;  // "index.html", "sdk/sdk.js"
  std::string_view contentType;
  std::string_view bytes;
  // The same bytes as a gzip member, compressed once at build time; empty
  // when compressing would not pay (small files, images, fonts).
  std::string_view gzip = {};
  // A validator of the bytes, made at build time from their content
  // (W/"<hash>"): unchanged files keep it across builds.
  std::string_view etag = {};
};
using PackedTree = std::span<const PackedFile>;

// The console's tree (generated from src/console/public).
PackedTree publicTree();

// The file a URL path names: percent-decoded, "/" and paths ending in "/"
// name that folder's index.html. nullptr when the tree holds no such file.
const PackedFile* findPacked(PackedTree tree, std::string_view urlPath);

}  // namespace veyra::web
