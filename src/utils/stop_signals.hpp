#pragma once
// SIGINT and SIGTERM taken by one thread of the program's own instead of a
// handler: the thread may then do anything (log, take locks, stop a server).
#include <functional>

namespace hp::utils {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts from here on. Call it first in main, before any thread exists.
void BlockStopSignals();

// Starts the thread that waits for the first SIGINT or SIGTERM and then runs
// onStop with its number. Needs BlockStopSignals first.
void OnStopSignal(std::function<void(int signal)> onStop);

}  // namespace hp::utils
