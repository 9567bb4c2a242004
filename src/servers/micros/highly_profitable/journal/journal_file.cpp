/*
 * Stores journal entries and their events in two SQLite tables and reads them back as records.
 * Open() creates the tables in a new file or checks the layout of an existing one. Each change of
 * state updates the entry's row and appends an event, so the row holds the present state and the
 * events the way to it. The methods that change entries open no transaction themselves; callers
 * group them with transaction() and savepoint() so that both writes stand or fall together.
 */
#include "servers/micros/highly_profitable/journal/journal_file.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace hp::highly_profitable::journal {
namespace {

using database::Rows;
using database::SqlValue;

constexpr int64_t kLayout = 1;  // PRAGMA user_version of the layout below

// Run in this order by Open(), in one transaction. The last statement stamps the layout number,
// which must equal kLayout, or the next Open() refuses the file. AUTOINCREMENT keeps the id of a
// purged entry from being given to a new one.
constexpr const char* kSchema[] = {
    "CREATE TABLE entries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL,"
    " user_id INTEGER NOT NULL,"
    " operation TEXT NOT NULL,"
    " schedule INTEGER NOT NULL,"
    " body TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " created_ms INTEGER NOT NULL,"
    " updated_ms INTEGER NOT NULL)",
    "CREATE INDEX entries_by_state ON entries (state, updated_ms)",
    "CREATE TABLE events ("
    " entry INTEGER NOT NULL,"
    " at_ms INTEGER NOT NULL,"
    " state TEXT NOT NULL,"
    " detail TEXT NOT NULL)",
    "CREATE INDEX events_by_entry ON events (entry)",
    "PRAGMA user_version = 1",
};

// Indexed by the value of entryState, so the order must follow the enum. The names are stored in
// the file and also written out in the SQL below; changing one here alone would leave existing
// rows unrecognised.
constexpr std::string_view kStateNames[] = {"recording", "pending",  "sent",     "retrying",
                                            "delivered", "in_doubt", "cancelled"};

Error errorOf(const Result<Rows>& r) { return r.ok() ? Error() : r.error(); }

// A value that is not an integer, NULL included, reads as 0; summary() relies on this. A column
// the row lacks throws from at().
int64_t integerAt(const std::vector<SqlValue>& row, size_t i) {
  const auto* v = std::get_if<int64_t>(&row.at(i));
  return v ? *v : 0;
}

std::string textAt(const std::vector<SqlValue>& row, size_t i) {
  const auto* v = std::get_if<std::string>(&row.at(i));
  return v ? *v : std::string();
}

}  // namespace

std::string_view stateName(entryState state) { return kStateNames[static_cast<size_t>(state)]; }

std::optional<entryState> parseState(std::string_view name) {
  for (entryState s : kStates) {
    if (stateName(s) == name) return s;
  }
  return std::nullopt;
}

std::string_view kindName(entryKind kind) { return kind == entryKind::grant ? "grant" : "notification"; }

std::optional<entryKind> parseKind(std::string_view name) {
  if (name == "grant") return entryKind::grant;
  if (name == "notification") return entryKind::notification;
  return std::nullopt;
}

Result<std::unique_ptr<journalFile>> journalFile::Open(const std::string& path) {
  if (path != ":memory:") {
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // A bare file name has no parent path, so there is nothing to create. A directory that already
    // exists leaves ec clear.
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (ec) return Error(fmt::format("grant journal {}: create directory: {}", path, ec.message()));
  }
  auto db = database::Database::Open(path, database::Database::Durability::machine);
  if (!db.ok()) return Error(fmt::format("grant journal {}: {}", path, db.error()));
  std::unique_ptr<journalFile> file(new journalFile(std::move(db.value())));
  Result<Rows> version = file->db_->Query("PRAGMA user_version");
  if (!version.ok()) return Error(fmt::format("grant journal {}: {}", path, version.error()));
  const int64_t layout = version.value().values.empty() ? 0 : integerAt(version.value().values[0], 0);
  if (layout == kLayout) return file;
  // Layout 0 is what SQLite reports for a file nobody stamped, so it goes on to the check for a
  // new file; any other number belongs to a different layout and is left untouched.
  if (layout != 0) {
    return Error(fmt::format("grant journal {}: layout {} is not the one this version reads ({})", path, layout, kLayout));
  }
  Result<Rows> tables = file->db_->Query("SELECT count(*) FROM sqlite_master");
  if (!tables.ok()) return Error(fmt::format("grant journal {}: {}", path, tables.error()));
  // Another program's database may also have layout 0. Only a file with an empty schema is taken
  // as new, so the journal's tables are not added to someone else's.
  if (integerAt(tables.value().values.at(0), 0) != 0) {
    return Error(fmt::format("grant journal {}: holds other tables: not a grant journal", path));
  }
  // One transaction for tables and stamp: a failure midway leaves the file empty at layout 0, and
  // the next Open() can start again.
  Error created = file->transaction([&]() -> Error {
    for (const char* statement : kSchema) {
      if (Error err = errorOf(file->db_->Query(statement))) return err;
    }
    return Error();
  });
  if (created) return Error(fmt::format("grant journal {}: {}", path, created));
  return file;
}

