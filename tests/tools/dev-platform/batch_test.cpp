// The batch reader against what the statement builder writes: every builder
// batch reads back to its parts, and nothing else is accepted.
#include "batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "database/statement.hpp"

namespace hp::devplatform {
namespace {

using database::AdParamInput;
using database::AdParamInputOutput;
using database::AdParamOutput;

// The two sides differ wherever the batch text can't carry what the builder was given. AdFloat
// comes back as Decimal, AdBinary as VarBinary, and the integer -42 passed as AdVarChar comes back
// as the text "-42". A row therefore states both halves instead of deriving one from the other.
struct Param {
  database::Parameter built;  // what the builder is given
  BatchParam read;            // what the reader must give back
};

// One row of the round-trip table. `what` goes into the failure messages, and the order of
// `params` matters because the expected batch lists its parameters in the same order.
struct RoundTrip {
  const char* what;
  bool needReturnValue;
  std::vector<Param> params;
};

// Makes both halves from one row. `readLength` is separate from `dataLen` because the reader
// reports 0 for types declared without a length: an AdInteger given 4 reads back as Int with 0,
// while an AdVarChar given 20 keeps 20.
Param param(int64_t io, const char* name, int64_t type, int64_t dataLen, database::Value value, SqlType readType,
            int64_t readLength, BatchValue readValue) {
  // The reader has a single output flag, so an input-output parameter is expected back as a plain
  // output. Its starting value is still expected in the batch.
  const bool output = io == AdParamOutput || io == AdParamInputOutput;
  // The aggregate takes the value before the length, the reverse of this function's arguments and
  // of AddParamter. Swapping them could still compile for integer values.
  return {{io, name, type, std::move(value), dataLen}, {name, readType, readLength, std::move(readValue), output}};
}

TEST(ParseBatch, ReadsBackWhatTheBuilderWrites) {
  // The lowest 64-bit value has no literal of its own: the minus sign would be applied to
  // 9223372036854775808, which does not fit int64_t.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const RoundTrip cases[] = {
      {"no parameters", false, {}},
      {"the stage record write",
       false,
       {param(AdParamInput, "@UserID", database::AdInteger, 4, int64_t{1001}, SqlType::Int, 0, int64_t{1001}),
        param(AdParamInput, "@Schedule", database::AdInteger, 4, int64_t{2}, SqlType::Int, 0, int64_t{2}),
        param(AdParamInput, "@Status", database::AdTinyInt, 1, int64_t{1}, SqlType::TinyInt, 0, int64_t{1}),
        param(AdParamInput, "@Crdate", database::AdVarChar, 20, "2024-05-06 07:08:09", SqlType::VarChar, 20,
              "2024-05-06 07:08:09")}},
      {"negative numbers at the ends of their ranges",
       false,
       {param(AdParamInput, "@A", database::AdInteger, 4, int64_t{-2147483648}, SqlType::Int, 0, int64_t{-2147483648}),
        param(AdParamInput, "@B", database::AdSmallInt, 2, int64_t{-32768}, SqlType::SmallInt, 0, int64_t{-32768}),
        param(AdParamInput, "@C", database::AdBigint, 8, kMin, SqlType::BigInt, 0, kMin),
        param(AdParamInput, "@D", database::AdTinyInt, 1, int64_t{255}, SqlType::TinyInt, 0, int64_t{255})}},
      {"quotes doubled in text literals",
       false,
       {param(AdParamInput, "@S", database::AdVarChar, 30, "it's", SqlType::VarChar, 30, "it's"),
        param(AdParamInput, "@T", database::AdChar, 30, "'; drop table t; --", SqlType::Char, 30,
              "'; drop table t; --"),
        param(AdParamInput, "@U", database::AdVarChar, 30, "''", SqlType::VarChar, 30, "''"),
        param(AdParamInput, "@E", database::AdVarChar, 1, "", SqlType::VarChar, 1, "")}},
      {"national text: characters, not bytes, against the length",
       false,
       {param(AdParamInput, "@N", database::AdNVarChar, 2, "\xE4\xB8\xAD'", SqlType::NVarChar, 2, "\xE4\xB8\xAD'"),
        param(AdParamInput, "@M", database::AdNVarChar, 8, "N'x'", SqlType::NVarChar, 8, "N'x'")}},
      {"a number in a text literal", false,
       {param(AdParamInput, "@S", database::AdVarChar, 10, int64_t{-42}, SqlType::VarChar, 10, "-42")}},
      {"decimals in the builder's float forms",
       false,
       {param(AdParamInput, "@F", database::AdFloat, 0, 1.5e6, SqlType::Decimal, 0, 1.5e6),
        param(AdParamInput, "@G", database::AdFloat, 0, -0.25, SqlType::Decimal, 0, -0.25),
        param(AdParamInput, "@H", database::AdFloat, 0, 1e-05, SqlType::Decimal, 0, 1e-05),
        param(AdParamInput, "@I", database::AdFloat, 0, int64_t{7}, SqlType::Decimal, 0, 7.0)}},
      {"binary, an odd digit count read as if padded",
       false,
       {param(AdParamInput, "@B", database::AdBinary, 2, "0aFF", SqlType::VarBinary, 2, std::string("\x0a\xff")),
        param(AdParamInput, "@C", database::AdBinary, 1, "1", SqlType::VarBinary, 1, std::string("\x01")),
        param(AdParamInput, "@D", database::AdBinary, 1, "", SqlType::VarBinary, 1, std::string())}},
      {"output parameters only",
       false,
       {param(AdParamInput, "@A", database::AdInteger, 4, int64_t{7}, SqlType::Int, 0, int64_t{7}),
        param(AdParamOutput, "@B", database::AdVarChar, 10, "x", SqlType::VarChar, 10, "x"),
        param(AdParamInputOutput, "@C", database::AdBigint, 8, int64_t{0}, SqlType::BigInt, 0, int64_t{0})}},
      {"return value without outputs", true,
       {param(AdParamInput, "@A", database::AdInteger, 4, int64_t{7}, SqlType::Int, 0, int64_t{7})}},
      {"return value and an output",
       true,
       {param(AdParamInput, "@A", database::AdInteger, 4, int64_t{7}, SqlType::Int, 0, int64_t{7}),
        param(AdParamOutput, "@B", database::AdVarChar, 10, "x", SqlType::VarChar, 10, "x")}},
  };
  // Builds the statement and the expected batch side by side from the same row, then sends the
  // generated text through the reader and compares the two batches.
  for (const RoundTrip& c : cases) {
    database::Statement s = database::NewStatement();
    s.SetProcName("WS_Some_Proc");
    s.NeedReturnValue = c.needReturnValue;
    // A return value is expected only if the case has parameters too. A row with needReturnValue
    // set and an empty list would expect false here.
    Batch want{"WS_Some_Proc", {}, c.needReturnValue && !c.params.empty()};
    for (const Param& p : c.params) {
      s.AddParamter(p.built.Name, p.built.IO, p.built.Type, p.built.DataLen, p.built.Data);
      want.params.push_back(p.read);
    }
    const std::string sql = s.GenSql();
    // The reader refuses empty text, so without this stop a builder that produced nothing would
    // show up as a reader failure.
    ASSERT_FALSE(sql.empty()) << c.what;
    Result<Batch> got = ParseBatch(sql);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message() << "\n" << sql;
    EXPECT_EQ(got.value(), want) << c.what << "\n" << sql;
  }
}

// Most rows bend an accepted batch in one place, so a refusal can be traced to that one deviation.
// Several sit just past a limit the round trip accepts: TINYINT takes 255 above and refuses 256
// here. DECIMAL(18, 4) leaves 14 digits before the point, and 1e+14 needs 15.
TEST(ParseBatch, RefusesEverythingTheBuilderDoesNotWrite) {
  const char* builderForm = "declare @A INT; set @A=1; declare @S VARCHAR(5); set @S='x'; exec P @A,@S";
  // The control: a reader that refused everything would pass the whole table below, so a
  // well-formed batch has to be accepted first.
  ASSERT_TRUE(ParseBatch(builderForm).ok());
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""},
      {"plain SQL", "select * from stage_record"},
      {"a second statement after exec", "exec P; drop table stage_record"},
      {"trailing blank", "exec P "},
      {"verb in another case", "EXEC P"},
      {"procedure name with a separator", "exec P;x"},
      {"dotted procedure name", "exec dbo.P"},
      {"comment", "exec P --"},
      {"statement after the argument list", "declare @A INT; set @A=1; exec P @A; drop table t"},
      {"expression instead of a literal", "declare @A INT; set @A=1 or 1=1; exec P @A"},
      {"variable instead of a literal", "declare @A INT; set @A=@B; exec P @A"},
      {"unterminated text literal", "declare @S VARCHAR(10); set @S='abc; exec P @S"},
      {"a lone quote ends the literal", "declare @S VARCHAR(10); set @S='a'b'; exec P @S"},
      {"text for a number", "declare @A INT; set @A='1'; exec P @A"},
      {"fraction for an integer type", "declare @A INT; set @A=1.5; exec P @A"},
      {"exponent for an integer type", "declare @A BIGINT; set @A=1e+06; exec P @A"},
      {"leading zeros", "declare @A INT; set @A=007; exec P @A"},
      {"plus sign", "declare @A INT; set @A=+7; exec P @A"},
      {"TINYINT above 255", "declare @A TINYINT; set @A=256; exec P @A"},
      {"TINYINT below 0", "declare @A TINYINT; set @A=-1; exec P @A"},
      {"SMALLINT overflow", "declare @A SMALLINT; set @A=32768; exec P @A"},
      {"INT overflow", "declare @A INT; set @A=2147483648; exec P @A"},
      {"BIGINT overflow", "declare @A BIGINT; set @A=9223372036854775808; exec P @A"},
      {"DECIMAL(18, 4) overflow", "declare @F DECIMAL(18, 4); set @F=1e+14; exec P @F"},
      {"exponent with one digit", "declare @F DECIMAL(18, 4); set @F=1e+6; exec P @F"},
      {"text longer than declared", "declare @S VARCHAR(3); set @S='abcd'; exec P @S"},
      {"national text longer than declared", "declare @N NVARCHAR(1); set @N=N'\xE4\xB8\xAD\xE4\xB8\xAD'; exec P @N"},
      {"binary longer than declared", "declare @B VARBINARY(1); set @B =0x0102; exec P @B"},
      {"national literal for VARCHAR", "declare @S VARCHAR(5); set @S=N'x'; exec P @S"},
      {"plain literal for NVARCHAR", "declare @N NVARCHAR(5); set @N='x'; exec P @N"},
      {"length 0", "declare @S VARCHAR(0); set @S=''; exec P @S"},
      {"length above 8000", "declare @S VARCHAR(8001); set @S=''; exec P @S"},
      {"national length above 4000", "declare @N NVARCHAR(4001); set @N=N''; exec P @N"},
      {"VARCHAR(max)", "declare @S VARCHAR(max); set @S=''; exec P @S"},
      {"unknown type", "declare @A TEXT; set @A='x'; exec P @A"},
      {"type that starts like a known one", "declare @A INTEGER; set @A=1; exec P @A"},
      {"DECIMAL with another precision", "declare @F DECIMAL(10, 2); set @F=1; exec P @F"},
      {"set of another variable", "declare @A INT; set @B=1; exec P @A"},
      {"variable declared twice", "declare @A INT; set @A=1; declare @a INT; set @a=2; exec P @A,@a"},
      {"@RETURN_VALUE as a parameter", "declare @RETURN_VALUE INT; set @RETURN_VALUE=1; exec P @RETURN_VALUE"},
      {"bad character in a variable", "declare @A-B INT; set @A-B=1; exec P @A-B"},
      {"argument never declared", "declare @A INT; set @A=1; exec P @B"},
      {"arguments out of order", "declare @A INT; set @A=1; declare @S VARCHAR(5); set @S='x'; exec P @S,@A"},
      {"argument missing", "declare @A INT; set @A=1; declare @S VARCHAR(5); set @S='x'; exec P @A"},
      {"argument repeated", "declare @A INT; set @A=1; exec P @A,@A"},
      {"blank after a comma", "declare @A INT; set @A=1; declare @S VARCHAR(5); set @S='x'; exec P @A, @S"},
      {"double blank before exec", "declare @A INT; set @A=1;  exec P @A"},
      {"output without its select", "declare @A INT; set @A=1; exec P @A OUTPUT"},
      {"select of another variable", "declare @A INT; set @A=1; exec P @A OUTPUT ;select @B"},
      {"select without an output", "declare @A INT; set @A=1; exec P @A ;select @A"},
      {"select of more", "declare @A INT; set @A=1; exec P @A OUTPUT ;select @A,@A"},
      {"return value never captured", "declare  @RETURN_VALUE int; declare @A INT; set @A=1; exec P @A"},
      {"return value without its select",
       "declare  @RETURN_VALUE int; declare @A INT; set @A=1; exec @RETURN_VALUE = P @A"},
  };
  // Just the refusal is checked here, not its reason; the wording and offsets are covered by
  // NamesWhereTheBatchWentWrong. EXPECT lets the remaining rows run after a failure.
  for (const auto& [what, text] : cases) {
    Result<Batch> got = ParseBatch(text);
    EXPECT_FALSE(got.ok()) << what << ": " << text;
  }
}

