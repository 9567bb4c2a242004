/*
 * Checks the SQL batch that a Statement generates from a procedure name and typed parameters. The
 * first tests and a table compare whole batches character by character, blanks included, so a
 * change of spacing fails them too. The last tests cover refusal: the result is then an empty
 * string, and the reason is an error line read back from captured standard output.
 */
#include "database/statement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/capture_stdout.hpp"
#include "log/logger.hpp"

namespace hp::database {
namespace {

// Parameters appear in the order they were added, both in the declare/set pairs and after exec.
// The length shows up for VARCHAR, where 20 gives VARCHAR(20), but not for INT or TINYINT. Text is
// quoted, numbers are not.
TEST(GenSql, SaveStageRecordCall) {
  Statement s = NewStatement();
  s.SetProcName("WS_HighlyProfitable_SaveStageRecord");
  s.AddParamter("@UserID", AdParamInput, AdInteger, 4, int64_t{1001});
  s.AddParamter("@Schedule", AdParamInput, AdInteger, 4, int64_t{2});
  s.AddParamter("@Status", AdParamInput, AdTinyInt, 1, int64_t{1});
  s.AddParamter("@Crdate", AdParamInput, AdVarChar, 20, "2024-05-06 07:08:09");
  EXPECT_EQ(s.GenSql(),
            "declare @UserID INT; set @UserID=1001; declare @Schedule INT; set @Schedule=2; declare @Status TINYINT; "
            "set @Status=1; declare @Crdate VARCHAR(20); set @Crdate='2024-05-06 07:08:09'; "
            "exec WS_HighlyProfitable_SaveStageRecord @UserID,@Schedule,@Status,@Crdate");
}

// An output parameter is marked OUTPUT in the exec and read back by a closing select, while the
// input @A is left out of that select. The return value comes first there, before the outputs.
TEST(GenSql, ReturnValueAndOutputParameter) {
  Statement s = NewStatement();
  s.SetProcName("P");
  s.NeedReturnValue = true;
  s.AddParamter("@A", AdParamInput, AdInteger, 4, 7);
  s.AddParamter("@B", AdParamOutput, AdVarChar, 10, "x");
  EXPECT_EQ(s.GenSql(),
            "declare  @RETURN_VALUE int; declare @A INT; set @A=7; declare @B VARCHAR(10); set @B='x'; "
            "exec @RETURN_VALUE = P @A,@B OUTPUT ;select  @RETURN_VALUE,@B");
  // The same statement is generated again with the flag off: the parameters are still there, and
  // nothing of the return value is left in the text.
  s.NeedReturnValue = false;
  EXPECT_EQ(s.GenSql(), "declare @A INT; set @A=7; declare @B VARCHAR(10); set @B='x'; exec P @A,@B OUTPUT ;select @B");
}

struct Case {
  const char* what;
  bool needReturnValue;
  // Initializers give direction, name, type, value, length; AddParamter takes name, direction,
  // type, length, value.
  std::vector<Parameter> params;
  const char* sql;
};

// A wanted return value changes nothing when there are no parameters: the batch is still "exec P".
// Quotes inside text are doubled, so "it's" becomes 'it''s', and hexadecimal text gets its 0x from
// GenSql. Doubles take their shortest form, 1.5e6 as 1.5e+06, and a number given for a VARCHAR is
// quoted, -42 as '-42'. The unknown direction 9 gets no OUTPUT mark.
TEST(GenSql, Table) {
  const Case cases[] = {
      {"no parameters", false, {}, "exec P"},
      {"no parameters, return value wanted", true, {}, "exec P"},
      {"one input INT", false, {{AdParamInput, "@A", AdInteger, int64_t{7}, 4}}, "declare @A INT; set @A=7; exec P @A"},
      {"negative value", false, {{AdParamInput, "@A", AdBigint, int64_t{-5}, 8}}, "declare @A BIGINT; set @A=-5; exec P @A"},
      {"quote doubled", false, {{AdParamInput, "@S", AdVarChar, std::string("it's"), 10}},
       "declare @S VARCHAR(10); set @S='it''s'; exec P @S"},
      {"quotes cannot end the literal", false, {{AdParamInput, "@S", AdChar, std::string("'; drop table t; --"), 30}},
       "declare @S CHAR(30); set @S='''; drop table t; --'; exec P @S"},
      {"national text", false, {{AdParamInput, "@N", AdNVarChar, std::string("\xE4\xB8\xAD'"), 8}},
       "declare @N NVARCHAR(8); set @N=N'\xE4\xB8\xAD'''; exec P @N"},
      {"binary", false, {{AdParamInput, "@B", AdBinary, std::string("0aFF"), 2}},
       "declare @B VARBINARY(2); set @B =0x0aFF; exec P @B"},
      {"small types", false,
       {{AdParamInput, "@T", AdTinyInt, int64_t{1}, 1}, {AdParamInput, "@S", AdSmallInt, int64_t{300}, 2}},
       "declare @T TINYINT; set @T=1; declare @S SMALLINT; set @S=300; exec P @T,@S"},
      {"decimal", false, {{AdParamInput, "@F", AdFloat, 12.5, 8}}, "declare @F DECIMAL(18, 4); set @F=12.5; exec P @F"},
      {"decimal, large", false, {{AdParamInput, "@F", AdFloat, 1.5e6, 8}},
       "declare @F DECIMAL(18, 4); set @F=1.5e+06; exec P @F"},
      {"decimal, small", false, {{AdParamInput, "@F", AdFloat, 0.00001, 8}},
       "declare @F DECIMAL(18, 4); set @F=1e-05; exec P @F"},
      {"decimal from an integer", false, {{AdParamInput, "@F", AdFloat, int64_t{3}, 8}},
       "declare @F DECIMAL(18, 4); set @F=3; exec P @F"},
      {"number in a text type", false,
       {{AdParamInput, "@S", AdVarChar, int64_t{-42}, 5}, {AdParamInput, "@T", AdVarChar, 0.25, 5}},
       "declare @S VARCHAR(5); set @S='-42'; declare @T VARCHAR(5); set @T='0.25'; exec P @S,@T"},
      {"outputs only", false,
       {{AdParamOutput, "@A", AdInteger, int64_t{0}, 4}, {AdParamInputOutput, "@B", AdInteger, int64_t{0}, 4}},
       "declare @A INT; set @A=0; declare @B INT; set @B=0; exec P @A OUTPUT,@B OUTPUT ;select @A,@B"},
      {"return value without outputs", true, {{AdParamInput, "@A", AdInteger, int64_t{1}, 4}},
       "declare  @RETURN_VALUE int; declare @A INT; set @A=1; exec @RETURN_VALUE = P @A ;select  @RETURN_VALUE"},
      {"unknown direction is input", false, {{9, "@A", AdInteger, int64_t{1}, 4}}, "declare @A INT; set @A=1; exec P @A"},
  };
  for (const Case& c : cases) {
    Statement s = NewStatement();
    s.SetProcName("P");
    s.NeedReturnValue = c.needReturnValue;
    for (const Parameter& p : c.params) s.AddParamter(p.Name, p.IO, p.Type, p.DataLen, p.Data);
    // EXPECT lets the loop go on after a mismatch, and the label tells which row failed.
    EXPECT_EQ(s.GenSql(), c.sql) << c.what;
  }
}

// The checks before the setters fix the state NewStatement hands out: no parameters, both flags
// off and an empty name, which the next test relies on.
TEST(GenSql, KeepsOtherFields) {
  Statement s = NewStatement();
  EXPECT_TRUE(s.Params.empty());
  EXPECT_FALSE(s.NeedReturnValue);
  EXPECT_FALSE(s.IsOpenRecordSet);
  EXPECT_EQ(s.ProcName, "");
  s.SetOpenRecordSet(true);
  s.SetProcName("P");
  EXPECT_TRUE(s.IsOpenRecordSet);
  EXPECT_EQ(s.GenSql(), "exec P");  // the batch does not depend on it
}

TEST(GenSql, NoProcedureNameLogsAnError) {
  Statement s = NewStatement();
  s.AddParamter("@A", AdParamInput, AdInteger, 4, 1);
  // The capture must start before GenSql runs, or the error line would be missed.
  testing::CaptureStdout out;
  EXPECT_EQ(s.GenSql(), "");
  const std::string log = out.Text();
  EXPECT_NE(log.find("[E]"), std::string::npos) << log;
  EXPECT_NE(log.find("Statement.GenSql faile no procname"), std::string::npos) << log;
}

// Two kinds of refusal are covered: a type number that is not known, and a value that cannot be
// written in its type. "0x12" fails because 'x' is not a hexadecimal digit; the prefix is not part
// of the value. Infinity is refused even for VARCHAR, where the table above accepts the finite
// 0.25.
TEST(GenSql, RefusesValuesThatDoNotSuitTheirType) {
  const std::pair<const char*, Parameter> cases[] = {
      {"unknown type", {AdParamInput, "@A", 9, int64_t{1}, 4}},
      {"negative type", {AdParamInput, "@A", -1, int64_t{1}, 4}},
      {"text for INT", {AdParamInput, "@A", AdInteger, std::string("1; drop table t"), 4}},
      {"text for DECIMAL", {AdParamInput, "@A", AdFloat, std::string("1.5"), 4}},
      {"non-hexadecimal VARBINARY", {AdParamInput, "@A", AdBinary, std::string("0x12"), 4}},
      {"number for VARBINARY", {AdParamInput, "@A", AdBinary, int64_t{12}, 4}},
      {"NaN", {AdParamInput, "@A", AdFloat, std::nan(""), 4}},
      {"infinity in text", {AdParamInput, "@A", AdVarChar, HUGE_VAL, 4}},
  };
  for (const auto& [what, p] : cases) {
    // A fresh logger each time: cases that fail alike log the same line.
    log::Export(log::New("debug", "debug", ""));
    Statement s = NewStatement();
    s.SetProcName("P");
    // A valid parameter goes in first, so the empty result shows that one bad value discards the
    // whole batch.
    s.AddParamter("@ok", AdParamInput, AdInteger, 4, 1);
    s.AddParamter(p.Name, p.IO, p.Type, p.DataLen, p.Data);
    testing::CaptureStdout out;
    EXPECT_EQ(s.GenSql(), "") << what;
    const std::string log = out.Text();
    EXPECT_NE(log.find("[E]"), std::string::npos) << what;
    // The line must name @A, the refused parameter, and not @ok.
    EXPECT_NE(log.find("Statement.GenSql proc[P] param[@A]"), std::string::npos) << what << ": " << log;
  }
}

}  // namespace
}  // namespace hp::database
