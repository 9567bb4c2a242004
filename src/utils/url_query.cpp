/*
 * Escapes and unescapes URL text and converts between query strings and a map of value lists. Both
 * decoders share one routine and differ in whether '+' means a blank; both encoders write escapes
 * through one helper and differ in which bytes pass unchanged. ParseQuery splits the text before
 * decoding it, so an escaped '&' or '=' stays inside its key or value.
 */
#include "utils/url_query.hpp"

#include <cctype>

namespace hp::utils {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The unsigned type matters: std::isalnum is undefined for negative values other than EOF.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// RFC 3986 pchar without escapes, plus the segment separator.
bool pathSafe(unsigned char c) {
  return unreserved(c) || c == '/' || c == ':' || c == '@' || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: in "%4", i + 2 equals the size 2 and the text is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last pair must empty the query: npos + 1 wraps to 0, and substr(0) would repeat the loop
    // forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal '+' takes the branch below and becomes %2B, so it is not read back as a blank.
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // '%' is not in the safe set, so an already escaped "%20" becomes "%2520".
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::optional<std::string> PathUnescape(std::string_view path) { return unescape(path, false); }

}  // namespace hp::utils
