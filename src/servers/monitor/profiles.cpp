#include "servers/monitor/profiles.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gperftools/profiler.h>

#include "utils/call_trace.hpp"
#include "utils/clock.hpp"
#include "utils/url_query.hpp"

namespace hp::monitor::detail {
namespace {

namespace asio = boost::asio;

constexpr int kMaxSeconds = 300;
constexpr int kProfileSeconds = 30;  // defaults
constexpr int kTraceSeconds = 1;
constexpr size_t kMaxErrorText = 200;  // of a failed call, in a trace line

bool cpuProfiling = false;  // only touched on the monitor's thread

constexpr std::string_view kHeapHowTo =
    "501 heap profiling is off: the heap profile comes from tcmalloc's heap profiler, which this process is not "
    "running.\n"
    "Start the service with tcmalloc loaded and its heap profiler on, for example:\n"
    "  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 HEAPPROFILE=/tmp/highly_profitable "
    "HEAP_PROFILE_ALLOCATION_INTERVAL=0 HEAP_PROFILE_INUSE_INTERVAL=0 build/highly_profitable\n"
    "(libtcmalloc.so.4 comes with Debian's libgoogle-perftools4; HEAPPROFILE is the prefix of the profile the process "
    "writes when it exits, and the two intervals of 0 turn off its periodic dumps.)\n";

// The "seconds" of `query`: `fallback` when absent, nothing when it is not a
// whole number from 1 to kMaxSeconds.
std::optional<int> secondsOf(std::string_view query, int fallback) {
  const utils::QueryValues values = utils::ParseQuery(query);
  auto it = values.find("seconds");
  if (it == values.end() || it->second.empty()) return fallback;
  const std::string& text = it->second.front();
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > kMaxSeconds) return std::nullopt;
  return seconds;
}

TextResponse badSeconds() {
  return Text(http::status::bad_request, fmt::format("400 seconds must be a whole number from 1 to {}\n", kMaxSeconds));
}

asio::awaitable<void> sleepFor(int seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A new empty file only this process can read, open for reading, and its path.
std::optional<std::pair<int, std::string>> privateTempFile() {
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "highly_profitable-cpu-XXXXXX").string();
  if (ec) path = "/tmp/highly_profitable-cpu-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::nullopt;
  return std::pair{fd, path};
}

// "2024-05-01T12:00:00.123456", local time.
std::string timeText(std::chrono::system_clock::time_point t) {
  const std::tm tm = utils::LocalTime(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// A failed call's error on one line of bounded length.
std::string outcomeText(const Error& error) {
  if (!error) return "ok";
  const std::string& message = error.message();
  std::string text = "error: ";
  for (char c : message.substr(0, kMaxErrorText)) text += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
  if (message.size() > kMaxErrorText) text += "...";
  return text;
}

std::string traceLine(const calltrace::Call& call) {
  return fmt::format("{} {}.{} user={} {:.3f}ms {}\n", timeText(call.start), call.service, call.method,
                     call.userId ? std::to_string(*call.userId) : "-",
                     std::chrono::duration<double, std::milli>(call.duration).count(), outcomeText(call.error));
}

}  // namespace

asio::awaitable<Reply> CpuProfile(std::string_view query) {
  const std::optional<int> seconds = secondsOf(query, kProfileSeconds);
  if (!seconds) co_return badSeconds();
  if (cpuProfiling) {
    co_return Text(http::status::conflict, "409 a CPU profile is already being taken; ask again once it is done\n");
  }
  // The profiler writes to a file: a private one, unlinked once the profiler
  // holds it open, so nothing is left behind whatever happens.
  auto file = privateTempFile();
  if (!file) co_return Text(http::status::internal_server_error, "500 cannot create a temporary file for the profile\n");
  auto [fd, path] = *file;
  const bool started = ProfilerStart(path.c_str());
  ::unlink(path.c_str());
  if (!started) {
    ::close(fd);
    co_return Text(http::status::service_unavailable,
                   "503 the CPU profiler did not start: a profile started another way (CPUPROFILE) is running\n");
  }
  cpuProfiling = true;
  co_await sleepFor(*seconds);
  ProfilerStop();  // writes out the profile and closes the profiler's descriptor
  cpuProfiling = false;

  boost::beast::file profile;
  profile.native_handle(fd);  // still at offset 0: the profiler wrote through its own descriptor
  FileResponse res{http::status::ok, 11};
  boost::beast::error_code ec;
  res.body().reset(std::move(profile), ec);
  if (ec) co_return Text(http::status::internal_server_error, "500 cannot read the profile back\n");
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
  res.prepare_payload();
  co_return res;
}

TextResponse HeapProfile() {
  // tcmalloc is not linked in: its functions are there only when the process
  // was started with it.
  using IsRunning = int (*)();
  using GetProfile = char* (*)();
  auto isRunning = reinterpret_cast<IsRunning>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto getProfile = reinterpret_cast<GetProfile>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  if (!isRunning || !getProfile || !isRunning()) return Text(http::status::not_implemented, std::string(kHeapHowTo));
  char* profile = getProfile();
  std::string body = profile ? profile : "";
  std::free(profile);  // allocated by tcmalloc, which is this process's malloc
  return Text(http::status::ok, std::move(body), "application/octet-stream");
}

asio::awaitable<TextResponse> CallTrace(std::string_view query) {
  const std::optional<int> seconds = secondsOf(query, kTraceSeconds);
  if (!seconds) co_return badSeconds();
  const auto from = utils::GetClock().Now();
  if (!calltrace::Start(kTraceLimit)) {
    co_return Text(http::status::conflict, "409 a call trace is already being taken; ask again once it is done\n");
  }
  co_await sleepFor(*seconds);
  const calltrace::Trace trace = calltrace::Stop();

  std::string text = fmt::format("# RPC calls completed in {} s from {}: {} listed, {} more not kept (limit {})\n",
                                 *seconds, timeText(from), trace.calls.size(), trace.dropped, kTraceLimit);
  text += "# start service.method user duration outcome\n";
  for (const calltrace::Call& call : trace.calls) text += traceLine(call);
  co_return Text(http::status::ok, std::move(text));
}

}  // namespace hp::monitor::detail
