#pragma once
// A stored-procedure call turned into one T-SQL batch: declare a variable
// per parameter, assign its value as a literal, execute the procedure with
// the variables, and select the return value and output parameters back.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace hp::database {

// Parameter directions. Any other value behaves as input.
constexpr int64_t AdParamInput = 0;
constexpr int64_t AdParamOutput = 1;
constexpr int64_t AdParamInputOutput = 2;

// SQL type codes.
constexpr int64_t AdTinyInt = 0;
constexpr int64_t AdSmallInt = 1;
constexpr int64_t AdInteger = 2;
constexpr int64_t AdBigint = 3;
constexpr int64_t AdChar = 4;
constexpr int64_t AdVarChar = 5;
constexpr int64_t AdBinary = 6;  // VARBINARY; the value is text of hexadecimal digits
constexpr int64_t AdFloat = 7;   // always DECIMAL(18, 4)
constexpr int64_t AdNVarChar = 8;

using Value = std::variant<int64_t, double, std::string>;

struct Parameter {
  int64_t IO = AdParamInput;
  std::string Name;  // the variable, with its leading @
  int64_t Type = AdTinyInt;
  Value Data;
  int64_t DataLen = 0;  // written only for CHAR, VARCHAR, VARBINARY and NVARCHAR
};

struct Statement {
  std::vector<Parameter> Params;
  bool NeedReturnValue = false;
  bool IsOpenRecordSet = false;  // the batch text does not depend on it
  std::string ProcName;

  void SetProcName(std::string name);
  void SetOpenRecordSet(bool b);
  void AddParamter(std::string name, int64_t io, int64_t t, int64_t dataLen, Value value);
  // The batch text. Empty, with an error logged, when there is no procedure
  // name, when a type code is not one of the above or when a value does not
  // suit its type (text for a numeric type, anything but hexadecimal digits
  // for VARBINARY, a NaN or infinite number).
  std::string GenSql() const;
};

Statement NewStatement();

}  // namespace hp::database
