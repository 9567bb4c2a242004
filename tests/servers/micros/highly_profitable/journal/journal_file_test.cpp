/*
 * Drives the journal's file layer directly, without the concurrent journal above it: entries are
 * added, moved between states, listed, purged and settled by an operator. Tests use an in-memory
 * database unless they need a reopened or damaged file on disk. Times are plain numbers passed in,
 * so ages and cutoffs are exact. A fresh file numbers its entries from 1 in the order added, and
 * the tests name ids on that basis. An Error is true when it holds a failure, so ASSERT_FALSE
 * around a change means it must succeed.
 */
#include "servers/micros/highly_profitable/journal/journal_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"
#include "servers/micros/highly_profitable/journal/operator_view.hpp"
#include "fixtures/temp_dir.hpp"

namespace hp::highly_profitable::journal {
namespace {

using testing::TempDir;

newEntry grantOf(int64_t userId, int64_t schedule) {
  return newEntry{entryKind::grant, userId, "activation", schedule, R"([{"ItemId":1,"Count":10,"Day":7}])"};
}

// Keeps the order of the entries, so one comparison checks their number, order and states.
std::vector<std::string> statesOf(const std::vector<journalEntry>& entries) {
  std::vector<std::string> out;
  for (const journalEntry& e : entries) out.push_back(e.state);
  return out;
}

TEST(JournalFile, KeepsEntriesTheirStatesAndHistoryAcrossReopening) {
  TempDir dir;
  const std::string path = (dir / "data/grants.sqlite").string();  // the directory is made
  {
    auto file = journalFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    journalFile& f = *file.value();
    auto ids = f.add({grantOf(1001, 1), newEntry{entryKind::notification, 1001, "activation", 1, "{\"Schedule\":1}"}},
                     1000);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    ASSERT_EQ(ids.value(), (std::vector<int64_t>{1, 2}));
    // The trailing true counts an attempt; the changes to retrying and delivered below leave it
    // out, so the entry ends with 2 attempts.
    ASSERT_FALSE(f.set(1, entryState::sent, "", 1100, true));
    ASSERT_FALSE(f.set(1, entryState::retrying, "inventory down", 1200));
    ASSERT_FALSE(f.set(1, entryState::sent, "", 2200, true));
    ASSERT_FALSE(f.set(1, entryState::delivered, "after 2 attempts", 2300));
    EXPECT_TRUE(f.set(99, entryState::sent, "", 2300));  // no such entry
  }
  // The first handle went away with the block above, so everything read from here on comes from
  // the file.
  auto file = journalFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  const auto first = file.value()->entry(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "delivered");
  EXPECT_EQ(first->attempts, 2);
  EXPECT_EQ(first->userId, 1001);
  EXPECT_EQ(first->body, R"([{"ItemId":1,"Count":10,"Day":7}])");
  EXPECT_EQ(first->createdMs, 1000);
  EXPECT_EQ(first->updatedMs, 2300);
  // Adding writes the first line of history: recording at 1000, sent at 1100, retrying at 1200,
  // sent at 2200, delivered at 2300.
  ASSERT_EQ(first->history.size(), 5u);
  EXPECT_EQ(first->history[3].state, "sent");
  EXPECT_EQ(first->history[2].detail, "inventory down");
  EXPECT_EQ(first->history[4].atMs, 2300);

  auto unfinished = file.value()->unfinished();
  ASSERT_TRUE(unfinished.ok());
  // Only the notification, entry 2, is left: it was never changed after being added, while entry 1
  // is delivered.
  EXPECT_EQ(statesOf(unfinished.value()), (std::vector<std::string>{"recording"}));
  auto summary = file.value()->summary();
  ASSERT_TRUE(summary.ok());
  // The counts are indexed by the numeric value of the state.
  EXPECT_EQ(summary.value().counts[static_cast<size_t>(entryState::delivered)], 1);
  EXPECT_EQ(summary.value().counts[static_cast<size_t>(entryState::recording)], 1);
  EXPECT_EQ(summary.value().oldestWaitingMs, 1000);
}

TEST(JournalFile, ListsByStateAndSettlesOnlyFromTheStateExpected) {
  auto file = journalFile::Open(":memory:");
  ASSERT_TRUE(file.ok());
  journalFile& f = *file.value();
  ASSERT_TRUE(f.add({grantOf(1, 1), grantOf(2, 1), grantOf(3, 1)}, 10).ok());
  ASSERT_FALSE(f.set(1, entryState::inDoubt, "connection ended", 20));
  ASSERT_FALSE(f.set(3, entryState::inDoubt, "connection ended", 20));
  auto doubtful = f.list({entryState::inDoubt}, 10, true);
  ASSERT_TRUE(doubtful.ok());
  // Entries 1 and 3, lowest id first; entry 2 is still recording.
  ASSERT_EQ(doubtful.value().size(), 2u);
  EXPECT_EQ(doubtful.value()[1].id, 3);
  EXPECT_EQ(doubtful.value()[1].history.size(), 2u);
  // All three entries match these two states, so the limit of 2 is what cuts the list.
  EXPECT_EQ(f.list({entryState::inDoubt, entryState::recording}, 2, false).value().size(), 2u);

  // The result has three outcomes: true when the entry moved, false when it exists but is in
  // another state, and an error when there is no such entry, as for id 7 below.
  EXPECT_TRUE(f.setFrom(1, entryState::inDoubt, entryState::pending, "resend by operator", 30).value());
  EXPECT_FALSE(f.setFrom(1, entryState::inDoubt, entryState::delivered, "", 30).value()) << "already settled";
  EXPECT_FALSE(f.setFrom(2, entryState::inDoubt, entryState::delivered, "", 30).value());
  EXPECT_FALSE(f.setFrom(7, entryState::inDoubt, entryState::delivered, "", 30).ok());
  // The refused second call must not have overwritten the first one's state.
  EXPECT_EQ(f.entry(1)->state, "pending");
}

TEST(JournalFile, PurgesOnlyFinishedEntriesPastTheirTime) {
  auto file = journalFile::Open(":memory:");
  ASSERT_TRUE(file.ok());
  journalFile& f = *file.value();
  ASSERT_TRUE(f.add({grantOf(1, 1), grantOf(2, 1), grantOf(3, 1), grantOf(4, 1)}, 10).ok());
  ASSERT_FALSE(f.set(1, entryState::delivered, "", 100));
  ASSERT_FALSE(f.set(2, entryState::cancelled, "", 100));
  ASSERT_FALSE(f.set(3, entryState::inDoubt, "", 100));
  ASSERT_FALSE(f.set(4, entryState::delivered, "", 500));
  // The cutoff is compared with the last change, not with creation: all four were created at 10,
  // yet entry 4, delivered at 500, stays. Entry 3 is as old as the purged ones but stays because
  // it is in doubt.
  auto purged = f.purge(200);
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(purged.value(), 2);
  EXPECT_FALSE(f.entry(1));
  EXPECT_FALSE(f.entry(2));
  EXPECT_TRUE(f.entry(3));
  EXPECT_TRUE(f.entry(4));
}

TEST(JournalFile, AFailedStepLeavesNothingOfItselfAndTheRestCommits) {
  auto file = journalFile::Open(":memory:");
  ASSERT_TRUE(file.ok());
  journalFile& f = *file.value();
  // Carries the second step's error out of the transaction, whose own result reports success.
  Error failed;
  ASSERT_FALSE(f.transaction([&] {
    EXPECT_FALSE(f.savepoint([&] { return f.add({grantOf(1, 1)}, 10).ok() ? Error() : Error("add"); }));
    failed = f.savepoint([&]() -> Error {
      EXPECT_TRUE(f.add({grantOf(2, 1)}, 10).ok());
      return f.set(42, entryState::sent, "", 10);  // no such entry: the step fails
    });
    // Returning no error commits the transaction even though one of its steps failed.
    return Error();
  }));
  EXPECT_TRUE(failed);
  auto all = f.unfinished();
  ASSERT_TRUE(all.ok());
  // User 2's entry was added successfully inside the failed step, so its absence shows that the
  // step was undone as a whole.
  ASSERT_EQ(all.value().size(), 1u);
  EXPECT_EQ(all.value()[0].userId, 1);
}

// The page operators read stays JSON whatever bytes the file holds (found by
// fuzzing: text that is not UTF-8 made the page throw).
TEST(JournalFile, ThePageOfAnyEntriesIsJSON) {
  auto file = journalFile::Open(":memory:");
  ASSERT_TRUE(file.ok());
  journalFile& f = *file.value();
  // Puts invalid UTF-8 in a body and in a reason, and gives the grant a body that is cut off in
  // the middle of its JSON.
  ASSERT_TRUE(f.add({newEntry{entryKind::notification, 1, "activation", 1, "text \x8f\xff"},
                     newEntry{entryKind::grant, 2, "claim\xc3", 1, "[{\"ItemId\":1"}},
                    10)
                  .ok());
  ASSERT_FALSE(f.set(2, entryState::inDoubt, "reason \xfe", 20));
  auto page = describeUnfinished(f, 10);
  ASSERT_TRUE(page.ok()) << page.error().message();
  // With exceptions turned off, a failed parse returns a discarded value, which the next line can
  // report along with the page.
  const auto parsed = nlohmann::json::parse(page.value(), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << page.value();
  ASSERT_EQ(parsed["entries"].size(), 2u);
  EXPECT_EQ(parsed["entries"][1]["body"], "[{\"ItemId\":1") << "items that do not read are shown as text";
  EXPECT_EQ(parsed["counts"]["in_doubt"], 1);
}

// An operator settles only entries in doubt, in one of three ways.
TEST(JournalFile, AnOperatorSettlesEntriesInDoubt) {
  auto file = journalFile::Open(":memory:");
  ASSERT_TRUE(file.ok());
  journalFile& f = *file.value();
  ASSERT_TRUE(f.add({grantOf(1, 1), grantOf(2, 1), grantOf(3, 1), grantOf(4, 1)}, 10).ok());
  // Entry 4 stays in recording, for the case that was never in doubt.
  for (int64_t id = 1; id <= 3; ++id) ASSERT_FALSE(f.set(id, entryState::inDoubt, "connection ended", 20));
  struct Case {
    int64_t id;
    std::string how;
    std::string state;  // afterwards; empty: refused
  } cases[] = {
      {1, "delivered", "delivered"}, {2, "resend", "pending"}, {3, "cancel", "cancelled"},
      {1, "resend", ""},            // settled already
      {4, "delivered", ""},         // never in doubt
      {9, "delivered", ""},         // no such entry
  };
  // The cases run in order on one file: the second one for entry 1 is refused because the first
  // has already settled it.
  for (const Case& c : cases) {
    const Error err = settle(f, c.id, c.how);
    // Both sides are booleans: settling must succeed exactly when the case names a resulting
    // state.
    EXPECT_EQ(!err, !c.state.empty()) << c.id << " " << c.how << ": " << err.message();
    if (!c.state.empty()) {
      EXPECT_EQ(f.entry(c.id)->state, c.state);
      EXPECT_EQ(f.entry(c.id)->history.back().detail, "settled by an operator: " + c.how);
    }
  }
  // Now entry 4 is in doubt, so the unknown word is the only reason left to refuse, and the entry
  // must stay as it was.
  ASSERT_FALSE(f.set(4, entryState::inDoubt, "", 30));
  EXPECT_NE(settle(f, 4, "lost").message().find("say delivered, resend or cancel"), std::string::npos);
  EXPECT_EQ(f.entry(4)->state, "in_doubt");
}

// What a start reads back must never crash it: each bad file is refused with
// an error that names it.
TEST(JournalFile, RefusesFilesThatAreNotItsJournal) {
  TempDir dir;
  dir.Write("garbage.sqlite", std::string(4096, 'x'));
  {
    // A valid SQLite database holding someone else's table; the block closes it before the journal
    // tries to open it.
    auto other = database::Database::Open((dir / "other.sqlite").string());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.value()->Query("CREATE TABLE stage_record (UserID INTEGER)").ok());
  }
  {
    auto newer = database::Database::Open((dir / "newer.sqlite").string());
    ASSERT_TRUE(newer.ok());
    // The journal keeps its layout number in user_version, and 7 differs from the 1 it reads.
    ASSERT_TRUE(newer.value()->Query("PRAGMA user_version = 7").ok());
  }
  // Makes x a regular file, so the directory blocked/x needed by the last case cannot be created.
  dir.Write("blocked/x", "");
  struct Case {
    std::string file;
    std::string says;
  } cases[] = {
      {"garbage.sqlite", "file is not a database"},
      {"other.sqlite", "not a grant journal"},
      {"newer.sqlite", "layout 7 is not the one this version reads (1)"},
      {"blocked/x/grants.sqlite", "create directory"},
  };
  for (const Case& c : cases) {
    auto file = journalFile::Open((dir / c.file).string());
    ASSERT_FALSE(file.ok()) << c.file;
    const std::string text = file.error().message();
    EXPECT_NE(text.find("grant journal " + (dir / c.file).string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace hp::highly_profitable::journal
