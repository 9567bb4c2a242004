/*
 * Builds in-memory HTTP answers and escapes text for the two places it is put, HTML and URL paths.
 * NotFound and Redirect both go through Text, so they share its headers and its payload length.
 * The escapers work byte by byte and keep no state.
 */
#include "servers/monitor/reply.hpp"

#include <cctype>

#include <fmt/format.h>

namespace hp::monitor::detail {

TextResponse Text(http::status status, std::string body, std::string_view contentType) {
  TextResponse res{status, 11};
  res.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

TextResponse NotFound() { return Text(http::status::not_found, "404 page not found\n"); }

TextResponse Redirect(const std::string& location) {
  TextResponse res = Text(http::status::moved_permanently,
                          fmt::format("<a href=\"{}\">Moved Permanently</a>.\n", HtmlEscape(location)), kHtml);
  // The header takes the location as given; only the copy inside the HTML body is HTML-escaped.
  res.set(http::field::location, location);
  return res;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UrlEscape(std::string_view segment) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values; the two bytes C3 A9 become
  // "%C3%A9", and "/" becomes "%2F".
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace hp::monitor::detail
