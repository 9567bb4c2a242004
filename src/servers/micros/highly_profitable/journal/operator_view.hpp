#pragma once
// What an operator sees of the grant journal and how an entry in doubt is
// settled: shared by the monitor's /debug/grants and hpctl grants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/micros/highly_profitable/journal/journal_file.hpp"
#include "utils/error.hpp"

namespace hp::highly_profitable::journal {

// Every entry not delivered or cancelled (oldest first, at most `limit`),
// with its history, and the counts by state, as JSON.
Result<std::string> describeUnfinished(journalFile& file, size_t limit);

// Settles in-doubt entry `id` as an operator found it: "delivered" (the
// peer carried it out), "resend" (it did not: the service sends it again
// within a second) or "cancel" (nothing is owed: the user's stored record
// does not show the stage). Refused for an entry that is not in doubt.
Error settle(journalFile& file, int64_t id, std::string_view how);

}  // namespace hp::highly_profitable::journal
