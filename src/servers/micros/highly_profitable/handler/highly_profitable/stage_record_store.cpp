#include "servers/micros/highly_profitable/handler/highly_profitable/stage_record_store.hpp"

#include "database/statement.hpp"
#include "log/logger.hpp"
#include "servers/common/time.hpp"
#include "servers/micros/dbengine/proto/dbengine.hpp"
#include "utils/json.hpp"

namespace hp::highly_profitable {

namespace {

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
  co_return rows.empty() ? proto::UserStageInfo{} : rows[0];
}

rpc::Task<Error> transHighlyProfitableSaveStageRecord(int64_t userId, int64_t schedule, int64_t status) {
  auto write = dbengine::proto::Execute(saveStageRecordSql(userId, schedule, status, common::GetNowTimeStr()));
  Result<std::string> answer = co_await std::move(write);
  co_return answer.error();
}

}  // namespace hp::highly_profitable
