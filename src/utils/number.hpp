#pragma once
// Text forms of floating-point numbers: always the shortest decimal that reads
// back to the same double, laid out the way each consumer expects.
#include <string>

namespace hp::utils {

enum class FloatStyle {
  // The "%v" form of messages and SQL literals: exponent form (1.5e+06,
  // 1e-05) when the decimal exponent is 6 or more or below -4.
  Print,
  // JSON numbers: exponent form only below 1e-6 or from 1e21 on, with the
  // exponent in as few digits as possible (1e+21, 1e-7).
  JSON,
};

// Appends `v` in `style`. Non-finite values print as NaN, +Inf and -Inf;
// callers that cannot carry them check first.
void AppendFloat(std::string& out, double v, FloatStyle style);

// The "%v" text of `v`.
std::string FormatFloat(double v);

}  // namespace hp::utils
