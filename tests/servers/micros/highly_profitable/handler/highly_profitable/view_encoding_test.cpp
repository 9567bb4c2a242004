// A view's reply written from the stages' encoded bytes is the reply the
// record encoder writes, byte for byte, for every schedule and status.
#include <gtest/gtest.h>

#include <string>

#include "rpc/codec.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable_service.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/stage_set.hpp"
#include "servers/micros/highly_profitable/handler/highly_profitable/user_stage.hpp"

namespace hp::highly_profitable {
namespace {

using proto::HighlyProfitable;

template <class Reply>
std::string encoded(uint8_t code, const Reply& reply) {
  std::string out;
  EXPECT_FALSE(rpc::Encode(code, reply, out));
  return out;
}

TEST(ViewEncoding, FastReplyEqualsTheRecordEncoder) {
  // Texts that JSON escapes differently by mode, a configured status, a stage
  // without tasks or rewards, prices with and without fractions.
  HighlyProfitable first{"p<1>&", 6.99, 0, {11, 12}, {{1, 10, 7}}, {{5, 3, 0}, {2, 1, 0}}, {}};
  HighlyProfitable second{"p2\u2028", 20, proto::ClaimStatus_Complete, {21}, {{1, 20, 0}}, {{6, 1, 0}}, {}};
  HighlyProfitable third{"p3", 0, 0, List<int64_t>::MakeEmpty(), {}, {{3, 1, 0}}, {}};
  const stageConfig config(List<HighlyProfitable>{first, second, third});
  const auto stages = config.share({{{5, 9, 0}, {1, 10, 7}, {2, 1, 0}}, {{7, 1, 0}}, {}});

  const int64_t statuses[] = {proto::ClaimStatus_NotActive, proto::ClaimStatus_Active, proto::ClaimStatus_Complete,
                              proto::ClaimStatus_End, 7, -1};
  int checked = 0;
  for (int64_t schedule = -1; schedule <= 5; ++schedule) {
    for (int64_t status : statuses) {
      const userView view{stages, schedule, status};
      proto::Response record;
      record.List = view.record();
      for (uint8_t code : {rpc::JSON, rpc::JSONNoEscape, rpc::MsgPack}) {
        SCOPED_TRACE(::testing::Message() << "schedule " << schedule << " status " << status << " code " << int(code));
        std::string fast;
        ASSERT_TRUE(view.encodeReply(code, fast));
        EXPECT_EQ(fast, encoded(code, record));
        handler::viewReply reply;
        reply.view = view;
        EXPECT_EQ(encoded(code, reply), fast);  // the service's reply takes the fast path
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 7 * 6 * 3);
}

// Codes without records, a refused user and a reply with more than the view
// set all go to the record encoder.
TEST(ViewEncoding, OtherRepliesUseTheRecordEncoder) {
  const stageConfig config(List<HighlyProfitable>{HighlyProfitable{"p1", 1, 0, {1}, {}, {}, {}}});
  const userView view{config.share({{}}), 1, proto::ClaimStatus_Active};
  std::string out;
  for (uint8_t code : {rpc::SerializeNone, rpc::ProtoBuffer, rpc::Thrift}) EXPECT_FALSE(view.encodeReply(code, out));

  handler::viewReply refused;
  EXPECT_EQ(encoded(rpc::MsgPack, refused), encoded(rpc::MsgPack, proto::Response{}));

  handler::viewReply withData;
  withData.view = view;
  withData.Data = "x";
  proto::Response record;
  record.Data = "x";
  EXPECT_EQ(encoded(rpc::JSON, withData), encoded(rpc::JSON, record));
}

}  // namespace
}  // namespace hp::highly_profitable
