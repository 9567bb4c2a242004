// JSON bodies and records. The first input byte picks the record
// (fuzz/records.hpp) and, with its top bit, whether '<', '>' and '&' are
// escaped on writing; the rest is the JSON text.
//
// Property: a text that reads writes JSON that reads to an equal record and
// writes the same text again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "records.hpp"
#include "utils/json.hpp"

namespace {

using namespace hp;

struct Input {
  std::string_view text;
  utils::JSONEscape escape;
};

template <class T>
struct RoundTrip {
  static void Run(Input in) {
    T record{};
    if (utils::ReadJSON(in.text, record)) return;
    std::string written;
    FUZZ_CHECK(!utils::WriteJSON(record, written, in.escape));
    T back{};
    FUZZ_CHECK(!utils::ReadJSON(written, back));
    FUZZ_CHECK(fuzz::Same(record, back, fuzz::Equality::Json));
    std::string again;
    FUZZ_CHECK(!utils::WriteJSON(back, again, in.escape));
    FUZZ_CHECK(again == written);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Input in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                 data[0] & 0x80 ? utils::JSONEscape::None : utils::JSONEscape::HTML};
  fuzz::ForRecordPicked<RoundTrip>(data[0] & 0x7F, in);
  return 0;
}
