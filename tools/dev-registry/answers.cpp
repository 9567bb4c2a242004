/*
 * Builds HTTP answers and picks values out of query parameters and decoded JSON bodies. The
 * plain-text errors and the JSON answers end in Answer, which sets status, type and body, and
 * WithIndex then adds headers to a finished answer. The readers report bad input through their
 * return value, so a caller decides which status it gets. Nothing here keeps state between calls.
 */
#include "answers.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace hp::devregistry {

namespace http = boost::beast::http;
using json = nlohmann::json;
using utils::QueryValues;

Response Answer(http::status status, std::string body, const char* contentType) {
  // 11 is Beast's notation for HTTP/1.1.
  Response response{status, 11};
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  return response;
}

Response JsonAnswer(const json& body) { return Answer(http::status::ok, body.dump(), "application/json"); }

Response BadRequest(std::string message) { return Answer(http::status::bad_request, std::move(message)); }

Response DecodeFailed(const std::string& error) { return BadRequest("Request decode failed: " + error); }

Response ServerError(std::string message) { return Answer(http::status::internal_server_error, std::move(message)); }

// The index sent here is what a client passes back as its "index" parameter to wait for the next
// change.
Response WithIndex(Response response, uint64_t index) {
  response.set("X-Consul-Index", std::to_string(index));
  response.set("X-Consul-KnownLeader", "true");
  response.set("X-Consul-LastContact", "0");
  return response;
}

// The pointer refers into `params` and is valid only as long as that map is unchanged. A parameter
// given as "name=" yields null, just like a missing one.
const std::string* Param(const QueryValues& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() || it->second.empty() || it->second.front().empty() ? nullptr : &it->second.front();
}

bool Has(const QueryValues& params, const std::string& name) { return params.count(name) > 0; }

// Returns nothing for a value outside both lists, such as "yes", so a caller can tell a malformed
// parameter from false.
std::optional<bool> BoolParam(const QueryValues& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return false;
  const std::string value = it->second.empty() ? "" : it->second.front();
  if (value.empty() || value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
      value == "True") {
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" || value == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseUint(const std::string& text) {
  // Checked before converting because std::stoull would skip leading blanks and accept a sign,
  // turning "-1" into a huge number. With digits only, overflow is the one failure left to catch:
  // 18446744073709551616 yields nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

std::variant<uint64_t, std::string> ParseUintParam(const QueryValues& params, const std::string& name) {
  auto it = params.find(name);
  const std::string text = it == params.end() || it->second.empty() ? "" : it->second.front();
  if (auto value = ParseUint(text)) return *value;
  // ParseUint gives the same empty result for both failures, so the text is looked at again: only
  // digits means it was too large, anything else, including an absent parameter, is a syntax
  // error.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  return fmt::format("strconv.ParseUint: parsing \"{}\": {}", text, digits ? "value out of range" : "invalid syntax");
}

// Scans the members because a keyed lookup would be case-sensitive. When two keys differ only in
// case, the first in the object's order wins. The result points into `object`, and a JSON null is
// returned as a value, so callers must test for it.
const json* Field(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, hence the casts for bytes above 127.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

std::string TypeError(const json& value, std::string_view field, std::string_view want) {
  // Whatever is none of the tested types is called "object", which includes null.
  const char* got = value.is_number() ? "number" : value.is_string() ? "string" : value.is_boolean() ? "bool"
                    : value.is_array() ? "array" : "object";
  return fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", got, field, want);
}

}  // namespace hp::devregistry