// Random edits of builder batches: whatever is still accepted must be exactly
// the batch the builder writes for the parts that were read.
TEST(ParseBatch, AcceptsOnlyWhatTheBuilderWouldWrite) {
  // The seeds start the edits from different shapes: several inputs, a return value with an
  // output, a literal full of separators, and a call without parameters. In the third, the two
  // quotes after the opening one stand for a single quote, so the semicolons and dashes that
  // follow are still inside the literal.
  const std::string seeds[] = {
      "declare @UserID INT; set @UserID=1001; declare @Schedule INT; set @Schedule=2; declare @Status TINYINT; "
      "set @Status=1; declare @Crdate VARCHAR(20); set @Crdate='2024-05-06 07:08:09'; "
      "exec WS_HighlyProfitable_SaveStageRecord @UserID,@Schedule,@Status,@Crdate",
      "declare  @RETURN_VALUE int; declare @A INT; set @A=-7; declare @B NVARCHAR(10); set @B=N'x''y'; "
      "exec @RETURN_VALUE = P @A,@B OUTPUT ;select  @RETURN_VALUE,@B",
      "declare @S CHAR(30); set @S='''; drop table t; --'; exec P @S",
      "exec P",
  };
  // Edits draw on characters that mean something in a batch (quotes, separators, signs, digits,
  // keyword letters), which gives them a better chance of landing near the edge of what is
  // accepted than arbitrary bytes would.
  const char pieces[] = "'@;, =N0x9-e+()INTexecdeclareset";
  // A fixed seed makes a failure repeatable. The standard fixes the output of mt19937 but not that
  // of the distributions, which is why the picks below use a plain remainder.
  std::mt19937 random(20240506);
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text = seeds[random() % std::size(seeds)];
    // Makes one to three edits. The emptiness check must come before the position is drawn, since
    // a remainder by zero is undefined: "exec P" has 6 characters, and two erasures of 3 can use
    // it up.
    for (int edits = 1 + random() % 3; edits > 0 && !text.empty(); --edits) {
      const size_t at = random() % text.size();
      // sizeof counts the terminating null, so one is subtracted to keep it out of the picks.
      const char piece = pieces[random() % (sizeof pieces - 1)];
      switch (random() % 3) {
        case 0: text[at] = piece; break;
        // An erasure near the end takes what is left, because string::erase clips the count to the
        // size.
        case 1: text.erase(at, 1 + random() % 3); break;
        default: text.insert(at, 1, piece); break;
      }
    }
    Result<Batch> got = ParseBatch(text);
    // A refusal proves nothing either way here; the claim under test concerns the texts that are
    // accepted.
    if (!got.ok()) continue;
    ++accepted;
    database::Statement s = database::NewStatement();
    s.SetProcName(got.value().procName);
    s.NeedReturnValue = got.value().returnValue;
    for (const BatchParam& p : got.value().params) {
      database::Value value = std::visit([](const auto& v) { return database::Value(v); }, p.value);
      // The reader's type goes to the builder as a bare number, so SqlType values have to match
      // the builder's type constants. Input-output can't be told from output in the text, and
      // AdParamOutput stands for both.
      s.AddParamter(p.name, p.output ? AdParamOutput : AdParamInput, static_cast<int64_t>(p.type), p.length, value);
    }
    // Comparing the text itself exposes any leniency. If "@UserID=01001" were accepted, the
    // builder would write 1001 for the value read and the strings would differ, whereas an edit to
    // 1901 comes back unchanged and passes.
    ASSERT_EQ(s.GenSql(), text);
  }
  EXPECT_GT(accepted, 0) << "the edits left no batch valid: the check above never ran";
}

// Two kinds of message are pinned down: text that doesn't have the form of a batch, and a
// well-formed literal whose value is refused.
TEST(ParseBatch, NamesWhereTheBatchWentWrong) {
  Result<Batch> got = ParseBatch("exec P; drop table stage_record");
  ASSERT_FALSE(got.ok());
  // Offsets count from 0. "exec P" fills 0 to 5, so the semicolon is at 6.
  EXPECT_EQ(got.error().message(), "not a procedure batch: expected end of batch at offset 6");

  got = ParseBatch("declare @A TINYINT; set @A=300; exec P @A");
  ASSERT_FALSE(got.ok());
  // The offset is that of the literal, not of the declaration that limits it: "declare @A TINYINT;
  // set @A=" is 27 characters long, so 300 starts at 27.
  EXPECT_EQ(got.error().message(), "procedure batch refused at offset 27: 300 is out of range");
}

}  // namespace
}  // namespace hp::devplatform
