#include "web/bind.hpp"

#include <cctype>

namespace veyra::web {

namespace detail {

std::string lettersAndDigits(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

const Params* findParam(const Params& params, std::string_view json, std::string_view name) {
  if (!json.empty()) {
    auto it = params.find(std::string(json));
    if (it != params.end()) return &*it;
  }
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (codec::detail::equalsIgnoreCase(lettersAndDigits(it.key()), name)) return &*it;
  }
  return nullptr;
}

util::Error invalidValue(const Params& value, std::string_view field) {
  std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  return util::Error("The " + std::string(field) + " field has an invalid value \"" + shown + "\"", kBindFailed);
}

}  // namespace detail

namespace {

void addText(nlohmann::ordered_json& params, const std::string& name, std::string value) {
  auto it = params.find(name);
  if (it == params.end()) {
    params[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    *it = nlohmann::ordered_json::array({*it, std::move(value)});
  }
}

std::string lowerMediaType(std::string_view contentType) {
  std::string out;
  for (char c : contentType.substr(0, contentType.find(';'))) {
    if (c != ' ' && c != '\t') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

util::Result<nlohmann::ordered_json> requestParams(const Request& request) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (auto& [name, value] : parseUrlEncoded(request.query())) addText(params, name, std::move(value));

  std::string_view body = request.body;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  if (body.empty()) return params;

  std::string media = lowerMediaType(request.header("Content-Type"));
  bool json = media.find("json") != std::string::npos || (media.empty() && body.front() == '{');
  if (json) {
    auto parsed = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return util::fail("The request body is not a JSON object", kValidationFailed);
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) params[it.key()] = std::move(it.value());
    return params;
  }
  if (media.empty() || media == "application/x-www-form-urlencoded") {
    // Body values replace query values of the same name.
    nlohmann::ordered_json form = nlohmann::ordered_json::object();
    for (auto& [name, value] : parseUrlEncoded(body)) addText(form, name, std::move(value));
    for (auto it = form.begin(); it != form.end(); ++it) params[it.key()] = std::move(it.value());
    return params;
  }
  return util::fail("Unsupported request body type \"" + media + "\"", kValidationFailed);
}

}  // namespace veyra::web
