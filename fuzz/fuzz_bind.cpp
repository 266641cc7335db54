// HTTP request binding: the parameters of a request (query string, and a
// form or JSON body) bound into the records of the login, the user's own
// update and the administrator's server settings. The input is
// "<Content-Type>\n<query>\n<body>".
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "web/bind.hpp"
#include "web/handlers/client.hpp"
#include "web/handlers/cluster_settings.hpp"

using namespace veyra;

namespace {

template <class T>
void bindAs(const web::Request& request) {
  T record{};
  (void)web::bind(request, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  web::Request request;
  request.method = "POST";
  std::string_view contentType = fuzz::takeUntil(input, '\n');
  if (!contentType.empty()) request.headers.emplace("Content-Type", std::string(contentType));
  request.target = "/c/update?" + std::string(fuzz::takeUntil(input, '\n'));
  request.body = std::string(input);
  request.remoteIp = "192.0.2.1";

  (void)web::requestParams(request);
  bindAs<web::handlers::UserLoginReq>(request);
  bindAs<web::handlers::UserInfoUpdateReq>(request);
  bindAs<web::handlers::ConfServerUpdateReq>(request);
  bindAs<web::handlers::ConfDelRegisterServerReq>(request);
  return 0;
}
