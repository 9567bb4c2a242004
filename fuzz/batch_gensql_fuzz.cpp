// The statement builder against the development platform's batch reader. The
// input describes a statement: its name, flags and parameters, with texts
// full of quotes, N'' prefixes, batch syntax, control bytes and invalid UTF-8,
// and integers and doubles from the edges of their ranges.
//
// Properties: the builder refuses exactly the statements it cannot write
// (unknown type, a value that does not suit its type); for well-formed names
// the reader accepts the batch exactly when every value fits its declared
// type, and then reads back every parameter as it went in: a text value never
// escapes its literal. With arbitrary names only the absence of faults is
// checked, since the builder writes names unchecked.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "database/statement.hpp"
#include "fuzz_support.hpp"
#include "utils/number.hpp"

namespace {

using namespace hp;
using database::Statement;
using database::Value;
using devplatform::Batch;
using devplatform::BatchParam;
using devplatform::BatchValue;
using devplatform::SqlType;

// Counts the name without a parameter's leading @, so a parameter name may be 129 bytes long with
// it. The generator goes up to twice this length to cross the limit.
constexpr size_t kMaxName = 128;

// Values on both sides of the 8, 16, 32 and 64 bit ranges, and of the decimal bound in
// expectedParam: 99999999999999 fits below 1e14, 100000000000000 does not. The sums beside the 32
// bit limits are done in int64_t so that they do not overflow.
constexpr int64_t kIntegers[] = {0,
                                 1,
                                 -1,
                                 127,
                                 128,
                                 255,
                                 256,
                                 -128,
                                 -129,
                                 32767,
                                 32768,
                                 -32768,
                                 -32769,
                                 std::numeric_limits<int32_t>::max(),
                                 int64_t{std::numeric_limits<int32_t>::max()} + 1,
                                 std::numeric_limits<int32_t>::min(),
                                 int64_t{std::numeric_limits<int32_t>::min()} - 1,
                                 99999999999999,
                                 100000000000000,
                                 -99999999999999,
                                 -100000000000000,
                                 std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min()};

// The infinities and NaN must make the builder refuse the statement. 99999999999999.99 stays just
// below the decimal bound even after rounding to a double, while 1e14 meets it and no longer fits.
constexpr double kDoubles[] = {0.0,
                               -0.0,
                               0.5,
                               0.1,
                               1.0 / 3,
                               1e-4,
                               1e-5,
                               123456.789,
                               1e6,
                               1.5e6,
                               -2.5e-7,
                               99999999999999.99,
                               1e14,
                               -1e14,
                               9007199254740993.0,
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};

// Pieces that a text value is made of, chosen to break a literal if anything can.
using namespace std::string_view_literals;
// The sv suffix keeps each literal's length, so the "\0" piece is one real zero byte and not an
// empty string. The high bytes include a lone continuation byte, a cut-off sequence, an overlong
// form and a surrogate beside valid characters.
constexpr std::string_view kPieces[] = {
    "'"sv,    "''"sv,          "N'"sv,       "N''"sv,      "';"sv,       "'; exec X --"sv, " OUTPUT"sv,
    "; declare "sv, "@RETURN_VALUE"sv, ";select "sv, "0x"sv,   "\\"sv,     "\""sv,           "\0"sv,
    "\n"sv,   "\r\n"sv,        "\t"sv,       "\x1b"sv,     "\x7f"sv,     "\x80"sv,           "\xc3"sv,
    "\xc0\xaf"sv, "\xed\xa0\x80"sv, "\xff"sv,   "\xc3\xa9"sv, "\xe4\xb8\xad"sv, "\xf0\x9f\x98\x80"sv, " "sv,
};

// maxLength must be at least 1, the lower end of the range drawn from. Once the input is used up
// the provider returns the lowest values, so the result is then simply "a".
std::string identifierChars(FuzzedDataProvider& in, size_t maxLength) {
  static constexpr std::string_view kFirst = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  static constexpr std::string_view kRest = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
  const size_t length = in.ConsumeIntegralInRange<size_t>(1, maxLength);
  std::string name(1, kFirst[in.ConsumeIntegral<uint8_t>() % kFirst.size()]);
  while (name.size() < length) name += kRest[in.ConsumeIntegral<uint8_t>() % kRest.size()];
  return name;
}

// Mostly a well-formed identifier; sometimes one too long, the reserved name
// in another letter case, or arbitrary bytes.
std::string name(FuzzedDataProvider& in, bool variable) {
  const std::string prefix = variable ? "@" : "";
  // Seven of the ten values reach the default, so most inputs get past the name check and exercise
  // the full comparison.
  switch (in.ConsumeIntegralInRange(0, 9)) {
    // The prefix is left out on purpose: a parameter name may then lack its @ or be empty.
    case 0: return in.ConsumeRandomLengthString(40);
    case 1: return prefix + identifierChars(in, 2 * kMaxName);
    // As a parameter this must be refused, because expectedBatch compares names in lower case. As
    // a procedure name it is an ordinary identifier.
    case 2: return variable ? "@return_Value" : "RETURN_VALUE";
    default: return prefix + identifierChars(in, 12);
  }
}

// Table pieces and raw bytes are joined without separators, so a quote or a UTF-8 sequence can
// also form across a seam. Twelve pieces of at most 16 bytes give 192 bytes at most.
std::string text(FuzzedDataProvider& in) {
  std::string out;
  const int pieces = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < pieces; ++i) {
    if (in.ConsumeBool()) {
      out += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
    } else {
      out += in.ConsumeRandomLengthString(16);
    }
  }
  return out;
}

