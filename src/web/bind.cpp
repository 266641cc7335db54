/*
 * Gathers a request's query and body into one JSON object and provides the lookup that matches its
 * members to record fields. requestParams parses the query first, then chooses a parser for the
 * body by its media type and lays the body's members over the query's. The first failure ends the
 * work and comes back as a result with a message.
 */
#include "web/bind.hpp"

#include <cctype>

#include "util/utf8.hpp"

namespace veyra::web {

namespace detail {

std::string lettersAndDigits(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast is needed because std::isalnum is undefined for negative values other than EOF,
    // which bytes from 0x80 up are where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// The exact JSON name is tried on the whole object first, so it wins over a looser match that
// stands earlier. Only the parameter's name is reduced to letters and digits, so `name` must
// already consist of those to match. The pointer returned leads into `params` and is valid only as
// long as that member is.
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
  // A text is taken without JSON quotes, as dump would add a second pair inside those of the
  // message; other kinds appear as JSON, such as [1,2].
  std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  return util::Error("The " + std::string(field) + " field has an invalid value \"" + shown + "\"", kBindFailed);
}

}  // namespace detail

namespace {

// Query and form pairs as one object of texts. The pairs arrive
// percent-decoded, so any byte is possible: text that is not UTF-8 is
// refused here, before it can reach a record, a reply or the
// configuration log.
util::Result<nlohmann::ordered_json> urlEncodedParams(std::string_view text) {
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (auto& [name, value] : parseUrlEncoded(text)) {
    if (!util::isValidUtf8(name)) return util::fail("A parameter name is not valid UTF-8 text", kValidationFailed);
    if (!util::isValidUtf8(value)) {
      return util::fail("The " + name + " field is not valid UTF-8 text", kValidationFailed);
    }
    auto it = params.find(name);
    if (it == params.end()) {
      // Tested only for a new name, so repeats still pass at the bound, and before the insertion,
      // so the object never exceeds it.
      if (params.size() >= kMaxParamNames) return util::fail("Too many request parameters", kValidationFailed);
      params[name] = std::move(value);
    } else if (it->is_array()) {
      // The second value of a name turns its text into an array in the branch below, and later
      // ones land here: a=1&a=2&a=3 ends as ["1","2","3"].
      it->push_back(std::move(value));
    } else {
      *it = nlohmann::ordered_json::array({*it, std::move(value)});
    }
  }
  return params;
}

std::string lowerMediaType(std::string_view contentType) {
  std::string out;
  // Without a semicolon find gives npos and substr takes the whole text. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  for (char c : contentType.substr(0, contentType.find(';'))) {
    if (c != ' ' && c != '\t') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

util::Result<nlohmann::ordered_json> requestParams(const Request& request) {
  auto query = urlEncodedParams(request.query());
  if (!query) return query;
  // A reference into `query`, so merging the body into it changes the object that is returned.
  nlohmann::ordered_json& params = *query;

  // Leading white space is skipped so that a blank body counts as none and front() below sees the
  // first meaningful character.
  std::string_view body = request.body;
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  if (body.empty()) return query;

  std::string media = lowerMediaType(request.header("Content-Type"));
  // Any media type containing "json" counts, such as application/problem+json. Without a type an
  // opening brace selects JSON, and any other start is read as a form.
  bool json = media.find("json") != std::string::npos || (media.empty() && body.front() == '{');
  nlohmann::ordered_json fromBody;
  if (json) {
    auto parsed = codec::parseJson(body);
    if (!parsed) {
      return util::fail("The request body is not valid JSON (" + parsed.error().message() + ")", kValidationFailed);
    }
    if (!parsed->is_object()) return util::fail("The request body is not a JSON object", kValidationFailed);
    fromBody = std::move(*parsed);
  } else if (media.empty() || media == "application/x-www-form-urlencoded") {
    auto form = urlEncodedParams(body);
    if (!form) return form;
    fromBody = std::move(*form);
  } else {
    return util::fail("Unsupported request body type \"" + media + "\"", kValidationFailed);
  }
  // Body values replace query values of the same name.
  for (auto it = fromBody.begin(); it != fromBody.end(); ++it) params[it.key()] = std::move(it.value());
  return query;
}

}  // namespace veyra::web
