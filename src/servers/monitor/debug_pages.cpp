/*
 * Builds the diagnostic pages from /proc, the allocator's counters and the profile functions.
 * DebugVars() gives the arguments and memory figures as one JSON object, while Pprof() picks a
 * page by name. Most pages are made at once from a fresh reading; the CPU profile and the call
 * trace suspend the coroutine until their time is over. Nothing is cached between requests, so two
 * pages fetched one after the other can disagree.
 */
#include "servers/monitor/debug_pages.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "servers/monitor/profiles.hpp"
#include "servers/monitor/symbols.hpp"

namespace hp::monitor::detail {
namespace {

// Copies until the end of the stream instead of asking for the size, since /proc files report a
// size of 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process's arguments; /proc ends each with a NUL.
std::vector<std::string> cmdline() {
  std::string raw = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    // A last argument without its NUL is still kept. With "svc", NUL, "-v", NUL the cuts fall at 3
    // and 6, giving "svc" and "-v".
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Thread ids in ascending order with their names.
std::vector<std::pair<long, std::string>> threads() {
  std::vector<std::pair<long, std::string>> list;
  std::error_code ec;
  // The error_code forms keep a failed listing from throwing; the loop then ends with the threads
  // found so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A thread can end between the listing and this read, in which case its name is empty.
    std::string name = readFile(it->path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    list.emplace_back(std::stol(it->path().filename().string()), std::move(name));
  }
  std::sort(list.begin(), list.end());
  return list;
}

// The first two numbers of statm count pages, hence the multiplication: 500 resident pages of 4096
// bytes are 2048000 bytes. If the file cannot be read, both figures are 0.
nlohmann::json memstats() {
  unsigned long long size = 0, resident = 0;
  std::istringstream(readFile("/proc/self/statm")) >> size >> resident;
  const unsigned long long page = ::sysconf(_SC_PAGESIZE);
  struct mallinfo2 heap = ::mallinfo2();
  return {
      {"virtual_bytes", size * page},
      {"resident_bytes", resident * page},
      {"heap_arena_bytes", heap.arena},          // obtained from the system with brk
      {"heap_mmap_bytes", heap.hblkhd},          // large blocks mapped on their own
      {"heap_in_use_bytes", heap.uordblks + heap.hblkhd},
      {"heap_free_bytes", heap.fordblks},        // held by the allocator, not in use
      {"threads", threads().size()},
  };
}

// The separator needs its explicit length of 1, as a plain "\0" literal would convert to an empty
// view.
TextResponse cmdlinePage() { return Text(http::status::ok, fmt::format("{}", fmt::join(cmdline(), std::string_view("\0", 1)))); }

TextResponse threadsPage() {
  std::string text;
  for (const auto& [id, name] : threads()) text += fmt::format("{} {}\n", id, name);
  return Text(http::status::ok, std::move(text));
}

struct Page {
  std::string_view name;
  std::string_view about;
};

// Feeds only the index. A name here must equal the one Pprof() tests for, because it becomes a
// link relative to "/debug/pprof/"; a new page needs both.
constexpr Page kPages[] = {
    {"cmdline", "The command line of the process, arguments separated by NUL bytes."},
    {"heap", "The heap profile, when the process runs with tcmalloc's heap profiler (otherwise how to turn it on)."},
    {"profile", "A CPU profile of the whole process for ?seconds=N (default 30, at most 300), for google-pprof."},
    {"symbol", "Function names of code addresses, for google-pprof reading a profile remotely."},
    {"threads", "One line per thread of the process: its id and its name."},
    {"trace", "The RPC calls completed in the next ?seconds=N (default 1): start, method, user, duration, outcome."},
};

TextResponse index() {
  std::string html = "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<ul>\n";
  for (const Page& p : kPages) html += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", p.name, HtmlEscape(p.about));
  html += "</ul>\n</body>\n</html>\n";
  return Text(http::status::ok, std::move(html), kHtml);
}

}  // namespace

TextResponse DebugVars() {
  nlohmann::json vars{{"cmdline", cmdline()}, {"memstats", memstats()}};
  // Arguments need not be UTF-8: replace what is not rather than fail.
  std::string body = vars.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Text(http::status::ok, body + "\n", "application/json; charset=utf-8");
}

// The arguments are views that the coroutine may hold across a wait of minutes, so the caller must
// keep the text behind them alive until the reply is there.
boost::asio::awaitable<Reply> Pprof(std::string_view page, std::string_view query, http::verb method,
                                    std::string_view body) {
  if (page.empty()) co_return index();
  if (page == "cmdline") co_return cmdlinePage();
  if (page == "threads") co_return threadsPage();
  if (page == "heap") co_return HeapProfile();
  if (page == "symbol") co_return Symbols(method, body);
  if (page == "profile") {
    auto profile = CpuProfile(query);
    co_return co_await std::move(profile);
  }
  if (page == "trace") {
    auto trace = CallTrace(query);
    co_return co_await std::move(trace);
  }
  co_return NotFound();
}

}  // namespace hp::monitor::detail
