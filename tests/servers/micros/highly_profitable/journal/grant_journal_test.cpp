#include "servers/micros/highly_profitable/journal/grant_journal.hpp"

#include <gtest/gtest.h>

#include <utility>  // before Asio: its coroutine support needs it with Boost 1.74

#include <set>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "rpc/runtime.hpp"

namespace hp::highly_profitable::journal {
namespace {

rpc::Task<Result<int64_t>> addOne(grantJournal& journal, int64_t userId) {
  int64_t id = 0;
  auto write = journal.commit([&id, userId](journalFile& file) -> Error {
    auto added = file.add({newEntry{entryKind::grant, userId, "claim", 1, "[]"}}, nowMs());
    if (!added.ok()) return added.error();
    id = added.value()[0];
    return Error();
  });
  if (Error err = co_await std::move(write)) co_return err;
  co_return id;
}

rpc::Task<std::vector<Result<int64_t>>> addMany(grantJournal& journal, int64_t n) {
  std::vector<rpc::Task<Result<int64_t>>> tasks;
  for (int64_t user = 1; user <= n; ++user) tasks.push_back(addOne(journal, user));
  std::vector<Result<int64_t>> out;
  for (auto& task : tasks) out.push_back(co_await std::move(task));
  co_return out;
}

// Many operations writing at once each learn their own outcome, and what
// was committed is in the file when the journal is gone; a failing change
// fails alone.
TEST(GrantJournal, ConcurrentChangesCommitTogetherAndEachLearnsItsOutcome) {
  testing::TempDir dir;
  const std::string path = (dir / "grants.sqlite").string();
  {
    auto opened = grantJournal::Open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    grantJournal& journal = *opened.value();
    const std::vector<Result<int64_t>> added = rpc::SyncWait(addMany(journal, 200));
    std::set<int64_t> ids;
    for (const auto& r : added) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ids.insert(r.value());
    }
    EXPECT_EQ(ids.size(), 200u);

    EXPECT_TRUE(journal.commitNow([](journalFile& file) { return file.set(999, entryState::sent, "", 1); }));
    EXPECT_FALSE(journal.commitNow([](journalFile& file) { return file.set(1, entryState::sent, "", 1, true); }));
    // Posted changes are committed before the journal closes.
    journal.post([](journalFile& file) { return file.set(2, entryState::delivered, "", 2); }, "delivery");
  }
  auto file = journalFile::Open(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value()->entry(1)->state, "sent");
  EXPECT_EQ(file.value()->entry(2)->state, "delivered");
  EXPECT_EQ(file.value()->unfinished().value().size(), 199u);
}

}  // namespace
}  // namespace hp::highly_profitable::journal
