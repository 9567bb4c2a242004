#pragma once
// The process-wide leveled logger: coloured lines on the console and plain
// lines in a dated log file, each sink with its own threshold.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/printf.hpp"

namespace hp::log {

enum Level : int { debugLevel = 0, releaseLevel = 1, errorLevel = 2, fatalLevel = 3 };

// Writes each text as one line with a single write, under its own lock, so
// lines of concurrent callers never interleave.
class LineSink {
 public:
  LineSink(int fd, bool owns_fd) : fd_(fd), owns_fd_(owns_fd) {}
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void WriteLine(std::string_view text);

 private:
  std::mutex mu_;  // serialises writes to fd_
  const int fd_;
  const bool owns_fd_;
};

// Holds back a line identical to one written less than kWindow ago, so that
// nobody can fill the disk by making the service log one line in a loop; the
// next identical line written tells how many were held back. Lines are known
// by a hash of their level and text, in a table of the kCapacity seen most
// recently, so memory stays bounded whatever is logged.
class RepeatLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr size_t kCapacity = 4096;

  // Nothing when the line `key` is to be held back at `now`; otherwise how
  // many identical lines were held back since it was last written.
  std::optional<uint64_t> Admit(uint64_t key, std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    uint64_t key;
    std::chrono::system_clock::time_point written;
    uint64_t heldBack;
  };
  std::mutex mu_;
  std::list<Entry> recent_;                                        // least recently seen first; guarded by mu_
  std::unordered_map<uint64_t, std::list<Entry>::iterator> byKey_;  // into recent_; guarded by mu_
};

class Logger {
 public:
  Logger(int consoleLevel, int fileLevel, std::shared_ptr<LineSink> fileSink);

  template <class... Args>
  void Debug(std::string_view format, const Args&... args) {
    Log(debugLevel, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void Release(std::string_view format, const Args&... args) {
    Log(releaseLevel, format, fmt::make_format_args(args...));
  }
  template <class... Args>
  void Error(std::string_view format, const Args&... args) {
    Log(errorLevel, format, fmt::make_format_args(args...));
  }

  int fileLevel() const { return file_level; }
  // Makes `sink` the file sink. The old file is closed once the last line
  // being written to it is done, so concurrent writers never see a closed file.
  void SetFileSink(std::shared_ptr<LineSink> sink);

 private:
  void Log(int level, std::string_view format, fmt::format_args args);

  const int console_level;
  LineSink console_Logger{1, false};
  const int file_level;
  std::atomic<std::shared_ptr<LineSink>> file_Logger;  // absent when no file is open
  RepeatLimiter repeats;  // decides once for both sinks
};

// Builds a logger from level names and a log directory (empty: no file).
std::shared_ptr<Logger> New(std::string_view consoleLevel, std::string_view fileLevel, const std::string& pathname);
// Makes `logger` the process-wide logger; an absent logger is ignored.
void Export(std::shared_ptr<Logger> logger);
// Opens a new log file for the process-wide logger and retires the old one.
void RecreateFileLog(const std::string& pathname);
Logger& Current();

template <class... Args>
void Debug(std::string_view format, const Args&... args) {
  Current().Debug(format, args...);
}
template <class... Args>
void Release(std::string_view format, const Args&... args) {
  Current().Release(format, args...);
}
template <class... Args>
void Error(std::string_view format, const Args&... args) {
  Current().Error(format, args...);
}

namespace detail {
int getLevelByString(std::string_view text);
std::string getTimeHeaser();
// Opens the log file for `pathName`; nullptr when the path is empty or the
// file cannot be opened.
std::shared_ptr<LineSink> createFileLogger(const std::string& pathName, int level);
}  // namespace detail

}  // namespace hp::log