// Odd lengths are wanted too, since hexBytes treats a leading single digit as a byte of its own.
std::string hexDigits(FuzzedDataProvider& in) {
  static constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  std::string out(in.ConsumeIntegralInRange<size_t>(0, 40), '0');
  for (char& c : out) c = kHex[in.ConsumeIntegral<uint8_t>() % kHex.size()];
  return out;
}

// The type steers only the default branch. The other cases ignore it, which yields mismatches such
// as text for an integer type that the builder has to refuse.
Value value(FuzzedDataProvider& in, int64_t type) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return in.PickValueInArray(kIntegers);
    case 1: return in.ConsumeIntegral<int64_t>();
    case 2: return in.PickValueInArray(kDoubles);
    case 3: return in.ConsumeFloatingPoint<double>();
    // Random text is seldom all hex digits, so without this case binary parameters would almost
    // never be writable.
    case 4: return hexDigits(in);
    default:
      if (type >= database::AdTinyInt && type <= database::AdBigint) return in.ConsumeIntegral<int64_t>();
      return text(in);
  }
}

// 4000 and 4001 lie on either side of the limit for AdNVarChar, and 8000 is the limit for the
// other sized types in expectedParam.
int64_t dataLength(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return 0;
    case 1: return in.ConsumeIntegralInRange<int64_t>(-2, 2);
    case 2: return 4000;
    case 3: return 4001;
    case 4: return 8000;
    case 5: return in.ConsumeIntegral<int64_t>();
    default: return in.ConsumeIntegralInRange<int64_t>(1, 200);
  }
}

Statement statement(FuzzedDataProvider& in) {
  Statement st;
  st.SetProcName(in.ConsumeIntegralInRange(0, 15) == 0 ? "" : name(in, false));
  st.NeedReturnValue = in.ConsumeBool();
  st.SetOpenRecordSet(in.ConsumeBool());
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    // Each draw gets its own statement because C++ leaves the order of argument evaluation open.
    // Drawn inside the call below, the same input could build different statements under different
    // compilers.
    const int64_t io = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<int64_t>()
                                                            : in.ConsumeIntegralInRange<int64_t>(0, 2);
    std::string variable = name(in, true);
    const int64_t type = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<int64_t>()
                                                               : in.ConsumeIntegralInRange<int64_t>(0, 8);
    const int64_t length = dataLength(in);
    st.AddParamter(std::move(variable), io, type, length, value(in, type));
  }
  return st;
}

