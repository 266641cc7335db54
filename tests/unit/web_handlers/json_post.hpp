// A JSON POST as a browser or client would send it, from a caller address.
#pragma once

#include <string>

#include "web/http.hpp"

namespace veyra::web::handlers::testing {

inline Request jsonPost(std::string path, std::string body, std::string remoteIp) {
  Request r;
  r.method = "POST";
  r.target = std::move(path);
  r.headers["Content-Type"] = "application/json";
  r.body = std::move(body);
  r.remoteIp = std::move(remoteIp);
  return r;
}

}  // namespace veyra::web::handlers::testing
