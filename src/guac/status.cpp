/*
 * Answers each Status getter from one constant table. The getters share rowOf, which turns the
 * number into a row or null, and each supplies its own fallback for null, so a Status may hold any
 * number without a check when it is constructed.
 */
#include "guac/status.hpp"

#include <array>

namespace veyra::guac {
namespace {

// One status with its codes in three numbering schemes; the table fills the fields by position, so
// their order matters.
struct Row {
  std::string_view name;
  int http, webSocket, guacamole;
};

// Indexed by status number - 1.
constexpr std::array<Row, 21> kTable{{
    {"Success", 200, 1000, 0},
    {"Unsupported", 501, 1011, 256},
    {"SERVER_ERROR", 500, 1011, 512},
    {"SERVER_BUSY", 503, 1008, 513},
    {"UPSTREAM_TIMEOUT", 504, 1011, 514},
    {"UPSTREAM_ERROR", 502, 1011, 515},
    {"RESOURCE_NOT_FOUND", 404, 1002, 516},
    {"RESOURCE_CONFLICT", 409, 1008, 517},
    {"RESOURCE_CLOSED", 404, 1002, 518},
    {"UPSTREAM_NOT_FOUND", 502, 1011, 519},
    {"UPSTREAM_UNAVAILABLE", 502, 1011, 520},
    {"SESSION_CONFLICT", 409, 1008, 521},
    {"SESSION_TIMEOUT", 408, 1002, 522},
    {"SESSION_CLOSED", 404, 1002, 523},
    {"CLIENT_BAD_REQUEST", 400, 1002, 768},
    {"CLIENT_UNAUTHORIZED", 403, 1008, 769},
    {"CLIENT_FORBIDDEN", 403, 1008, 771},
    {"CLIENT_TIMEOUT", 408, 1002, 776},
    {"CLIENT_OVERRUN", 413, 1009, 781},
    {"CLIENT_BAD_TYPE", 415, 1003, 783},
    {"CLIENT_TOO_MANY", 429, 1008, 797},
}};

// Numbers start at 1 and indexes at 0: 5 gives kTable[4], UPSTREAM_TIMEOUT, while 0 and 22 give
// null. The pointer stays valid because the table is static.
const Row* rowOf(int number) {
  if (number < 1 || number > static_cast<int>(kTable.size())) return nullptr;
  return &kTable[static_cast<std::size_t>(number - 1)];
}

}  // namespace

std::string_view Status::String() const {
  auto* row = rowOf(number_);
  return row ? row->name : std::string_view();
}
int Status::GetHTTPStatusCode() const {
  auto* row = rowOf(number_);
  return row ? row->http : -1;
}
int Status::GetWebSocketCode() const {
  auto* row = rowOf(number_);
  return row ? row->webSocket : -1;
}
int Status::GetGuacamoleStatusCode() const {
  auto* row = rowOf(number_);
  return row ? row->guacamole : -1;
}

}  // namespace veyra::guac
