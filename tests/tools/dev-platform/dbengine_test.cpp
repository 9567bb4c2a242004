// The simulated database gateway: the two stage-record procedures as the
// service calls them, values bound and never spliced into SQL, and refusals
// of everything else.
#include "dbengine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "database/statement.hpp"
#include "fixtures/temp_dir.hpp"
#include "store.hpp"

namespace hp::devplatform {
namespace {

using database::AdInteger;
using database::AdParamInput;
using database::AdTinyInt;
using database::AdVarChar;

// The batches of the stage record store, built the way the service builds them.
std::string readBatch(int64_t userId) {
  // The user id ends up as a literal inside the batch text. The gateway has to parse it back out
  // before it can bind it.
  database::Statement s = database::NewStatement();
  s.SetOpenRecordSet(true);
  s.SetProcName("WS_HighlyProfitable_GetUserStageInfo");
  s.AddParamter("@UserID", AdParamInput, AdInteger, 4, userId);
  return s.GenSql();
}

// The integers are passed unchecked, so a test can store a negative user id such as -7. They still
// have to fit the declared types, or the batch reader refuses the text.
std::string saveBatch(int64_t userId, int64_t schedule, int64_t status, std::string crdate) {
  database::Statement s = database::NewStatement();
  s.SetOpenRecordSet(true);
  s.SetProcName("WS_HighlyProfitable_SaveStageRecord");
  s.AddParamter("@UserID", AdParamInput, AdInteger, 4, userId);
  s.AddParamter("@Schedule", AdParamInput, AdInteger, 4, schedule);
  s.AddParamter("@Status", AdParamInput, AdTinyInt, 1, status);
  // Twenty is also the longest text the gateway takes for this parameter. A timestamp such as
  // "2024-05-06 07:08:09" uses 19.
  s.AddParamter("@Crdate", AdParamInput, AdVarChar, 20, std::move(crdate));
  return s.GenSql();
}

// Each test gets a fresh store on a file of its own. Calls go in through `store_`, the SQL they
// cause is collected in `traced_`, and stored() checks the outcome in the file.
class DbEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PlatformStore::Open(path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = opened.value();
    // Tracing starts after Open, so statements run while opening don't disturb the exact counts
    // the tests expect. The text is copied because the view may not outlive the callback.
    store_->Trace([this](std::string_view sql) { traced_.emplace_back(sql); });
  }

  std::string path() const { return dir_ / "platform.sqlite"; }

  // For calls that should succeed. The answer is JSON text, "[]" when there are no rows to give,
  // so tests compare it as a whole string. Expected refusals call store_->Execute directly.
  std::string execute(const std::string& batch) {
    Result<std::string> answer = store_->Execute(batch);
    EXPECT_TRUE(answer.ok()) << answer.error().message() << "\n" << batch;
    return answer.value();
  }

  // Read straight from the file, beside the gateway.
  Rows stored() {
    // A second connection sees only committed data, so a save left in an open transaction would
    // not show up here.
    auto db = Database::Open(path());
    EXPECT_TRUE(db.ok());
    auto rows = db.value()->Query("SELECT UserID, Schedule, Status, Crdate FROM stage_record ORDER BY UserID");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.value();
  }

