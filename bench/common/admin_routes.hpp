// The user server's routes in process, for the benchmarks that time an
// administrator listing through the router: a request from kBenchAdmin
// passes the administrator check.
#pragma once

#include <string>

#include "web/servers.hpp"

namespace veyra::bench {

inline constexpr const char* kBenchAdmin = "100.100.100.99";

struct AdminRoutes {
  AdminRoutes() : routes(options()) {}

  web::AdminTable admins;  // before `routes`, which keeps a pointer to it
  web::ServerRoutes routes;

 private:
  web::WebOptions options() {
    admins.replace({{std::string(kBenchAdmin) + "/32", true}});
    web::WebOptions o;
    o.addresses.tunnelAddress = "100.100.100.1";
    o.admins = &admins;
    return o;
  }
};

}  // namespace veyra::bench
