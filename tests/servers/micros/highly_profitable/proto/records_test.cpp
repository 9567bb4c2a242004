/*
 * Checks that the activity records keep their shape when read from and written to JSON, printed
 * through Sprintf and encoded as MessagePack. The JSON tests of the activity record start from
 * kConfig, whose two entries cover filled lists as well as null, empty and differently cased
 * variants, and mostly compare whole output strings, so key order and omitted keys count too. The
 * last test takes the record encoder as its reference: EncodeFast must either give the same bytes
 * or return false.
 */
#include "servers/micros/highly_profitable/proto/records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/codec.hpp"
#include "rpc/msgpack.hpp"
#include "utils/json.hpp"
#include "utils/printf.hpp"

namespace hp::highly_profitable::proto {
namespace {

// A failed write is reported with EXPECT because gtest's fatal ASSERT macros cannot be used in a
// function that returns a value.
template <class T>
std::string toJSON(const T& value) {
  std::string out;
  Error err = utils::WriteJSON(value, out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// The usual shape of an activity configuration: no price, status or totals.
constexpr const char* kConfig = R"([
  {"ProductId": "gift.stage1", "Tasks": [11, 12], "PaidRewards": [{"ItemId": 1001, "Count": 5}],
   "SuccessRewards": [{"ItemId": 1002, "Count": 1, "Day": 7}]},
  {"productid": "gift.stage2", "tasks": [], "paidrewards": null, "SUCCESSREWARDS": [], "Unknown": {"x": [1]}}
])";

TEST(HighlyProfitable, ReadsTheActivityConfiguration) {
  List<HighlyProfitable> stages;
  ASSERT_FALSE(utils::ReadJSON(kConfig, stages));
  ASSERT_EQ(stages.size(), 2u);

  EXPECT_EQ(stages[0].ProductId, "gift.stage1");
  EXPECT_EQ(stages[0].Price, 0);
  EXPECT_EQ(stages[0].Status, ClaimStatus_NotActive);
  EXPECT_EQ(stages[0].Tasks, (List<int64_t>{11, 12}));
  EXPECT_EQ(stages[0].PaidRewards, (List<ItemPack>{ItemPack{1001, 5, 0}}));
  EXPECT_EQ(stages[0].SuccessRewards, (List<ItemPack>{ItemPack{1002, 1, 7}}));
  EXPECT_TRUE(stages[0].TotalRewards.IsNil());

  // Keys in another letter case fill the same fields.
  EXPECT_EQ(stages[1].ProductId, "gift.stage2");
  // empty() holds for [] and for null alike; IsNil tells them apart, and the writer relies on that
  // difference to print [] or null again.
  EXPECT_TRUE(stages[1].Tasks.empty());
  EXPECT_FALSE(stages[1].Tasks.IsNil());
  EXPECT_TRUE(stages[1].PaidRewards.IsNil());
}

TEST(HighlyProfitable, JSONFollowsTheOmissionRules) {
  List<HighlyProfitable> stages;
  ASSERT_FALSE(utils::ReadJSON(kConfig, stages));
  // Status and Price 0 and no totals: left out; lists read as [] stay [].
  EXPECT_EQ(toJSON(stages[1]), R"({"ProductId":"gift.stage2","Tasks":[],"PaidRewards":null,"SuccessRewards":[]})");

  HighlyProfitable stage = stages[0];
  stage.Price = 6;
  stage.Status = ClaimStatus_Complete;
  stage.TotalRewards = {ItemPack{1001, 5, 0}, ItemPack{1002, 1, 0}};
  EXPECT_EQ(toJSON(stage),
            R"({"ProductId":"gift.stage1","Price":6,"Status":2,"Tasks":[11,12],"PaidRewards":[{"ItemId":1001,"Count":5}],)"
            R"("SuccessRewards":[{"ItemId":1002,"Count":1,"Day":7}],"TotalRewards":[{"ItemId":1001,"Count":5},{"ItemId":1002,"Count":1}]})");

  stage.TotalRewards = List<ItemPack>::MakeEmpty();  // merged from nothing: no key
  // The comma in the pattern below pins the end of the number, so 0.99 must not come out with
  // further digits.
  stage.Price = 0.99;
  EXPECT_EQ(toJSON(stage).find("TotalRewards"), std::string::npos);
  EXPECT_NE(toJSON(stage).find(R"("Price":0.99,)"), std::string::npos);

  // Nil lists are printed as null under three of the keys, but a nil TotalRewards is left out just
  // like an empty one.
  EXPECT_EQ(toJSON(HighlyProfitable{}), R"({"ProductId":"","Tasks":null,"PaidRewards":null,"SuccessRewards":null})");
}

TEST(UserStageTask, UserViewSharesTheStages) {
  auto first = std::make_shared<HighlyProfitable>();
  first->ProductId = "a<b";
  first->Status = ClaimStatus_Active;
  auto second = std::make_shared<HighlyProfitable>();
  second->ProductId = "c";
  UserStageTask view{1, {first, second}};

  EXPECT_EQ(toJSON(view),
            R"({"Schedule":1,"Tasks":[{"ProductId":"a\u003cb","Status":1,"Tasks":null,"PaidRewards":null,"SuccessRewards":null},)"
            R"({"ProductId":"c","Tasks":null,"PaidRewards":null,"SuccessRewards":null}]})");
  second->Status = ClaimStatus_End;  // seen through the view at once
  EXPECT_NE(toJSON(view).find(R"("ProductId":"c","Status":3)"), std::string::npos);

  UserStageTask back;
  ASSERT_FALSE(utils::ReadJSON(toJSON(view), back));
  EXPECT_EQ(back.Schedule, 1);
  ASSERT_EQ(back.Tasks.size(), 2u);
  // Reading builds records of its own, so the records pointed to are compared; the pointers
  // themselves would differ.
  EXPECT_EQ(*back.Tasks[0], *first);
  EXPECT_EQ(*back.Tasks[1], *second);
}

TEST(UserStageInfo, StoredProgressIsAnArrayOfRows) {
  List<UserStageInfo> rows;
  ASSERT_FALSE(utils::ReadJSON(R"([{"schedule":2,"status":1},{"Schedule":9}])", rows));
  EXPECT_EQ(rows, (List<UserStageInfo>{UserStageInfo{2, 1}, UserStageInfo{9, 0}}));
}

TEST(Response, PrintsItsFields) {
  Response r;
  r.Success = true;
  r.Items = {ItemPack{1001, 5, 0}};
  r.List.Schedule = 2;
  // The two spaces after true enclose the empty Data string, and the untouched task list prints as
  // [].
  EXPECT_EQ(utils::Sprintf("%v", r), "{true  [{1001 5 0}] {2 []}}");
  EXPECT_EQ(utils::Sprintf("%+v", r),
            "{Success:true Data: Items:[{ItemId:1001 Count:5 Day:0}] List:{Schedule:2 Tasks:[]}}");
}

// The fast writer of Success-and-Data replies writes what the record encoder
// writes, at every string-length boundary of MessagePack, and declines every
// other reply and code.
TEST(Response, FastReplyEqualsTheRecordEncoder) {
  for (bool success : {false, true}) {
    // MessagePack string headers grow after 31, 255 and 65535 bytes, so each pair from 31 on
    // straddles one change of header, such as 31 and 32.
    for (size_t length : {0, 1, 31, 32, 255, 256, 65535, 65536}) {
      Response reply;
      reply.Success = success;
      reply.Data = std::string(length, 'd');
      // The old content shows that EncodeFast replaces its output: had it appended, fast would
      // begin with stale and differ from record.
      std::string record, fast = "stale";
      ASSERT_FALSE(rpc::EncodeMsgPack(reply, record));
      ASSERT_TRUE(EncodeFast(rpc::MsgPack, reply, fast)) << length;
      EXPECT_EQ(fast, record) << "Success " << success << ", Data of " << length;
    }
  }
  // Each of these replies changes one field outside Success and Data. The two lists hold no
  // elements yet are not the default ones, and that alone must make EncodeFast decline.
  Response withItems;
  withItems.Items = List<ItemPack>::MakeEmpty();
  Response withSchedule;
  withSchedule.List.Schedule = 1;
  Response withTasks;
  withTasks.List.Tasks = List<std::shared_ptr<HighlyProfitable>>::MakeEmpty();
  std::string out;
  for (const Response& other : {withItems, withSchedule, withTasks}) EXPECT_FALSE(EncodeFast(rpc::MsgPack, other, out));
  EXPECT_FALSE(EncodeFast(rpc::JSON, Response{}, out));
}

}  // namespace
}  // namespace hp::highly_profitable::proto
