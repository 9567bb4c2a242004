#pragma once
// A thin layer over one SQLite connection: fixed statement texts, values
// always bound as parameters.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

struct sqlite3;

namespace hp::database {

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> values;  // one entry per row, one value per column
};

// Not safe for concurrent use: the owner serialises its calls.
class Database {
 public:
  // How a committed transaction survives: `process` survives the process
  // being killed (the log is flushed to disk at checkpoints only);
  // `machine` also survives a power loss or a crash of the machine (every
  // commit waits for the disk).
  enum class Durability { process, machine };

  // Opens (creating when missing) the database file at `path`, in
  // write-ahead-log mode.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, Durability durability = Durability::process);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement, `params` bound to ?1, ?2, ... in order, and returns
  // the rows it yields. `sql` must be exactly one statement.
  Result<Rows> Query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs `work` inside one transaction, committed when it succeeds.
  Error Transaction(const std::function<Error()>& work);

  // Calls `onStatement` with the text of each statement SQLite starts (the
  // text as prepared, parameters unexpanded).
  void Trace(std::function<void(std::string_view)> onStatement);

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  Error failure(std::string_view what) const;

  sqlite3* db_;
  std::function<void(std::string_view)> trace_;
};

}  // namespace hp::database
