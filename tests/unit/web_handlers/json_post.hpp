// A JSON POST as a browser or client would send it, from a caller address,
// and the key order of a reply object.
#pragma once

#include <string>
#include <vector>

#include "codec/ordered_json.hpp"
#include "web/http.hpp"

namespace veyra::web::handlers::testing {

// The address the administrator's browser calls from.
inline constexpr const char* kAdminIp = "100.100.100.99";

inline Request jsonPost(std::string path, std::string body, std::string remoteIp) {
  Request r;
  r.method = "POST";
  r.target = std::move(path);
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  r.remoteIp = std::move(remoteIp);
  return r;
}

// The keys of a parsed object in the order the reply wrote them: the
// console reads listings by position as well as by name.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace veyra::web::handlers::testing
