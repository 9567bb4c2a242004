#pragma once
// The log files under "/logs/": a read-only view of one directory tree that
// no request path or symbolic link can leave.
#include <filesystem>
#include <string>
#include <string_view>

#include "servers/monitor/reply.hpp"

namespace hp::monitor::detail {

// The directory served for the log directory `logPath`: the part before its
// last "/" (the working directory when there is none), made absolute.
std::filesystem::path ServedRoot(const std::string& logPath);

// Answers the already URL-decoded `path` below `root`. `prefix` is the URL
// path that maps to `root` ("/logs/"), for redirects.
Reply ServeStatic(const std::filesystem::path& root, std::string_view prefix, std::string_view path);

}  // namespace hp::monitor::detail
