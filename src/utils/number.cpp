/*
 * Formats doubles with to_chars, whose output without a precision is the shortest that reads back
 * exactly. The exponent then selects the layout: 1500000 prints as 1.5e+06 in Print style and as
 * 1500000 in JSON.
 */
#include "utils/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace hp::utils {

void AppendFloat(std::string& out, double v, FloatStyle style) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Shortest digits in exponent form first: its exponent decides the layout.
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  char* e = static_cast<char*>(std::memchr(buf, 'e', end - buf));
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is kept and parsed.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  const bool json = style == FloatStyle::JSON;
  const bool exponentForm = v != 0 && (json ? exp < -6 || exp >= 21 : exp < -4 || exp >= 6);
  if (!exponentForm) {
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
  } else if (json && e[1] == '-' && e[2] == '0' && end - e == 4) {
    e[2] = e[3];  // e-07 -> e-7
    --end;
  }
  out.append(buf, end);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v, FloatStyle::Print);
  return out;
}

}  // namespace hp::utils
