/*
 * Builds the SQL for two stored procedures, runs it through the database gateway and settles
 * writes whose fate is unclear. storeStageRecord is the top layer: it sends through
 * transHighlyProfitableSaveStageRecord, and only an effect marked in doubt leads on to a wait and
 * to reads through transHighlyProfitableGetUserStageInfo. A read yields JSON rows, while a write
 * yields an effect that tells a plain failure from an unanswered call. Between calls the code
 * keeps no state but one counter.
 */
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"

#include <chrono>

#include "database/statement.hpp"
#include "log/logger.hpp"
#include "servers/common/time.hpp"
#include "servers/micros/dbengine/proto/dbengine.hpp"
#include "utils/json.hpp"
#include "utils/metrics.hpp"

namespace hp::highly_profitable {

namespace {

metrics::CounterMetric& writesInDoubt() {
  static auto& counter = metrics::Counter("hp_highly_profitable_writes_in_doubt_total",
                                          "Record writes whose connection ended unanswered, resolved by reading back.");
  return counter;
}

std::string getUserStageInfoSql(int64_t userId) {
  database::Statement st = database::NewStatement();
  st.SetOpenRecordSet(true);
  st.SetProcName("WS_HighlyProfitable_GetUserStageInfo");
  st.AddParamter("@UserID", database::AdParamInput, database::AdInteger, 4, userId);
  return st.GenSql();
}

std::string saveStageRecordSql(int64_t userId, int64_t schedule, int64_t status, std::string crdate) {
  database::Statement st = database::NewStatement();
  st.SetOpenRecordSet(true);
  st.SetProcName("WS_HighlyProfitable_SaveStageRecord");
  st.AddParamter("@UserID", database::AdParamInput, database::AdInteger, 4, userId);
  st.AddParamter("@Schedule", database::AdParamInput, database::AdInteger, 4, schedule);
  st.AddParamter("@Status", database::AdParamInput, database::AdTinyInt, 1, status);
  st.AddParamter("@Crdate", database::AdParamInput, database::AdVarChar, 20, std::move(crdate));
  return st.GenSql();
}

}  // namespace

rpc::Task<Result<proto::UserStageInfo>> transHighlyProfitableGetUserStageInfo(int64_t userId) {
  // Made outside the co_await expression because the SQL string is a temporary, which g++ 12
  // miscompiles there.
  auto read = dbengine::proto::Execute(getUserStageInfoSql(userId));
  Result<std::string> answer = co_await std::move(read);
  if (!answer.ok()) {
    log::Error("transHighlyProfitableGetUserStageInfo UserID=%d read failed: %v", userId, answer.error());
    co_return answer.error();
  }
  List<proto::UserStageInfo> rows;
  if (Error err = utils::ReadJSON(answer.value(), rows)) {
    log::Error("transHighlyProfitableGetUserStageInfo json unmarshal UserID=%d err %v", userId, err);
    co_return err;
  }
  // Only the first row counts. No rows is an answer, not a failure: loadData then starts the user
  // at schedule 1.
  co_return rows.empty() ? proto::UserStageInfo{} : rows[0];
}

rpc::Task<rpc::Effect> transHighlyProfitableSaveStageRecord(int64_t userId, int64_t schedule, int64_t status) {
  auto write = dbengine::proto::Write(saveStageRecordSql(userId, schedule, status, common::GetNowTimeStr()));
  co_return co_await std::move(write);
}

rpc::Task<storeOutcome> storeStageRecord(int64_t userId, proto::UserStageInfo record, const backgroundWork& bg) {
  if (!bg.serving()) co_return storeOutcome{Error("not sent: this instance no longer holds its users"), std::nullopt};
  auto write = transHighlyProfitableSaveStageRecord(userId, record.Schedule, record.Status);
  rpc::Effect effect = co_await std::move(write);
  // An effect tests true when it carries an error, so this is the plain success.
  if (!effect) co_return storeOutcome{};
  if (!effect.inDoubt) co_return storeOutcome{std::move(effect.error), std::nullopt};
  log::Error("highly_profitable.storeStageRecord userId[%d] schedule[%d] status[%d] in doubt, reading it back in %dms: "
             "%v",
             userId, record.Schedule, record.Status, bg.settle().count(), effect.error);
  writesInDoubt().Inc();
  // A read made sooner could miss a write that still lands afterwards, and report it as not
  // stored.
  co_await bg.sleep(bg.settle());
  std::chrono::milliseconds delay = backgroundWork::kFirstRetry;
  for (;;) {
    auto read = transHighlyProfitableGetUserStageInfo(userId);
    Result<proto::UserStageInfo> stored = co_await std::move(read);
    if (stored.ok()) {
      // With {3, 1} sent, reading {3, 1} means stored; reading {2, 3} gives an error with found =
      // {2, 3}, which storeRecord compares with the record it expects and writes over if they
      // differ.
      const bool landed = stored.value() == record;
      log::Release("highly_profitable.storeStageRecord userId[%d] schedule[%d] status[%d] in doubt: %s (stored "
                   "schedule[%d] status[%d])",
                   userId, record.Schedule, record.Status, landed ? "stored" : "not stored", stored.value().Schedule,
                   stored.value().Status);
      if (landed) co_return storeOutcome{};
      co_return storeOutcome{Error("in doubt, and not stored"), stored.value()};
    }
    // A failed read settles nothing, so the loop ends only with a successful one; the caller keeps
    // the user's turn meanwhile.
    co_await bg.sleep(delay);
    delay = backgroundWork::nextRetry(delay);
  }
}

void registerStageRecordMetrics() { writesInDoubt(); }

}  // namespace hp::highly_profitable
