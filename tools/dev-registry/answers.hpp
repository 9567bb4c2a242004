#pragma once
// Building the agent's answers and reading request parameters and bodies the
// way Consul's HTTP API does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "utils/url_query.hpp"

namespace hp::devregistry {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

Response Answer(boost::beast::http::status status, std::string body,
                const char* contentType = "text/plain; charset=utf-8");
Response JsonAnswer(const nlohmann::json& body);
Response BadRequest(std::string message);
// A body Consul's decoder refuses, with the decoder's `error`.
Response DecodeFailed(const std::string& error);
// An error of the servers behind the agent (Consul answers those with 500).
Response ServerError(std::string message);
// Adds the metadata of an answer to a read.
Response WithIndex(Response response, uint64_t index);

// The first value of a parameter, or nothing when absent or empty.
const std::string* Param(const utils::QueryValues& params, const std::string& name);
bool Has(const utils::QueryValues& params, const std::string& name);
// A boolean parameter: absent or "false" is false, a bare name is true.
std::optional<bool> BoolParam(const utils::QueryValues& params, const std::string& name);
// An unsigned parameter read as Go's strconv.ParseUint does; the error is
// Go's text, which Consul passes on with a 500.
std::variant<uint64_t, std::string> ParseUintParam(const utils::QueryValues& params, const std::string& name);
std::optional<uint64_t> ParseUint(const std::string& text);

// A field of a decoded body; Consul matches field names regardless of case.
const nlohmann::json* Field(const nlohmann::json& object, std::string_view name);
// What Go's JSON decoder says when a field has the wrong type.
std::string TypeError(const nlohmann::json& value, std::string_view field, std::string_view want);

}  // namespace hp::devregistry
