/*
 * Rewrites printf-style templates as fmt templates and renders them. One left-to-right scan copies
 * plain text and turns each % placeholder into a replacement field that takes the next argument in
 * order. VSprintf hands the result to fmt::vformat and turns a format error into text instead of
 * letting it reach the caller.
 */
#include "utils/printf.hpp"

#include <cctype>

namespace hp::utils {

std::string TranslatePrintf(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 8);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // Braces are fmt syntax, so a literal one is doubled: "{x}" becomes "{{x}}".
    if (c == '{' || c == '}') {
      out.append(2, c);
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    bool plus = false, minus = false, zero = false;
    // Leading zeros count as flags, so "%02d" leaves width 2; a blank or '#' is accepted and
    // dropped.
    for (; j < t.size() && (t[j] == '+' || t[j] == '-' || t[j] == '0' || t[j] == ' ' || t[j] == '#'); ++j) {
      plus |= t[j] == '+';
      minus |= t[j] == '-';
      zero |= t[j] == '0';
    }
    std::string width, precision;
    for (; j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])); ++j) width.push_back(t[j]);
    if (j < t.size() && t[j] == '.') {
      precision.push_back('.');
      for (++j; j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])); ++j) precision.push_back(t[j]);
    }
    if (j >= t.size()) {  // a lone '%' at the end stays as it is
      out.append(t.substr(i));
      break;
    }
    char verb = t[j];
    std::string fmtSpec;
    // fmt wants alignment, sign, zero, width and precision in this order: "%+05d" gives "{:+05}".
    if (minus && !width.empty()) fmtSpec += '<';
    if (plus) fmtSpec += '+';
    if (zero && !minus && !width.empty()) fmtSpec += '0';
    fmtSpec += width;
    fmtSpec += precision;
    switch (verb) {
      case 'f': case 'F': fmtSpec += precision.empty() ? ".6f" : "f"; break;
      case 'e': case 'g': case 'x': case 'X': case 'o': case 'b': fmtSpec += verb; break;
      default: break;  // d, s, v, t, q: the value's own text form
    }
    out += fmtSpec.empty() ? "{}" : "{:" + fmtSpec + "}";
    // j is at the verb; the loop's ++i steps past it.
    i = j;
  }
  return out;
}

std::string VSprintf(std::string_view tmpl, fmt::format_args args) {
  try {
    return fmt::vformat(TranslatePrintf(tmpl), args);
  } catch (const fmt::format_error& e) {
    // A template that does not match its arguments still yields a line.
    return std::string(tmpl) + " %!(" + e.what() + ")";
  }
}

}  // namespace hp::utils
