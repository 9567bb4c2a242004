#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "utils/clock.hpp"

namespace hp::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
  std::string_view colour;
  std::string_view tag;
};
constexpr LevelStyle kStyles[] = {
    {"\x1b[0m", "[D]"},
    {"\x1b[97;46m", "[R]"},
    {"\x1b[97;41m", "[E]"},
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line for this sink
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The process-wide logger. Exported loggers are kept for the life of the
// process, so a thread still writing through a replaced one stays safe.
std::atomic<Logger*> gLogger{nullptr};
std::mutex exportedMu;
std::vector<std::shared_ptr<Logger>>& exported() {
  // Never destroyed: background threads may still log while the process exits.
  static auto* loggers = new std::vector<std::shared_ptr<Logger>>;  // guarded by exportedMu
  return *loggers;
}

}  // namespace

LineSink::~LineSink() {
  if (owns_fd_) ::close(fd_);
}

void LineSink::WriteLine(std::string_view text) {
  std::lock_guard lock(mu_);
  writeAll(fd_, text);
}

Logger::Logger(int consoleLevel, int fileLevel, std::shared_ptr<LineSink> fileSink)
    : console_level(consoleLevel), file_level(fileLevel), file_Logger(std::move(fileSink)) {}

std::optional<uint64_t> RepeatLimiter::Admit(uint64_t key, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto found = byKey_.find(key); found != byKey_.end()) {
    // Kept while it recurs, however many other lines come meanwhile.
    recent_.splice(recent_.end(), recent_, found->second);
    Entry& entry = *found->second;
    // A clock set back ends the window rather than stretching it.
    if (now >= entry.written && now - entry.written < kWindow) {
      ++entry.heldBack;
      return std::nullopt;
    }
    entry.written = now;
    return std::exchange(entry.heldBack, 0);
  }
  if (byKey_.size() == kCapacity) {
    // The line seen least recently goes, with any count it held: the table
    // never grows, and a line forgotten early is written rather than lost.
    byKey_.erase(recent_.front().key);
    recent_.pop_front();
  }
  recent_.push_back({key, now, 0});
  byKey_.emplace(key, std::prev(recent_.end()));
  return 0;
}

void Logger::SetFileSink(std::shared_ptr<LineSink> sink) { file_Logger.store(std::move(sink)); }

void Logger::Log(int level, std::string_view format, fmt::format_args args) {
  if (level < console_level && level < file_level) return;
  std::string message = utils::VSprintf(format, args);
  const bool endsInNewline = !message.empty() && message.back() == '\n';
  // One call, one line: a line break inside the message (from a peer's text,
  // say) is written escaped, so nobody can forge a line of their own.
  for (size_t i = 0; i + endsInNewline < message.size(); ++i) {
    if (message[i] != '\n' && message[i] != '\r') continue;
    message.replace(i, 1, message[i] == '\n' ? "\\n" : "\\r");
    ++i;  // past the escape's second character
  }
  const std::string_view text(message.data(), message.size() - endsInNewline);
  const uint64_t key = std::hash<std::string_view>{}(text) ^ (uint64_t(level) << 56);
  const std::optional<uint64_t> heldBack = repeats.Admit(key, utils::GetClock().Now());
  if (!heldBack) return;
  if (*heldBack > 0) {
    message.insert(text.size(), fmt::format(" ({} identical line{} not shown since the last one)", *heldBack,
                                            *heldBack == 1 ? "" : "s"));
  }
  const LevelStyle& style = kStyles[level];

  if (level >= console_level) {
    std::string line = fmt::format("{} {} {} {} {}", detail::getTimeHeaser(), style.colour, style.tag, kReset, message);
    if (!endsInNewline) line.push_back('\n');
    console_Logger.WriteLine(line);
  }
  if (level >= file_level) {
    if (std::shared_ptr<LineSink> file = file_Logger.load()) {
      std::string line = detail::getTimeHeaser();
      line += style.tag;
      line += message;
      if (!endsInNewline) line.push_back('\n');
      file->WriteLine(line);
    }
  }
}

std::shared_ptr<Logger> New(std::string_view consoleLevel, std::string_view fileLevel, const std::string& pathname) {
  const int fileThreshold = detail::getLevelByString(fileLevel);
  return std::make_shared<Logger>(detail::getLevelByString(consoleLevel), fileThreshold,
                                  detail::createFileLogger(pathname, fileThreshold));
}

void Export(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  std::lock_guard lock(exportedMu);
  gLogger.store(logger.get(), std::memory_order_release);
  exported().push_back(std::move(logger));
}

Logger& Current() {
  Logger* logger = gLogger.load(std::memory_order_acquire);
  if (!logger) {
    // The default logger: console only, both thresholds debug.
    static const bool installed = (Export(New("debug", "debug", "")), true);
    (void)installed;
    logger = gLogger.load(std::memory_order_acquire);
  }
  return *logger;
}

void RecreateFileLog(const std::string& pathname) {
  Logger& logger = Current();
  logger.SetFileSink(detail::createFileLogger(pathname, logger.fileLevel()));
}

namespace detail {

int getLevelByString(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "release") return releaseLevel;
  if (lower == "error") return errorLevel;
  if (lower == "fatal") return fatalLevel;
  return debugLevel;
}

std::string getTimeHeaser() {
  std::tm tm = utils::LocalTime(utils::GetClock().Now());
  return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::shared_ptr<LineSink> createFileLogger(const std::string& pathName, int level) {
  if (pathName.empty()) return nullptr;
  std::error_code ignored;
  std::filesystem::create_directories(pathName, ignored);

  std::tm tm = utils::LocalTime(utils::GetClock().Now());
  std::string fileName = level == debugLevel
                             ? fmt::format("{}{:02}{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour)
                             : fmt::format("{}{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  writeAll(1, fmt::format("createFileLogger pathName={} fileName={} level={}\n", pathName, fileName, level));

  std::string path = (std::filesystem::path(pathName) / fileName).lexically_normal().string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_shared<LineSink>(fd, true);
}

}  // namespace detail
}  // namespace hp::log
