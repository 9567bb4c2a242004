#pragma once
// The monitor endpoint: plain HTTP on the monitor port through which
// operators fetch the log files, the process's figures and its health.
#include <functional>
#include <string>

namespace hp::monitor {

// Starts the endpoint on `port` (all local addresses) in the background and
// returns at once. "/logs/" serves the directory that holds `logPath` (for
// log/highly_profitable, the directory log under the working directory); an
// empty `logPath` serves no files. If the port cannot be opened the endpoint
// is simply absent: nothing is reported and the caller is not affected.
void Run(int port, const std::string& logPath);

// What "/healthz" answers from now on: 200 "ok" while healthy (the default),
// 503 once the process has stopped being healthy, for example while it shuts
// down.
void SetHealthy(bool healthy);

// Serves `render()`'s text as JSON at `path` (GET and HEAD) from now on: for
// pages of other modules, like "/debug/grants". `render` runs on the
// monitor's thread and may block it briefly.
void AddJSONPage(std::string path, std::function<std::string()> render);

}  // namespace hp::monitor
