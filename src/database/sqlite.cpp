/*
 * Runs SQL on one SQLite connection and returns rows or an Error. Open hands out an object only
 * after the connection is configured, so the other methods can rely on a live handle. Query
 * prepares, binds, steps to the end and finalises within one call; Transaction sends its own
 * BEGIN, COMMIT and ROLLBACK through it, so work can call Query on the same object and be part of
 * the transaction.
 */
#include "database/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace hp::database {
namespace {

constexpr int kBusyTimeoutMs = 5000;  // another process (a test, the sqlite3 shell) may be reading

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return sqlite3_bind_int64(stmt, index, *i);
  if (const auto* d = std::get_if<double>(&value)) return sqlite3_bind_double(stmt, index, *d);
  if (const auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value need not outlive this call.
    return sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_null(stmt, index);
}

SqlValue column(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, index);
    case SQLITE_NULL: return nullptr;
    default: {
      // The text is fetched before its length because fetching may convert the value, and the
      // length must be that of the converted form. Blobs land here too; an empty one yields a null
      // pointer and length 0.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
    }
  }
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, Durability durability) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; the message must be copied before
    // the close frees it.
    Error err(fmt::format("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // In a write-ahead log, a killed process loses nothing it committed even
  // when commits are flushed at checkpoints only (NORMAL); FULL flushes each.
  const char* setup = durability == Durability::machine ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"
                                                        : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error err(fmt::format("open {}: {}", path, sqlite3_errmsg(db)));
    sqlite3_close(db);
    return err;
  }
  return std::unique_ptr<Database>(new Database(db));
}

// Query leaves no statement open, which sqlite3_close needs in order to succeed.
Database::~Database() { sqlite3_close(db_); }

Error Database::failure(std::string_view what) const { return Error(fmt::format("{}: {}", what, sqlite3_errmsg(db_))); }

Result<Rows> Database::Query(std::string_view sql, const std::vector<SqlValue>& params) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return failure("prepare");
  }
  StatementPtr stmt(raw);
  // Empty or comment-only text prepares to a null statement. The tail points past the first
  // statement: "SELECT 1;" passes, "SELECT 1; SELECT 2" does not.
  if (!stmt || tail != sql.data() + sql.size()) return Error(fmt::format("not exactly one statement: {}", sql));
  // SQLite numbers parameters from 1. A surplus value fails to bind; a placeholder without a value
  // stays NULL.
  for (size_t i = 0; i < params.size(); ++i) {
    if (bind(stmt.get(), static_cast<int>(i + 1), params[i]) != SQLITE_OK) return failure("bind");
  }
  Rows rows;
  const int columns = sqlite3_column_count(stmt.get());
  for (int c = 0; c < columns; ++c) rows.columns.emplace_back(sqlite3_column_name(stmt.get(), c));
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return rows;
    // Rows already collected are dropped, so a caller never sees a partial result.
    if (rc != SQLITE_ROW) return failure("step");
    auto& row = rows.values.emplace_back();
    for (int c = 0; c < columns; ++c) row.push_back(column(stmt.get(), c));
  }
}

Error Database::Transaction(const std::function<Error()>& work) {
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not
  // halfway through the work.
  if (Result<Rows> begun = Query("BEGIN IMMEDIATE"); !begun.ok()) return begun.error();
  Error err = work();
  // When the work failed, its error is returned even if the rollback fails too.
  if (Result<Rows> ended = Query(err ? "ROLLBACK" : "COMMIT"); !ended.ok() && !err) {
    err = ended.error();
    Query("ROLLBACK");  // a commit that failed (a full disk, say) may leave the transaction open
  }
  return err;
}

void Database::Trace(std::function<void(std::string_view)> onStatement) {
  // Stored before registering, as the callback reads it through this; an empty function gives mask
  // 0, which turns tracing off.
  trace_ = std::move(onStatement);
  sqlite3_trace_v2(
      db_, trace_ ? SQLITE_TRACE_STMT : 0,
      [](unsigned, void* self, void*, void* text) {
        // For SQLITE_TRACE_STMT the last argument is the statement's text as prepared.
        static_cast<Database*>(self)->trace_(static_cast<const char*>(text));
        return 0;
      },
      this);
}

}  // namespace hp::database