// ---- What the builder and the reader should make of a statement.

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The empty check comes first so that s[0] can be read. "_a1" passes, "1a" fails, and so does a
// name of 129 letters.
bool isIdentifier(std::string_view s) {
  if (s.empty() || s.size() > kMaxName || !(isAsciiLetter(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(isAsciiLetter(c) || isDigit(c) || c == '_')) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char, which bytes from 0x80 up can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool namesWellFormed(const Statement& st) {
  if (!isIdentifier(st.ProcName)) return false;
  for (const auto& p : st.Params) {
    // The @ test has to come before substr(1), which throws on an empty name. The reserved return
    // value name passes here and is left to expectedBatch.
    if (!p.Name.starts_with('@') || !isIdentifier(std::string_view(p.Name).substr(1))) return false;
  }
  return true;
}

// An empty text passes and stands for zero bytes.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether the builder can write the value for the type at all.
bool writable(const database::Parameter& p) {
  if (p.Type < database::AdTinyInt || p.Type > database::AdNVarChar) return false;
  // Non-finite doubles are refused for every type, the text types included.
  if (const auto* d = std::get_if<double>(&p.Data); d && !std::isfinite(*d)) return false;
  const bool isText = std::holds_alternative<std::string>(p.Data);
  if (p.Type == database::AdBinary) return isText && isHex(std::get<std::string>(p.Data));
  const bool numeric = p.Type <= database::AdBigint || p.Type == database::AdFloat;
  // The reverse mismatch is allowed: a number given for a text type is written as its digits.
  return !(numeric && isText);
}

// The text a number is written as.
std::string numberText(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  // Throws if the value holds a text, so callers must have ruled that out, through writable or by
  // testing for a string first.
  return utils::FormatFloat(std::get<double>(v));
}

// Valid only for digits that isHex accepts. For 'B' it gives 'b' - 'a' + 10 = 11.
int hexValue(char c) { return isDigit(c) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10; }

std::string hexBytes(std::string_view digits) {
  std::string bytes;
  // With an odd count the first digit stands alone, as if a zero preceded it: "abc" becomes the
  // bytes 0x0a and 0xbc. The digits left are then even in number, so i + 1 stays in range below.
  if (digits.size() % 2) bytes += static_cast<char>(hexValue(digits[0]));
  for (size_t i = digits.size() % 2; i < digits.size(); i += 2) {
    bytes += static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1]));
  }
  return bytes;
}

