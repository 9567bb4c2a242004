#pragma once
// The grant journal's file: every item grant and change notification the
// activity decided on, with its state and history, in a SQLite database
// (write-ahead log, each commit flushed to disk). The service keeps it under
// its working directory; an operator's hpctl opens the same file to list
// entries and settle those in doubt.
//
// An entry's states:
//   recording   written before the user's record that decides it is stored;
//               sent once it is, cancelled when it is not
//   pending     to be sent (by the service's next scan, or at its next start)
//   sent        handed to the peer, its answer awaited
//   retrying    the peer said it did not carry it out; sent again later
//   delivered   the peer carried it out (or an operator found it did)
//   in_doubt    it may or may not have been carried out; never sent again
//               by itself, an operator checks and settles it
//   cancelled   nothing owed: the record that would have decided it was not stored
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sqlite.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable::journal {

// The service's journal, under its working directory. It must survive
// restarts and redeployments (in a container: a volume).
inline constexpr const char* kServiceFile = "data/grant_journal.sqlite";

enum class entryState { recording, pending, sent, retrying, delivered, inDoubt, cancelled };
inline constexpr entryState kStates[] = {entryState::recording, entryState::pending,   entryState::sent,
                                         entryState::retrying,  entryState::delivered, entryState::inDoubt,
                                         entryState::cancelled};

// As stored and shown: "recording", "pending", ..., "in_doubt", "cancelled".
std::string_view stateName(entryState state);
std::optional<entryState> parseState(std::string_view name);
// Delivered and cancelled entries are finished: nothing is left to do for them.
inline bool finished(entryState s) { return s == entryState::delivered || s == entryState::cancelled; }

// What the entry asks of a peer.
enum class entryKind { grant, notification };
std::string_view kindName(entryKind kind);  // "grant", "notification"
std::optional<entryKind> parseKind(std::string_view name);

struct journalEvent {
  int64_t atMs = 0;  // wall clock, milliseconds since the epoch
  std::string state;
  std::string detail;
};

// An entry as first written.
struct newEntry {
  entryKind kind = entryKind::grant;
  int64_t userId = 0;
  std::string operation;  // the operation that decided it: "activation", "claim", "completion"
  int64_t schedule = 0;   // the stage it belongs to
  std::string body;       // a grant's items as JSON; a notification's text
};

struct journalEntry {
  int64_t id = 0;
  std::string kind;  // as stored; parseKind tells whether it is known
  int64_t userId = 0;
  std::string operation;
  int64_t schedule = 0;
  std::string body;
  std::string state;  // as stored; parseState tells whether it is known
  int64_t attempts = 0;
  int64_t createdMs = 0;
  int64_t updatedMs = 0;
  std::vector<journalEvent> history;  // oldest first; filled by list() only
};

// Counts by state and the oldest entry waiting for delivery.
struct journalSummary {
  int64_t counts[std::size(kStates)] = {};
  int64_t oldestWaitingMs = 0;  // created time of the oldest recording, pending, sent or retrying entry; 0: none
};

// One connection to the journal file. Not safe for concurrent use; several
// connections (processes) may share a file.
class journalFile {
 public:
  // Opens the file at `path` (":memory:" for one private to the connection),
  // creating it and its directory when missing. An existing file must be a
  // journal of this layout.
  static Result<std::unique_ptr<journalFile>> Open(const std::string& path);

  // Runs `work` as one transaction: everything it changed is on disk when
  // this returns without error, nothing of it when it fails.
  Error transaction(const std::function<Error()>& work);
  // Runs `work` inside the transaction under way; when it fails, what it
  // changed is undone and the rest of the transaction stays.
  Error savepoint(const std::function<Error()>& work);

  // The entries, in the order given, with state recording; their ids.
  Result<std::vector<int64_t>> add(const std::vector<newEntry>& entries, int64_t nowMs);
  // Moves entry `id` to `state` with an event saying `detail`; `attempted`
  // counts one more attempt. Fails for an unknown entry.
  Error set(int64_t id, entryState state, std::string_view detail, int64_t nowMs, bool attempted = false);
  // Empties entry `id`'s body: a delivered notification's text (the user's
  // whole view) is not kept for its keep time.
  Error clearBody(int64_t id);
  // Moves `id` to `state` only from `from`; false when it was not in `from`.
  Result<bool> setFrom(int64_t id, entryState from, entryState state, std::string_view detail, int64_t nowMs);

  std::optional<journalEntry> entry(int64_t id);
  // The entries in `states`, oldest first, at most `limit`, with their history
  // when `withHistory`.
  Result<std::vector<journalEntry>> list(const std::vector<entryState>& states, size_t limit, bool withHistory);
  // Every entry whose stored state is not a finished one, including states
  // this version does not know: what a start must look at.
  Result<std::vector<journalEntry>> unfinished();
  Result<journalSummary> summary();
  // Deletes finished entries last changed before `beforeMs`, with their
  // history; how many went.
  Result<int64_t> purge(int64_t beforeMs);

 private:
  explicit journalFile(std::unique_ptr<database::Database> db) : db_(std::move(db)) {}
  // The entries matching `where`, oldest first, at most `limit` (-1: all).
  Result<std::vector<journalEntry>> entries(std::string_view where, const std::vector<database::SqlValue>& params,
                                            bool withHistory, int64_t limit = -1);

  std::unique_ptr<database::Database> db_;
};

}  // namespace hp::highly_profitable::journal