  // Members are destroyed in reverse order, so `store_` lets go of the database before its
  // directory goes.
  testing::TempDir dir_;
  std::shared_ptr<PlatformStore> store_;
  std::vector<std::string> traced_;
};

TEST_F(DbEngineTest, ReadsAndStoresStageRecords) {
  EXPECT_EQ(execute(readBatch(1001)), "[]");
  EXPECT_EQ(execute(saveBatch(1001, 1, 0, "2024-05-06 07:08:09")), "[]");
  EXPECT_EQ(execute(readBatch(1001)), R"([{"Schedule":1,"Status":0}])");
  EXPECT_EQ(execute(saveBatch(1001, 2, 1, "2024-05-06 07:09:00")), "[]");
  EXPECT_EQ(execute(readBatch(1001)), R"([{"Schedule":2,"Status":1}])") << "the save replaces the row";
  EXPECT_EQ(execute(saveBatch(-7, 4, 3, "2024-05-06 07:10:00")), "[]");
  EXPECT_EQ(execute(readBatch(-7)), R"([{"Schedule":4,"Status":3}])");
  EXPECT_EQ(execute(readBatch(1002)), "[]");

  // Three saves leave two rows, since the second save for 1001 replaced the first. Rows are sorted
  // by user id, which puts -7 at index 0 and 1001 at index 1. Crdate is checked here because the
  // read procedure doesn't return it.
  const Rows rows = stored();
  ASSERT_EQ(rows.values.size(), 2u);
  EXPECT_EQ(rows.values[1], (std::vector<SqlValue>{int64_t{1001}, int64_t{2}, int64_t{1}, "2024-05-06 07:09:00"}));
}

TEST_F(DbEngineTest, TextValuesWithQuotesRoundTripWithoutChangingTheStatement) {
  const std::string values[] = {
      "it's", "';DROP TABLE x;--", "''''", "a\"b\\c;", "", "\xE4\xB8\xAD'\xE6\x96\x87", "?1 ?2 :a @UserID",
  };
  // Ids count up from 1 so that every value has its own row, and sorting by id returns the rows in
  // the order of `values`.
  int64_t user = 1;
  for (const std::string& value : values) {
    traced_.clear();
    EXPECT_EQ(execute(saveBatch(user, 1, 0, value)), "[]") << value;
    ASSERT_EQ(traced_.size(), 1u) << value;
    // Searching for an empty string would match at position 0 of any text, so the empty value is
    // looked for as the literal '' instead.
    EXPECT_EQ(traced_[0].find(value.empty() ? "''" : value), std::string::npos)
        << "the value reached SQLite as SQL: " << traced_[0];
    ++user;
  }
  const Rows rows = stored();
  ASSERT_EQ(rows.values.size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(rows.values[i][3], SqlValue(values[i]));
}

// Four calls with differing values must trace four statements, and the set folds them into two
// texts. A value written into the SQL would make a third.
TEST_F(DbEngineTest, RunsEachProcedureAsOneFixedStatement) {
  execute(saveBatch(1, 1, 0, "a"));
  execute(saveBatch(2, 3, 2, "b"));
  execute(readBatch(1));
  execute(readBatch(2));
  const std::set<std::string> distinct(traced_.begin(), traced_.end());
  EXPECT_EQ(traced_.size(), 4u);
  EXPECT_EQ(distinct.size(), 2u) << "one statement text per procedure, whatever the values";
}

TEST_F(DbEngineTest, RefusesWhatIsNotAStageRecordCall) {
  // Builds calls the service doesn't make, through the same builder, so that they are well-formed
  // batches unless the parameters themselves break a rule.
  auto withParams = [](const char* proc, std::vector<database::Parameter> params, bool returnValue = false) {
    database::Statement s = database::NewStatement();
    s.SetProcName(proc);
    s.NeedReturnValue = returnValue;
    for (auto& p : params) s.AddParamter(p.Name, p.IO, p.Type, p.DataLen, p.Data);
    return s.GenSql();
  };
  const database::Parameter user{AdParamInput, "@UserID", AdInteger, int64_t{1001}, 4};
  const char* read = "WS_HighlyProfitable_GetUserStageInfo";
  const char* save = "WS_HighlyProfitable_SaveStageRecord";
  // The second half is a fragment of the expected message. Some rows are valid batches that only
  // the procedure's own checks can stop: 1 << 40 fits BIGINT but not the integer the procedure
  // takes, and 21 nines fit the declared 30 but not the limit of 20.
  const std::pair<std::string, std::string> cases[] = {
      {"select * from stage_record", "not a procedure batch"},
      {"delete from stage_record", "not a procedure batch"},
      {readBatch(1001) + "; delete from stage_record", "not a procedure batch"},
      {"exec WS_Other", "unknown procedure WS_Other"},
      {withParams("ws_highlyprofitable_getuserstageinfo", {user}), "unknown procedure"},
      {std::string("exec ") + read, "takes 1 parameters, not 0"},
      {withParams(read, {user, user}), "declared twice"},
      {withParams(read, {{database::AdParamOutput, "@UserID", AdInteger, int64_t{1}, 4}}), "not an output parameter"},
      {withParams(read, {user}, true), "does not give a return value"},
      {withParams(read, {{AdParamInput, "@UserID", AdVarChar, std::string("1001"), 10}}), "takes an integer"},
      {withParams(read, {{AdParamInput, "@UserID", database::AdBigint, int64_t{1} << 40, 8}}), "out of range"},
      {withParams(save, {user, {AdParamInput, "@Schedule", AdInteger, int64_t{1}, 4},
                         {AdParamInput, "@Status", AdTinyInt, int64_t{1}, 1},
                         {AdParamInput, "@Crdate", AdInteger, int64_t{20240506}, 4}}),
       "takes a text"},
      {withParams(save, {user, {AdParamInput, "@Schedule", AdInteger, int64_t{1}, 4},
                         {AdParamInput, "@Status", AdTinyInt, int64_t{1}, 1},
                         {AdParamInput, "@Crdate", AdVarChar, std::string(21, '9'), 30}}),
       "longer than 20"},
  };
  for (const auto& [batch, reason] : cases) {
    // Cleared per case, so that the check for an empty trace speaks for this batch alone.
    traced_.clear();
    Result<std::string> answer = store_->Execute(batch);
    ASSERT_FALSE(answer.ok()) << batch;
    EXPECT_NE(answer.error().message().find(reason), std::string::npos) << batch << "\n" << answer.error().message();
    EXPECT_TRUE(traced_.empty()) << batch << " reached SQLite";
  }
  EXPECT_TRUE(stored().values.empty());
}

}  // namespace
}  // namespace hp::devplatform
