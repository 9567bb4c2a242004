#pragma once
// The answers of the monitor endpoint's pages.
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace hp::monitor::detail {

namespace http = boost::beast::http;

using TextResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;  // streamed from disk
using Reply = std::variant<TextResponse, FileResponse>;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

TextResponse Text(http::status status, std::string body, std::string_view contentType = kPlainText);
// Status 404 with the body "404 page not found".
TextResponse NotFound();
// Status 301 to `location`, a path already escaped for a URL.
TextResponse Redirect(const std::string& location);

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view s);
// One path segment escaped for a URL: everything but letters, digits and "-._~".
std::string UrlEscape(std::string_view segment);

}  // namespace hp::monitor::detail
