/*
 * Renders the journal's open entries as JSON and lets an operator decide an entry in doubt.
 * describeUnfinished() joins the counts from summary() with the entries from list(), each
 * formatted by entryJSON(). settle() maps the operator's word to a state and makes the move
 * through setFrom() in its own transaction, so the file must not already be in one.
 */
#include "servers/micros/highly_profitable/journal/operator_view.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "servers/micros/highly_profitable/journal/grant_journal.hpp"

namespace hp::highly_profitable::journal {
namespace {

using nlohmann::ordered_json;

// UTC, to the millisecond: "2026-12-17T21:50:01.123Z".
std::string timeText(int64_t ms) {
  // Splits the time into whole seconds for gmtime_r and a rest printed separately: 1500 gives 1
  // second and 500, shown as "1970-01-01T00:00:01.500Z".
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

ordered_json entryJSON(const journalEntry& e) {
  ordered_json out{{"id", e.id},
                   {"kind", e.kind},
                   {"userId", e.userId},
                   {"operation", e.operation},
                   {"stage", e.schedule}};
  // A grant's items read as JSON; anything else (a notification's text, items
  // that do not parse) is shown as the text it is.
  ordered_json items = e.kind == "grant" ? ordered_json::parse(e.body, nullptr, false)
                                          : ordered_json(ordered_json::value_t::discarded);
  if (items.is_discarded()) {
    out["body"] = e.body;
  } else {
    out["items"] = std::move(items);
  }
  out["state"] = e.state;
  out["attempts"] = e.attempts;
  out["created"] = timeText(e.createdMs);
  out["updated"] = timeText(e.updatedMs);
  // Set to an array at once, so an entry without events shows [] and not null.
  ordered_json& history = out["history"] = ordered_json::array();
  for (const journalEvent& ev : e.history) {
    history.push_back({{"at", timeText(ev.atMs)}, {"state", ev.state}, {"detail", ev.detail}});
  }
  return out;
}

}  // namespace

Result<std::string> describeUnfinished(journalFile& file, size_t limit) {
  auto summary = file.summary();
  if (!summary.ok()) return summary.error();
  auto entries = file.list({entryState::recording, entryState::pending, entryState::sent, entryState::retrying,
                            entryState::inDoubt},
                           limit, true);
  if (!entries.ok()) return entries.error();
  ordered_json counts = ordered_json::object();
  // Walks kStates so that states without entries appear as 0. The counts cover the whole table
  // while the list stops at limit: with 12 pending entries and a limit of 10, the count says 12
  // and 10 are listed.
  for (entryState s : kStates) counts[std::string(stateName(s))] = summary.value().counts[static_cast<size_t>(s)];
  ordered_json out{{"counts", std::move(counts)}, {"entries", ordered_json::array()}};
  for (const journalEntry& e : entries.value()) out["entries"].push_back(entryJSON(e));
  // The file's text is not checked when read: bytes that are not UTF-8 show
  // as U+FFFD rather than failing the whole page.
  return out.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Error settle(journalFile& file, int64_t id, std::string_view how) {
  // The word is checked before the file is touched, so an unknown one changes nothing.
  entryState to;
  if (how == "delivered") {
    to = entryState::delivered;
  } else if (how == "resend") {
    to = entryState::pending;
  } else if (how == "cancel") {
    to = entryState::cancelled;
  } else {
    return Error(fmt::format("settle entry {} as \"{}\": say delivered, resend or cancel", id, how));
  }
  Error err;
  Error committed = file.transaction([&]() -> Error {
    // The check and the move share one transaction, so a second settlement of the same entry finds
    // it no longer in doubt. The attempts count stays as it was, even for resend.
    auto moved = file.setFrom(id, entryState::inDoubt, to, fmt::format("settled by an operator: {}", how), nowMs());
    if (!moved.ok()) return moved.error();
    // A refusal is kept outside the transaction's result: nothing was written, so the transaction
    // ends normally and err carries the reason. An error of the transaction itself takes
    // precedence below.
    if (!moved.value()) err = Error(fmt::format("entry {} is not in doubt: only entries in doubt are settled", id));
    return Error();
  });
  return committed ? committed : err;
}

}  // namespace hp::highly_profitable::journal