// Counts the bytes that are not continuation bytes. A four-byte emoji is 1, a stray 0x80 is 0 and
// a stray 0xff is 1, so invalid text has a defined size too.
size_t characters(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The parameter as the reader should give it back; nothing when its value
// does not fit its declared type.
std::optional<BatchParam> expectedParam(const database::Parameter& p) {
  // Relies on writable having accepted the parameter: the std::get calls below would throw on a
  // value of the wrong kind.
  BatchParam out;
  out.name = p.Name;
  out.type = static_cast<SqlType>(p.Type);
  out.output = p.IO == database::AdParamOutput || p.IO == database::AdParamInputOutput;
  const bool sized = p.Type == database::AdChar || p.Type == database::AdVarChar || p.Type == database::AdBinary ||
                     p.Type == database::AdNVarChar;
  if (sized) {
    const int64_t max = p.Type == database::AdNVarChar ? 4000 : 8000;
    // The length must be valid even if the value is short. The lower bound also keeps the later
    // casts to size_t from turning a negative length into a huge one.
    if (p.DataLen < 1 || p.DataLen > max) return std::nullopt;
    out.length = p.DataLen;
  }
  switch (out.type) {
    case SqlType::TinyInt:
    case SqlType::SmallInt:
    case SqlType::Int:
    case SqlType::BigInt: {
      // A double is written in its shortest form, which may be a plain integer.
      const std::string literal = numberText(p.Data);
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
      // The whole literal must be an integer within 64 bits. For 0.5 parsing stops at the point,
      // so end falls short and the value does not fit.
      if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
      const auto [lo, hi] = out.type == SqlType::TinyInt    ? std::pair<int64_t, int64_t>{0, 255}
                            : out.type == SqlType::SmallInt ? std::pair<int64_t, int64_t>{-32768, 32767}
                            : out.type == SqlType::Int      ? std::pair<int64_t, int64_t>{INT32_MIN, INT32_MAX}
                                                            : std::pair<int64_t, int64_t>{INT64_MIN, INT64_MAX};
      if (v < lo || v > hi) return std::nullopt;
      out.value = v;
      break;
    }
    case SqlType::Decimal: {
      const double v = std::holds_alternative<int64_t>(p.Data) ? static_cast<double>(std::get<int64_t>(p.Data))
                                                              : std::get<double>(p.Data);
      // The bound is exclusive on both sides, so -1e14 is refused as well.
      if (!(std::fabs(v) < 1e14)) return std::nullopt;
      out.value = v;
      break;
    }
    case SqlType::VarBinary: {
      std::string bytes = hexBytes(std::get<std::string>(p.Data));
      if (bytes.size() > static_cast<size_t>(out.length)) return std::nullopt;
      out.value = std::move(bytes);
      break;
    }
    default: {
      std::string t = std::holds_alternative<std::string>(p.Data) ? std::get<std::string>(p.Data) : numberText(p.Data);
      // AdNVarChar lengths count characters, the others bytes: "\xc3\xa9" needs length 1 there but
      // 2 as AdVarChar. A number counts by its written text, so -129 needs 4.
      const size_t size = out.type == SqlType::NVarChar ? characters(t) : t.size();
      if (size > static_cast<size_t>(out.length)) return std::nullopt;
      out.value = std::move(t);
    }
  }
  return out;
}

std::optional<Batch> expectedBatch(const Statement& st) {
  Batch batch;
  batch.procName = st.ProcName;
  // Without parameters the return value flag is expected to stay at its default, even if the
  // statement asks for one.
  if (st.Params.empty()) return batch;
  batch.returnValue = st.NeedReturnValue;
  for (const auto& p : st.Params) {
    const std::string key = lower(p.Name);
    if (key == "@return_value") return std::nullopt;
    for (const BatchParam& earlier : batch.params) {
      // Names clash regardless of letter case, so "@a" after "@A" makes the whole batch
      // unacceptable.
      if (lower(earlier.name) == key) return std::nullopt;
    }
    std::optional<BatchParam> param = expectedParam(p);
    // One value that does not fit rejects the whole batch, not just its parameter.
    if (!param) return std::nullopt;
    batch.params.push_back(std::move(*param));
  }
  return batch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Statement st = statement(in);
  const std::string sql = st.GenSql();

  bool buildable = !st.ProcName.empty();
  for (const auto& p : st.Params) buildable = buildable && writable(p);
  // Checked in both directions: a statement that cannot be written gives empty text, and one that
  // can must not.
  FUZZ_CHECK(sql.empty() == !buildable);
  if (sql.empty()) return 0;

  // Runs before the name check so that batches with arbitrary names still exercise the reader,
  // though their result is not judged.
  Result<Batch> parsed = devplatform::ParseBatch(sql);
  if (!namesWellFormed(st)) return 0;
  // Only reached when every parameter was writable, which expectedParam depends on.
  const std::optional<Batch> expected = expectedBatch(st);
  FUZZ_CHECK(parsed.ok() == expected.has_value());
  if (expected) FUZZ_CHECK(parsed.value() == *expected);
  return 0;
}