Error journalFile::transaction(const std::function<Error()>& work) { return db_->Transaction(work); }

Error journalFile::savepoint(const std::function<Error()>& work) {
  if (Error err = errorOf(db_->Query("SAVEPOINT step"))) return err;
  Error err = work();
  if (err) db_->Query("ROLLBACK TO step");
  // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE is needed after
  // failure as well as success. An exception from work would skip both statements, which is why
  // grantJournal::run() turns exceptions into errors inside it.
  db_->Query("RELEASE step");
  return err;
}

// Stops at the first failure and returns no ids, but rows already inserted stay until the caller's
// savepoint or transaction is rolled back.
Result<std::vector<int64_t>> journalFile::add(const std::vector<newEntry>& entries, int64_t nowMs) {
  std::vector<int64_t> ids;
  ids.reserve(entries.size());
  for (const newEntry& e : entries) {
    Result<Rows> added = db_->Query(
        "INSERT INTO entries (kind, user_id, operation, schedule, body, state, created_ms, updated_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5, 'recording', ?6, ?6) RETURNING id",
        {std::string(kindName(e.kind)), e.userId, e.operation, e.schedule, e.body, nowMs});
    if (!added.ok()) return added.error();
    const int64_t id = integerAt(added.value().values.at(0), 0);
    Result<Rows> event = db_->Query("INSERT INTO events (entry, at_ms, state, detail) VALUES (?1, ?2, 'recording', '')",
                                    {id, nowMs});
    if (!event.ok()) return event.error();
    ids.push_back(id);
  }
  return ids;
}

// Accepts a move from any state to any other; setFrom() is the one that checks the present state.
Error journalFile::set(int64_t id, entryState state, std::string_view detail, int64_t nowMs, bool attempted) {
  Result<Rows> changed = db_->Query(
      "UPDATE entries SET state = ?2, updated_ms = ?3, attempts = attempts + ?4 WHERE id = ?1 RETURNING id",
      {id, std::string(stateName(state)), nowMs, int64_t{attempted ? 1 : 0}});
  if (!changed.ok()) return changed.error();
  // An UPDATE that matches no row is no error in SQLite; the empty RETURNING result is what
  // reveals an unknown id, before an event is written for it.
  if (changed.value().values.empty()) return Error(fmt::format("no grant journal entry {}", id));
  return errorOf(db_->Query("INSERT INTO events (entry, at_ms, state, detail) VALUES (?1, ?2, ?3, ?4)",
                            {id, nowMs, std::string(stateName(state)), std::string(detail)}));
}

// Leaves updated_ms alone and adds no event, so the age that purge() goes by does not change.
Error journalFile::clearBody(int64_t id) {
  return errorOf(db_->Query("UPDATE entries SET body = '' WHERE id = ?1", {id}));
}

// Reads the state and then writes it in separate statements, so call it inside a transaction;
// otherwise another connection could change the entry in between.
Result<bool> journalFile::setFrom(int64_t id, entryState from, entryState state, std::string_view detail,
                                  int64_t nowMs) {
  Result<Rows> current = db_->Query("SELECT state FROM entries WHERE id = ?1", {id});
  if (!current.ok()) return current.error();
  if (current.value().values.empty()) return Error(fmt::format("no grant journal entry {}", id));
  if (textAt(current.value().values[0], 0) != stateName(from)) return false;
  if (Error err = set(id, state, detail, nowMs)) return err;
  return true;
}

