/*
 * Turns the text of one procedure batch into a Batch that owns its strings, or into an error with
 * an offset. ParseBatch puts a Reader over the text, and Read walks the grammar once from left to
 * right with a single position. The first error is stored, and from then on take() matches
 * nothing, so the remaining steps fall through until finish() returns that error. Declarations
 * fill the parameters, the argument list then marks the outputs, and the select list is checked
 * against those marks, so these steps depend on their order.
 */
#include "batch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace hp::devplatform {
namespace {

constexpr size_t kMaxNameLength = 128;          // an SQL Server identifier
constexpr int64_t kMaxLength = 8000;            // CHAR, VARCHAR, VARBINARY
constexpr int64_t kMaxNationalLength = 4000;    // NVARCHAR, in characters
constexpr double kDecimalLimit = 1e14;          // DECIMAL(18, 4) holds 14 integer digits
constexpr std::string_view kReturnValue = "@RETURN_VALUE";

struct TypeSpelling {
  std::string_view keyword;
  SqlType type;
  bool sized;
};

// DECIMAL carries its precision inside the keyword, so it counts as not sized: it must be followed
// directly by ";" and leaves the parameter's length at 0.
constexpr TypeSpelling kTypes[] = {
    {"TINYINT", SqlType::TinyInt, false},    {"SMALLINT", SqlType::SmallInt, false},
    {"INT", SqlType::Int, false},            {"BIGINT", SqlType::BigInt, false},
    {"CHAR", SqlType::Char, true},           {"VARCHAR", SqlType::VarChar, true},
    {"VARBINARY", SqlType::VarBinary, true}, {"DECIMAL(18, 4)", SqlType::Decimal, false},
    {"NVARCHAR", SqlType::NVarChar, true},
};

struct IntegerRange {
  int64_t min, max;
};

// BigInt takes the default branch, whose limits exclude nothing; for it the overflow check of
// from_chars does the refusing.
IntegerRange rangeOf(SqlType t) {
  switch (t) {
    case SqlType::TinyInt: return {0, 255};
    case SqlType::SmallInt: return {-32768, 32767};
    case SqlType::Int: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    default: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

// The cast matters because the <cctype> functions are undefined for negative values, which a plain
// char can hold for bytes from 0x80 up.
bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The four-iterator form of std::equal also compares the lengths, so "@A" does not equal "@AB".
bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9
// does not, giving 1.
size_t characterCount(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the batch from left to right; the first mismatch is the refusal.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A failed take() leaves the position alone, so the declare form is tried from offset 0. The
  // short "exec NAME" form carries no parameters.
  Result<Batch> Read() {
    Batch batch;
    if (take("exec ")) {
      batch.procName = identifier();
      if (!error_ && !atEnd()) fail("end of batch");
      return finish(std::move(batch));
    }
    expect("declare ");
    // "declare " has already consumed one space, so with a return value the text has two spaces
    // before @RETURN_VALUE. When this does not match, the first declaration starts right here.
    batch.returnValue = take(" @RETURN_VALUE int; declare ");
    do {
      declaration(batch);
    } while (!error_ && take("; declare "));
    // The loop stops in front of this text because "; declare " is matched whole or not at all;
    // the shared "; " is not consumed. At least one declaration is required.
    expect("; exec ");
    if (batch.returnValue) expect("@RETURN_VALUE = ");
    batch.procName = identifier();
    expect(" ");
    arguments(batch);
    selectList(batch);
    if (!error_ && !atEnd()) fail("end of batch");
    return finish(std::move(batch));
  }

 private:
  Result<Batch> finish(Batch batch) {
    if (error_) return *error_;
    return batch;
  }

  // Only the first error is kept, with pos_ as it stands at the call. Callers that want the offset
  // of a token's start must therefore reset pos_ before they report.
  void fail(std::string_view expected) {
    if (!error_) error_ = Error(fmt::format("not a procedure batch: expected {} at offset {}", expected, pos_));
  }
  void refuse(std::string message) {
    if (!error_) error_ = Error(fmt::format("procedure batch refused at offset {}: {}", pos_, message));
  }

  bool atEnd() const { return pos_ == text_.size(); }
  std::string_view rest() const { return text_.substr(pos_); }

  // Matches the whole literal or moves nothing. Returning false after an error also ends the loops
  // that use it as their condition.
  bool take(std::string_view literal) {
    if (error_ || !rest().starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
  }
  void expect(std::string_view literal) {
    if (!take(literal)) fail(fmt::format("\"{}\"", literal));
  }

  // Accepts letters, digits and underscores only. "exec dbo.Name" reads "dbo" and is then refused
  // at the dot, offset 8, because the batch should have ended there.
  std::string identifier() {
    if (error_) return {};
    const size_t start = pos_;
    if (pos_ < text_.size() && isIdentifierStart(text_[pos_])) {
      while (pos_ < text_.size() && isIdentifierChar(text_[pos_])) ++pos_;
    }
    if (pos_ == start) {
      fail("a name");
      return {};
    }
    if (pos_ - start > kMaxNameLength) {
      pos_ = start;
      refuse("name too long");
      return {};
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string variable() {
    if (error_) return {};
    if (!take("@")) {
      fail("a variable");
      return {};
    }
    // If identifier() fails this returns a bare "@", so callers must look at error_ before using
    // the name.
    return "@" + identifier();
  }

  // The digits of a literal number as the builder writes it: an optional
  // minus, no leading zeros, and for DECIMAL a fraction and an exponent.
  std::string_view numberText(bool allowFraction) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
      return pos_ - from;
    };
    take("-");
    const size_t intStart = pos_;
    const size_t intDigits = digits();
    // "0" and "-0" pass, while "007" and a lone "-" are refused at the start of the number, sign
    // included.
    if (intDigits == 0 || (intDigits > 1 && text_[intStart] == '0')) {
      pos_ = start;
      fail("a number");
      return {};
    }
    if (allowFraction) {
      if (take(".") && digits() == 0) {
        fail("fraction digits");
        return {};
      }
      // The exponent needs a sign and at least two digits: "1e-05" passes, "1e5" and "1e+5" do
      // not.
      if (take("e")) {
        if (!take("+") && !take("-")) {
          fail("an exponent sign");
          return {};
        }
        if (digits() < 2) {
          fail("two exponent digits");
          return {};
        }
      }
    }
    return text_.substr(start, pos_ - start);
  }

  std::optional<BatchValue> integerValue(SqlType type) {
    const size_t start = pos_;
    const std::string_view digits = numberText(false);
    if (error_) return std::nullopt;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    const IntegerRange range = rangeOf(type);
    // An overflow in from_chars leaves v at 0, which lies in every range, so ec has to be checked
    // as well. TINYINT 256 parses without error and is refused by the range instead.
    if (ec != std::errc() || end != digits.data() + digits.size() || v < range.min || v > range.max) {
      pos_ = start;
      refuse(fmt::format("{} is out of range", digits));
      return std::nullopt;
    }
    return v;
  }

  std::optional<BatchValue> decimalValue() {
    const size_t start = pos_;
    const std::string_view digits = numberText(true);
    if (error_) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The limit itself is excluded in both signs: 99999999999999 passes, 1e+14 is refused. Writing
    // the test as a negated "less than" would also refuse a NaN.
    if (ec != std::errc() || end != digits.data() + digits.size() || !(std::fabs(v) < kDecimalLimit)) {
      pos_ = start;
      refuse(fmt::format("{} does not fit DECIMAL(18, 4)", digits));
      return std::nullopt;
    }
    return v;
  }

  // A quoted literal; each doubled quote inside stands for one quote.
  std::optional<std::string> quoted() {
    // For 'a''b' the first pass appends a, sees a second quote and adds one quote; the next pass
    // appends b and finds the closing quote, giving a'b.
    expect("'");
    if (error_) return std::nullopt;
    std::string value;
    for (;;) {
      const size_t quote = text_.find('\'', pos_);
      if (quote == std::string_view::npos) {
        pos_ = text_.size();
        fail("the closing quote");
        return std::nullopt;
      }
      value.append(text_.substr(pos_, quote - pos_));
      pos_ = quote + 1;
      // A quote closes the literal only when no other quote follows it directly.
      if (!take("'")) return value;
      value += '\'';
    }
  }

  std::optional<BatchValue> hexValueBytes() {
    // Stops at the first character that is not a hex digit and leaves it for the caller's next
    // match. No digits at all give an empty value.
    const size_t start = pos_;
    while (pos_ < text_.size() && hexValue(text_[pos_]) >= 0) ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    std::string bytes;
    // An odd count reads as if a leading 0 were written: 0x1 is 0x01.
    if (digits.size() % 2) bytes += static_cast<char>(hexValue(digits[0]));
    // Starts at index 1 for an odd count: 0xABC has already given 0A, and this loop adds BC.
    for (size_t i = digits.size() % 2; i < digits.size(); i += 2) {
      bytes += static_cast<char>(hexValue(digits[i]) * 16 + hexValue(digits[i + 1]));
    }
    return bytes;
  }

  // Reads "(N)". The limit depends on the type: 4001 is accepted for VARCHAR and refused for
  // NVARCHAR. A negative number passes numberText() and is stopped by the lower bound.
  int64_t length(SqlType type) {
    expect("(");
    if (error_) return 0;
    const size_t start = pos_;
    const std::string_view digits = numberText(false);
    if (error_) return 0;
    int64_t n = 0;  // stays 0 when the digits overflow
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    const int64_t max = type == SqlType::NVarChar ? kMaxNationalLength : kMaxLength;
    if (n < 1 || n > max) {
      pos_ = start;
      refuse(fmt::format("length {} is not from 1 to {}", digits, max));
      return 0;
    }
    expect(")");
    return n;
  }

  const TypeSpelling* typeSpelling() {
    if (error_) return nullptr;
    for (const TypeSpelling& t : kTypes) {
      // A sized keyword must be followed by its length, a fixed one by the
      // assignment: so INT never matches the start of another word.
      const std::string_view next = t.sized ? "(" : ";";
      // Only the keyword is consumed. The "(" or ";" behind it stays for length() or for the ";
      // set " match.
      if (rest().starts_with(t.keyword) && rest().substr(t.keyword.size()).starts_with(next)) {
        pos_ += t.keyword.size();
        return &t;
      }
    }
    fail("a type");
    return nullptr;
  }

  // @A TYPE; set @A=VALUE
  void declaration(Batch& batch) {
    if (error_) return;
    const size_t nameAt = pos_;
    BatchParam param;
    param.name = variable();
    if (error_) return;
    if (equalFold(param.name, kReturnValue)) {
      pos_ = nameAt;
      return refuse("@RETURN_VALUE is reserved");
    }
    for (const BatchParam& other : batch.params) {
      if (equalFold(other.name, param.name)) {
        pos_ = nameAt;
        return refuse(param.name + " is declared twice");
      }
    }
    expect(" ");
    const TypeSpelling* type = typeSpelling();
    if (!type) return;
    param.type = type->type;
    if (type->sized) param.length = length(param.type);
    expect("; set ");
    // The name must be repeated in the same letter case, although the duplicate check above
    // ignores case.
    expect(param.name);

    std::optional<BatchValue> value;
    const size_t valueAt = pos_;
    switch (param.type) {
      case SqlType::TinyInt:
      case SqlType::SmallInt:
      case SqlType::Int:
      case SqlType::BigInt:
        expect("=");
        if (!error_) value = integerValue(param.type);
        break;
      case SqlType::Decimal:
        expect("=");
        if (!error_) value = decimalValue();
        break;
      case SqlType::Char:
      case SqlType::VarChar:
        expect("=");
        if (!error_) value = quoted();
        break;
      case SqlType::NVarChar:
        expect("=N");
        if (!error_) value = quoted();
        break;
      case SqlType::VarBinary:
        // VARBINARY has a space before its "=", unlike the other types.
        expect(" =0x");
        if (!error_) value = hexValueBytes();
        break;
    }
    if (error_ || !value) return;
    // Text and bytes both arrive as std::string and are measured here; numbers were checked while
    // being read. "éé" fits NVARCHAR(3) as 2 characters but not VARCHAR(3), where it is 4 bytes.
    if (const auto* text = std::get_if<std::string>(&*value)) {
      const size_t size = param.type == SqlType::NVarChar ? characterCount(*text) : text->size();
      if (size > static_cast<size_t>(param.length)) {
        pos_ = valueAt;
        return refuse(fmt::format("the value of {} is longer than {}", param.name, param.length));
      }
    }
    param.value = std::move(*value);
    batch.params.push_back(std::move(param));
  }

  // Every declared variable, once, in declaration order.
  void arguments(Batch& batch) {
    for (size_t i = 0; i < batch.params.size() && !error_; ++i) {
      if (i > 0) expect(",");
      // If the text has a longer name, such as @AB where @A is due, the prefix matches here and
      // the next expected text then fails on the B.
      expect(batch.params[i].name);
      batch.params[i].output = take(" OUTPUT");
    }
  }

  // " ;select " and the return value and output variables, when there are any.
  void selectList(const Batch& batch) {
    // Builds the one acceptable list from the output marks and matches it whole. With a return
    // value and outputs @A and @C the tail is " ;select  @RETURN_VALUE,@A,@C", with two spaces
    // after select.
    if (error_) return;
    std::string outputs;
    for (const BatchParam& p : batch.params) {
      if (!p.output) continue;
      if (!outputs.empty()) outputs += ',';
      outputs += p.name;
    }
    if (!batch.returnValue && outputs.empty()) return;
    expect(" ;select ");
    if (batch.returnValue) {
      expect(" @RETURN_VALUE");
      if (!outputs.empty()) expect(",");
    }
    if (!outputs.empty()) expect(outputs);
  }

  // A view of the caller's text, which must outlive the Reader.
  std::string_view text_;
  // Never passes text_.size(), so substr() in rest() cannot throw.
  size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace

bool IsIntegerType(SqlType t) {
  return t == SqlType::TinyInt || t == SqlType::SmallInt || t == SqlType::Int || t == SqlType::BigInt;
}

bool IsTextType(SqlType t) { return t == SqlType::Char || t == SqlType::VarChar || t == SqlType::NVarChar; }

Result<Batch> ParseBatch(std::string_view text) { return Reader(text).Read(); }

}  // namespace hp::devplatform
