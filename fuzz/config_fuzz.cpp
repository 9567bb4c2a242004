// The service configuration file (serviceconf/highly_profitable.json).
//
// Properties: an accepted file holds only values the process can use (no
// negative message length, a peer call timeout from 0 to 86400 seconds), and
// the configuration written back as JSON is accepted as the same one.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "records.hpp"
#include "servers/micros/highly_profitable/config/config.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hp;
  Result<config::Config> parsed = config::Parse({reinterpret_cast<const char*>(data), size});
  if (!parsed.ok()) return 0;
  const config::Config& c = parsed.value();
  FUZZ_CHECK(c.MaxMessageLength >= 0);
  FUZZ_CHECK(c.PeerCallTimeout >= 0 && c.PeerCallTimeout <= 86400);
  std::string written;
  FUZZ_CHECK(!utils::WriteJSON(c, written));
  Result<config::Config> back = config::Parse(written);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(fuzz::Same(c, back.value(), fuzz::Equality::Json));
  return 0;
}
