#pragma once
// The simulated database gateway: runs a statement-builder batch that calls
// one of the stage-record procedures, on the stage_record table.
//
//   WS_HighlyProfitable_GetUserStageInfo @UserID INT
//     -> the user's row as a JSON array of row objects ([] without one)
//   WS_HighlyProfitable_SaveStageRecord @UserID INT, @Schedule INT, @Status TINYINT, @Crdate VARCHAR(20)
//     -> stores (replaces) the user's row; answers []
//
// The batch is parsed (batch.hpp) and its values bound to fixed SQL; its text
// never reaches SQLite. Any other batch is refused with an error.
#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "utils/error.hpp"

namespace hp::devplatform {

using database::Database;
using database::Rows;
using database::SqlValue;

// Creates the stage_record table when missing.
Error CreateStageRecordTable(Database& db);

Result<std::string> RunBatch(Database& db, std::string_view batch);

// True when `batch` is a procedure call that changes the stored records.
bool IsWriteBatch(std::string_view batch);

}  // namespace hp::devplatform