// The where text is pasted into the SQL, so it must come from this class; values belong in params.
// SQLite takes a negative LIMIT as no limit.
Result<std::vector<journalEntry>> journalFile::entries(std::string_view where,
                                                       const std::vector<SqlValue>& params, bool withHistory,
                                                       int64_t limit) {
  Result<Rows> rows = db_->Query(
      fmt::format("SELECT id, kind, user_id, operation, schedule, body, state, attempts, created_ms, updated_ms"
                  " FROM entries WHERE {} ORDER BY id LIMIT {}",
                  where, limit),
      params);
  if (!rows.ok()) return rows.error();
  std::vector<journalEntry> out;
  out.reserve(rows.value().values.size());
  for (const auto& row : rows.value().values) {
    journalEntry& e = out.emplace_back();
    e.id = integerAt(row, 0);
    e.kind = textAt(row, 1);
    e.userId = integerAt(row, 2);
    e.operation = textAt(row, 3);
    e.schedule = integerAt(row, 4);
    e.body = textAt(row, 5);
    e.state = textAt(row, 6);
    e.attempts = integerAt(row, 7);
    e.createdMs = integerAt(row, 8);
    e.updatedMs = integerAt(row, 9);
    // The history costs one more query for each entry, so it is read only on request. Ordering by
    // rowid keeps events of the same millisecond in the order they were written.
    if (!withHistory) continue;
    Result<Rows> events =
        db_->Query("SELECT at_ms, state, detail FROM events WHERE entry = ?1 ORDER BY rowid", {e.id});
    if (!events.ok()) return events.error();
    for (const auto& ev : events.value().values) e.history.push_back({integerAt(ev, 0), textAt(ev, 1), textAt(ev, 2)});
  }
  return out;
}

// A failed query and an unknown id both give nullopt; the caller cannot tell them apart.
std::optional<journalEntry> journalFile::entry(int64_t id) {
  Result<std::vector<journalEntry>> found = entries("id = ?1", {id}, true);
  if (!found.ok() || found.value().empty()) return std::nullopt;
  return std::move(found.value()[0]);
}

Result<std::vector<journalEntry>> journalFile::list(const std::vector<entryState>& states, size_t limit,
                                                    bool withHistory) {
  if (states.empty()) return std::vector<journalEntry>{};
  std::string where = "state IN (";
  std::vector<SqlValue> params;
  // Builds one numbered placeholder per state: for pending and sent the text becomes "state IN
  // (?1, ?2)" with the two names as params.
  for (entryState s : states) {
    where += fmt::format("{}?{}", params.empty() ? "" : ", ", params.size() + 1);
    params.emplace_back(std::string(stateName(s)));
  }
  where += ')';
  return entries(where, params, withHistory, static_cast<int64_t>(limit));
}

Result<std::vector<journalEntry>> journalFile::unfinished() {
  // The two names must match finished(). Excluding them, rather than listing the others, is what
  // lets unknown states through.
  return entries("state NOT IN ('delivered', 'cancelled')", {}, false);
}

Result<journalSummary> journalFile::summary() {
  journalSummary out;
  Result<Rows> counts = db_->Query("SELECT state, count(*) FROM entries GROUP BY state");
  if (!counts.ok()) return counts.error();
  for (const auto& row : counts.value().values) {
    // A state without entries has no row and keeps its 0. Unknown states are skipped, so the
    // counts can add up to less than the table holds.
    if (auto s = parseState(textAt(row, 0))) out.counts[static_cast<size_t>(*s)] = integerAt(row, 1);
  }
  Result<Rows> oldest = db_->Query(
      "SELECT min(created_ms) FROM entries WHERE state IN ('recording', 'pending', 'sent', 'retrying')");
  if (!oldest.ok()) return oldest.error();
  // min() without GROUP BY gives one row even when nothing matches; its NULL then reads as 0,
  // meaning none.
  out.oldestWaitingMs = integerAt(oldest.value().values.at(0), 0);
  return out;
}

Result<int64_t> journalFile::purge(int64_t beforeMs) {
  const std::vector<SqlValue> params{beforeMs};
  constexpr const char* kOld = "state IN ('delivered', 'cancelled') AND updated_ms < ?1";
  // Events go first because they are found through their entries; with the entries already
  // deleted, the subquery would miss them. The bound is strict: with beforeMs 1000, an entry last
  // changed at 999 goes and one at 1000 stays.
  if (Error err = errorOf(db_->Query(fmt::format("DELETE FROM events WHERE entry IN (SELECT id FROM entries WHERE {})",
                                                 kOld),
                                     params))) {
    return err;
  }
  Result<Rows> gone = db_->Query(fmt::format("DELETE FROM entries WHERE {} RETURNING id", kOld), params);
  if (!gone.ok()) return gone.error();
  return static_cast<int64_t>(gone.value().values.size());
}

}  // namespace hp::highly_profitable::journal
