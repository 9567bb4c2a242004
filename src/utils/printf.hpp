#pragma once
// printf-style templates ("%d", "%02d", "%s", "%.2f", "%v", "%+v") rendered
// with fmt, so the system's messages can be written exactly as they read.
// A list prints its elements in square brackets separated by blanks; records
// add their own formatters beside their declarations.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hp::utils {

// Translates a printf-style template into the equivalent fmt template.
std::string TranslatePrintf(std::string_view tmpl);

std::string VSprintf(std::string_view tmpl, fmt::format_args args);

template <class... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  return VSprintf(tmpl, fmt::make_format_args(args...));
}

// The '+' flag of "%+v" (field names), for the formatters of lists and records.
struct PlusFlag {
  bool plus = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      plus = true;
      ++it;
    }
    return it;
  }
};

}  // namespace hp::utils

// [1 2 3]; "%+v" is handed on to the elements.
template <class T>
struct fmt::formatter<std::vector<T>> : hp::utils::PlusFlag {
  template <class Ctx>
  auto format(const std::vector<T>& v, Ctx& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) *out++ = ' ';
      out = plus ? fmt::format_to(out, "{:+}", v[i]) : fmt::format_to(out, "{}", v[i]);
    }
    *out++ = ']';
    return out;
  }
};
