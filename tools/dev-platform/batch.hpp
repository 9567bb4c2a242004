#pragma once
// The stored-procedure batches that the statement builder writes, read back
// into their parts. Only that one form is accepted:
//
//   exec NAME
//   declare [ @RETURN_VALUE int; declare ]@A TYPE; set @A=VALUE[; declare ...];
//     exec [@RETURN_VALUE = ]NAME @A[ OUTPUT],...[ ;select ...]
//
// with the builder's exact spacing, every declared variable passed once in
// declaration order, and the select list naming exactly the return value and
// the output variables. Anything else is refused, so a batch can be run
// without ever handing its text to a database as SQL.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace hp::devplatform {

// In the order of the statement builder's type codes (AdTinyInt 0 ... AdNVarChar 8).
enum class SqlType { TinyInt, SmallInt, Int, BigInt, Char, VarChar, VarBinary, Decimal, NVarChar };

bool IsIntegerType(SqlType t);
bool IsTextType(SqlType t);  // CHAR, VARCHAR, NVARCHAR

// An integer for the integer types, a number for DECIMAL, the text for the
// text types, the raw bytes for VARBINARY.
using BatchValue = std::variant<int64_t, double, std::string>;

struct BatchParam {
  std::string name;    // with its leading @
  SqlType type = SqlType::Int;
  int64_t length = 0;  // declared length of the sized types, 0 for the others
  BatchValue value;
  bool output = false;
  bool operator==(const BatchParam&) const = default;
};

struct Batch {
  std::string procName;
  std::vector<BatchParam> params;  // in call order
  bool returnValue = false;        // @RETURN_VALUE captured and selected back
  bool operator==(const Batch&) const = default;
};

// Refuses, naming the offset, anything that is not a builder batch, and
// values that do not fit their declared type (out-of-range integers, texts
// longer than their declared length).
Result<Batch> ParseBatch(std::string_view text);

}  // namespace hp::devplatform
