/*
 * Builds the T-SQL text of a stored-procedure call from the parameters collected in a Statement.
 * GenSql makes one pass to declare and set a variable per parameter, using the type table for the
 * declaration and literalText for the value, then a second pass to list the variables as arguments
 * and gather the outputs. The first unsuitable parameter abandons the whole batch, so no partial
 * text is returned.
 */
#include "database/statement.hpp"

#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "log/logger.hpp"
#include "utils/number.hpp"

namespace hp::database {
namespace {

// The kind decides both which values are accepted and how GenSql delimits them.
enum class Literal { Number, Text, NationalText, Hex };

struct TypeForm {
  std::string_view sqlType;
  bool sized;  // the declaration carries DataLen
  Literal literal;
};

// Indexed by type code.
constexpr TypeForm kTypeForms[] = {
    {"TINYINT", false, Literal::Number},   {"SMALLINT", false, Literal::Number},
    {"INT", false, Literal::Number},       {"BIGINT", false, Literal::Number},
    {"CHAR", true, Literal::Text},         {"VARCHAR", true, Literal::Text},
    {"VARBINARY", true, Literal::Hex},     {"DECIMAL(18, 4)", false, Literal::Number},
    {"NVARCHAR", true, Literal::NationalText},
};

bool isOutput(int64_t io) { return io == AdParamOutput || io == AdParamInputOutput; }

// Empty text passes and becomes 0x, an empty binary value.
bool isHexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The value as written in a literal of this kind; nothing when it does not
// suit the kind.
std::optional<std::string> literalText(const Value& data, Literal literal) {
  if (const auto* i = std::get_if<int64_t>(&data)) {
    if (literal == Literal::Hex) return std::nullopt;
    // Numbers also suit the text kinds: 5 for a VARCHAR is written as '5'.
    return std::to_string(*i);
  }
  if (const auto* d = std::get_if<double>(&data)) {
    // T-SQL has no literal for NaN or infinity.
    if (literal == Literal::Hex || !std::isfinite(*d)) return std::nullopt;
    return utils::FormatFloat(*d);
  }
  const std::string& text = std::get<std::string>(data);
  switch (literal) {
    case Literal::Number:
      // A numeric literal is written without quotes, so text here would be run as SQL.
      return std::nullopt;
    case Literal::Hex:
      if (!isHexDigits(text)) return std::nullopt;
      return text;
    case Literal::Text:
    case Literal::NationalText: {
      std::string quoted;  // each quote doubled, so the value cannot end the literal
      quoted.reserve(text.size());
      for (char c : text) {
        // For example, O'Brien becomes O''Brien.
        if (c == '\'') quoted += '\'';
        quoted += c;
      }
      return quoted;
    }
  }
  return std::nullopt;
}

}  // namespace

Statement NewStatement() { return Statement{}; }

void Statement::SetProcName(std::string name) { ProcName = std::move(name); }

void Statement::SetOpenRecordSet(bool b) { IsOpenRecordSet = b; }

// Nothing is checked here; GenSql does that. Arguments are passed by position, so the order of
// these calls must match the procedure's parameter order.
void Statement::AddParamter(std::string name, int64_t io, int64_t t, int64_t dataLen, Value value) {
  Params.push_back(Parameter{io, std::move(name), t, std::move(value), dataLen});
}

std::string Statement::GenSql() const {
  if (ProcName.empty()) {
    log::Error("Statement.GenSql faile no procname");
    return "";
  }
  if (Params.empty()) return "exec " + ProcName;

  std::string sql = "declare ";
  if (NeedReturnValue) sql += " @RETURN_VALUE int; declare ";
  for (size_t i = 0; i < Params.size(); ++i) {
    const Parameter& p = Params[i];
    // Must come before the lookup below, since the code is used directly as an index into the
    // table.
    if (p.Type < 0 || p.Type >= static_cast<int64_t>(std::size(kTypeForms))) {
      log::Error("Statement.GenSql proc[%s] param[%s] unknown type %d", ProcName, p.Name, p.Type);
      return "";
    }
    const TypeForm& form = kTypeForms[p.Type];
    // Output parameters need a suitable value too. The default Data, integer 0, is refused for
    // VARBINARY.
    const std::optional<std::string> value = literalText(p.Data, form.literal);
    if (!value) {
      log::Error("Statement.GenSql proc[%s] param[%s] value does not suit type %d", ProcName, p.Name, p.Type);
      return "";
    }
    // The first declare is already in place. One INT parameter @a of 5 for procedure p gives
    // "declare @a INT; set @a=5; exec p @a".
    if (i > 0) sql += "; declare ";
    sql += p.Name;
    sql += ' ';
    sql += form.sqlType;
    if (form.sized) sql += "(" + std::to_string(p.DataLen) + ")";
    sql += "; set ";
    sql += p.Name;
    switch (form.literal) {
      case Literal::Number: sql += "=" + *value; break;
      case Literal::Text: sql += "='" + *value + "'"; break;
      case Literal::NationalText: sql += "=N'" + *value + "'"; break;
      case Literal::Hex: sql += " =0x" + *value; break;
    }
  }
  sql += ';';

  sql += NeedReturnValue ? " exec @RETURN_VALUE = " : " exec ";
  sql += ProcName;
  sql += ' ';
  // Collects the output variables in parameter order for the closing select, which therefore
  // returns them in that order.
  std::string outputs;
  for (size_t i = 0; i < Params.size(); ++i) {
    const Parameter& p = Params[i];
    if (i > 0) sql += ',';
    sql += p.Name;
    if (isOutput(p.IO)) {
      sql += " OUTPUT";
      if (!outputs.empty()) outputs += ',';
      outputs += p.Name;
    }
  }
  // With a return value and one output @b the batch ends in " ;select  @RETURN_VALUE,@b"; with
  // neither, no select is added.
  if (NeedReturnValue || !outputs.empty()) sql += " ;select ";
  if (NeedReturnValue) sql += outputs.empty() ? " @RETURN_VALUE" : " @RETURN_VALUE,";
  sql += outputs;
  return sql;
}

}  // namespace hp::database
