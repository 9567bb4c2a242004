// MessagePack bodies. The first input byte picks the record (fuzz/records.hpp);
// the rest is the body.
//
// Property: a body that decodes re-encodes into bytes that decode to an equal
// record and re-encode to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "records.hpp"
#include "rpc/codec.hpp"

namespace {

using namespace hp;

template <class T>
struct RoundTrip {
  static void Run(std::string_view body) {
    T record{};
    if (rpc::Decode(rpc::MsgPack, body, record)) return;
    std::string encoded;
    FUZZ_CHECK(!rpc::Encode(rpc::MsgPack, record, encoded));
    T back{};
    FUZZ_CHECK(!rpc::Decode(rpc::MsgPack, encoded, back));
    FUZZ_CHECK(fuzz::Same(record, back, fuzz::Equality::Strict));
    std::string again;
    FUZZ_CHECK(!rpc::Encode(rpc::MsgPack, back, again));
    FUZZ_CHECK(again == encoded);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::ForRecordPicked<RoundTrip>(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
