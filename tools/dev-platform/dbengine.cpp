/*
 * Carries out a procedure batch by looking its name up in a fixed table of SQL statements.
 * RunBatch parses the text, finds the procedure, checks the values by position, binds them to the
 * table's SQL and returns the rows as JSON, stopping at the first error. IsWriteBatch repeats the
 * parse and the lookup without touching the database. The statements need the stage_record table,
 * so CreateStageRecordTable has to run first.
 */
#include "dbengine.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch.hpp"

namespace hp::devplatform {
namespace {

// A procedure parameter: an integer within a range, or a text of at most maxLength bytes.
struct ProcParam {
  // Used in error messages only: arguments() pairs parameters by position and does not compare
  // this with the batch's variable name.
  std::string_view name;
  bool integer;
  // Read for integers only. A text entry fills both with 0 to reach maxLength, as @Crdate does.
  int64_t min = 0, max = 0;
  int64_t maxLength = 0;
};

struct Procedure {
  std::string_view name;
  std::vector<ProcParam> params;
  std::string_view sql;  // parameters ?1, ?2, ... in the order of params
  // IsWriteBatch reports this flag, so it must be true for an entry whose SQL changes rows.
  bool writes;
};

constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// The order of params decides which value becomes ?1, ?2 and so on, so it must change together
// with the SQL. Saving a UserID that already has a row updates that row through ON CONFLICT.
const Procedure kProcedures[] = {
    {"WS_HighlyProfitable_GetUserStageInfo",
     {{"@UserID", true, kIntMin, kIntMax}},
     "SELECT Schedule, Status FROM stage_record WHERE UserID = ?1",
     false},
    {"WS_HighlyProfitable_SaveStageRecord",
     {{"@UserID", true, kIntMin, kIntMax},
      {"@Schedule", true, kIntMin, kIntMax},
      {"@Status", true, 0, 255},
      {"@Crdate", false, 0, 0, 20}},
     "INSERT INTO stage_record (UserID, Schedule, Status, Crdate) VALUES (?1, ?2, ?3, ?4) "
     "ON CONFLICT (UserID) DO UPDATE SET Schedule = excluded.Schedule, Status = excluded.Status, "
     "Crdate = excluded.Crdate",
     true},
};

const Procedure* findProcedure(std::string_view name) {
  for (const Procedure& p : kProcedures) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The batch's values, checked against the procedure's parameters by position.
Result<std::vector<SqlValue>> arguments(const Procedure& proc, const Batch& batch) {
  if (batch.returnValue) return Error(fmt::format("{} does not give a return value", proc.name));
  if (batch.params.size() != proc.params.size()) {
    return Error(fmt::format("{} takes {} parameters, not {}", proc.name, proc.params.size(), batch.params.size()));
  }
  std::vector<SqlValue> values;
  for (size_t i = 0; i < proc.params.size(); ++i) {
    const ProcParam& want = proc.params[i];
    const BatchParam& got = batch.params[i];
    if (got.output) return Error(fmt::format("{}: {} is not an output parameter", proc.name, want.name));
    if (want.integer) {
      const auto* v = std::get_if<int64_t>(&got.value);
      if (!v || !IsIntegerType(got.type)) return Error(fmt::format("{}: {} takes an integer", proc.name, want.name));
      // The procedure's range decides, not the declared type: for @Status a BIGINT of 5 passes and
      // an INT of 256 is refused.
      if (*v < want.min || *v > want.max) return Error(fmt::format("{}: {} out of range", proc.name, want.name));
      values.emplace_back(*v);
    } else {
      const auto* v = std::get_if<std::string>(&got.value);
      // VARBINARY values are std::string too, so the type check is what keeps raw bytes out of a
      // text parameter.
      if (!v || !IsTextType(got.type)) return Error(fmt::format("{}: {} takes a text", proc.name, want.name));
      // Counts bytes for NVARCHAR as well, unlike the parser's check of the declared length.
      if (static_cast<int64_t>(v->size()) > want.maxLength) {
        return Error(fmt::format("{}: {} longer than {}", proc.name, want.name, want.maxLength));
      }
      values.emplace_back(*v);
    }
  }
  return values;
}

// A JSON array of row objects keyed by column name.
std::string rowsJSON(const Rows& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows.values) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      std::visit([&](const auto& v) { object[rows.columns[c]] = v; }, row[c]);
    }
    out.push_back(std::move(object));
  }
  // Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
  // handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Error CreateStageRecordTable(Database& db) {
  Result<Rows> created = db.Query(
      "CREATE TABLE IF NOT EXISTS stage_record (UserID INTEGER PRIMARY KEY, Schedule INTEGER NOT NULL, "
      "Status INTEGER NOT NULL, Crdate TEXT NOT NULL)");
  return created.ok() ? Error() : created.error();
}

Result<std::string> RunBatch(Database& db, std::string_view text) {
  Result<Batch> batch = ParseBatch(text);
  if (!batch.ok()) return batch.error();
  const Procedure* proc = findProcedure(batch.value().procName);
  if (!proc) return Error(fmt::format("unknown procedure {}", batch.value().procName));
  Result<std::vector<SqlValue>> values = arguments(*proc, batch.value());
  if (!values.ok()) return values.error();
  Result<Rows> rows = db.Query(proc->sql, values.value());
  if (!rows.ok()) return rows.error();
  return rowsJSON(rows.value());
}

bool IsWriteBatch(std::string_view text) {
  Result<Batch> batch = ParseBatch(text);
  // A batch that does not parse counts as no write, and so does an unknown procedure; RunBatch is
  // what reports either as an error.
  if (!batch.ok()) return false;
  const Procedure* proc = findProcedure(batch.value().procName);
  return proc && proc->writes;
}

}  // namespace hp::devplatform
