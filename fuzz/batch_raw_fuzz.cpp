// Arbitrary bytes fed to the development platform's batch reader.
//
// Properties: no input faults the reader; a batch it accepts, rebuilt by the
// statement builder from what was read, reads back the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "batch.hpp"
#include "database/statement.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace hp;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

database::Statement rebuild(const devplatform::Batch& batch) {
  database::Statement st = database::NewStatement();
  st.SetProcName(batch.procName);
  st.NeedReturnValue = batch.returnValue;
  for (const devplatform::BatchParam& p : batch.params) {
    database::Value value = std::visit([](const auto& v) { return database::Value(v); }, p.value);
    if (p.type == devplatform::SqlType::VarBinary) value = hex(std::get<std::string>(p.value));
    st.AddParamter(p.name, p.output ? database::AdParamOutput : database::AdParamInput, static_cast<int64_t>(p.type),
                   p.length, std::move(value));
  }
  return st;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<devplatform::Batch> parsed = devplatform::ParseBatch({reinterpret_cast<const char*>(data), size});
  if (!parsed.ok()) return 0;
  const std::string sql = rebuild(parsed.value()).GenSql();
  FUZZ_CHECK(!sql.empty());
  Result<devplatform::Batch> again = devplatform::ParseBatch(sql);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value() == parsed.value());
  return 0;
}
