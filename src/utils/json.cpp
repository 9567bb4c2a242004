/*
 * Writes strings and numbers as JSON onto the end of a caller's buffer, and reads JSON text back
 * into plain values. parseJSON makes the document, then the read functions each convert one value
 * of it, with kindError wording their mismatches. Writing and parsing share utf8Length as the one
 * judge of valid UTF-8, and both put U+FFFD in place of each bad byte.
 */
#include "utils/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "utils/number.hpp"

namespace hp::utils::detail {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when the byte
// there starts none (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF or cut short).
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would be overlong (under U+0800); after ED one above 9F
    // would be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Likewise F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which go up to s[i + n - 1].
  if (s.size() - i < n) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// The text with each byte that is not part of valid UTF-8 replaced by
// U+FFFD, so that such a byte inside a string reads as the replacement
// character instead of failing the whole document.
std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so valid text after a broken sequence survives: E2 82 41 gives
      // two replacement characters and then "A".
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string describe(const JSONValue& j) {
  // Only numbers show their value; other kinds are named by type, which keeps their content out of
  // the message.
  if (j.is_number()) return "number " + j.dump();
  return j.type_name();
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool html = escape == JSONEscape::HTML;
  out += '"';
  // Bytes before `plain` are already written or replaced. Each escape first flushes the pending
  // run, then moves `plain` past the bytes it replaced.
  size_t plain = 0;  // start of the run of bytes copied as they are
  auto flush = [&](size_t i) { out.append(s, plain, i - plain); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      plain = ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      plain = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) | 1) == 0xA9) {
      // Setting the lowest bit maps both A8 and A9 to A9, so the test above accepts exactly these
      // two last bytes.
      flush(i);
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      plain = i += 3;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

bool appendJSONNumber(std::string& out, double v) {
  // JSON has no form for NaN or infinity; `out` is left untouched then.
  if (!std::isfinite(v)) return false;
  AppendFloat(out, v, FloatStyle::JSON);
  return true;
}

void appendJSONNumber(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

Error parseJSON(std::string_view text, JSONValue& doc) {
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = replaceInvalidUTF8(text);
    // `text` now views `repaired`, which is declared outside this block so that it lives through
    // the parse.
    text = repaired;
  }
  try {
    doc = JSONValue::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(fmt::format("json: {}", e.what()));
  }
  return {};
}

Error kindError(const JSONValue& j, std::string_view type, std::string_view field) {
  if (field.empty()) return Error(fmt::format("json: cannot read {} as a value of type {}", describe(j), type));
  return Error(fmt::format("json: cannot read {} into field {} of type {}", describe(j), field, type));
}

Error readBool(const JSONValue& j, bool& v, std::string_view field) {
  // As in the other read functions, null counts as success and leaves the caller's value as it
  // was.
  if (j.is_null()) return {};
  if (!j.is_boolean()) return kindError(j, "boolean", field);
  v = j.get<bool>();
  return {};
}

Error readInt(const JSONValue& j, int64_t& v, std::string_view field) {
  if (j.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones
  // and the next takes the rest up to 9223372036854775807. A number written 1.0 is stored as
  // floating point and is refused.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    v = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    v = static_cast<int64_t>(j.get<uint64_t>());
    return {};
  }
  return kindError(j, "integer", field);  // a fraction, an exponent, out of range or not a number
}

Error readFloat(const JSONValue& j, double& v, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_number()) return kindError(j, "number", field);
  const double x = j.get<double>();
  if (!std::isfinite(x)) return kindError(j, "number", field);
  // Assigned only after the checks, so a failed read keeps the old value.
  v = x;
  return {};
}

Error readString(const JSONValue& j, std::string& v, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return kindError(j, "text", field);
  v = j.get_ref<const std::string&>();
  return {};
}

// Folds ASCII letters only: "ID" matches "id", while bytes outside A-Z and a-z must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace hp::utils::detail
