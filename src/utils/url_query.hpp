#pragma once
// URL escaping and the URL query encoding of node metadata ("calls=0.53&
// connections=0.02"). Parsing then encoding keeps every pair, with keys in
// ascending byte order, so operators' keys such as "state" survive updates.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hp::utils {

// Values of each key in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pairs "key=value" joined by "&"; a pair without "=" has an empty value;
// a pair with a malformed escape is skipped.
QueryValues ParseQuery(std::string_view query);
// Keys in ascending byte order, each value in turn, both query-escaped.
std::string EncodeQuery(const QueryValues& values);

// Keeps letters, digits and "-_.~", writes a blank as "+" and the rest as %XX.
std::string QueryEscape(std::string_view text);
// Inverse of QueryEscape; nothing on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// Escapes what may not stand in a URL path; "/" and ":@" stay as they are.
std::string PathEscape(std::string_view path);
// Decodes %XX escapes of a URL path ("+" stays); nothing on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view path);

}  // namespace hp::utils
