/*
 * Loads serviceconf/<name>.json into the global Server and starts a new file log when the day
 * changes. Run parses the file, fills in defaults, passes the platform settings on and installs
 * the logger, in that order. Only then does it note the day and arm the timer, because the
 * periodic check reads LogPath and LastHour from Server. Errors before the logger exists go to
 * standard error and end the process.
 */
#include "servers/micros/highly_profitable/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>


#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace hp::config {

Config Server;

namespace {

constexpr auto kRenewalPeriod = std::chrono::seconds(300);
constexpr int64_t kDefaultConsulPort = 5500;

// The platform's standard-error logger: "YYYY/MM/DD hh:mm:ss message", then exit 1.
[[noreturn]] void fatal(const std::string& message) {
  std::tm tm = utils::LocalTime(utils::GetClock().Now());
  std::cerr << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                           tm.tm_hour, tm.tm_min, tm.tm_sec, message)
            << std::flush;
  std::exit(1);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string content;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before any byte arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the close, which may itself change errno.
      Error e(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

int64_t dayOfMonth() { return utils::LocalTime(utils::GetClock().Now()).tm_mday; }

void applyPlatformSettings(const Config& c) {
  platform::PlatformSettings s;
  // An empty text leaves the platform's own default standing, while the numbers further down are
  // copied even when they are 0.
  if (!c.RegistryBasePath.empty()) s.RegistryBasePath = c.RegistryBasePath;
  if (!c.RpcErrorKey.empty()) s.RpcErrorKey = c.RpcErrorKey;
  if (!c.RpcErrorPrefix.empty()) s.RpcErrorPrefix = c.RpcErrorPrefix;
  // The cast relies on Parse having refused negative values: -1 would turn into the largest
  // uint64_t.
  s.MaxMessageLength = static_cast<uint64_t>(c.MaxMessageLength);
  s.PeerCallTimeout = std::chrono::seconds(c.PeerCallTimeout);
  s.ReplyBudgetBytes = static_cast<uint64_t>(c.ReplyBudgetBytes);
  platform::SetPlatformSettings(std::move(s));
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  Config c;
  if (Error err = utils::ReadJSON(text, c)) return err;
  if (c.MaxMessageLength < 0) return Error("MaxMessageLength must not be negative");
  // Bounded so that the deadline never overflows the clock.
  if (c.PeerCallTimeout < 0 || c.PeerCallTimeout > 86400) return Error("PeerCallTimeout must be 0 to 86400 seconds");
  // Unlike PeerCallTimeout, 0 is refused here, since this is the period of a repeated action.
  if (c.ActivityRefreshSeconds < 1 || c.ActivityRefreshSeconds > 86400) {
    return Error("ActivityRefreshSeconds must be 1 to 86400 seconds");
  }
  if (c.ReplyBudgetBytes < 0) return Error("ReplyBudgetBytes must not be negative");
  if (c.InDoubtSettleSeconds < 0 || c.InDoubtSettleSeconds > 86400) {
    return Error("InDoubtSettleSeconds must be 0 to 86400 seconds");
  }
  if (c.ReleaseAskMillis < 1 || c.ReleaseAskMillis > 60000) return Error("ReleaseAskMillis must be 1 to 60000");
  if (c.GrantRetryLimitSeconds < 1 || c.GrantRetryLimitSeconds > 86400) {
    return Error("GrantRetryLimitSeconds must be 1 to 86400 seconds");
  }
  if (c.GrantJournalKeepDays < 1 || c.GrantJournalKeepDays > 3650) return Error("GrantJournalKeepDays must be 1 to 3650 days");
  return c;
}

void Run(std::string_view name) {
  // The path is relative, so the process has to be started in the directory that holds
  // serviceconf.
  const std::string path = fmt::format("serviceconf/{}.json", name);
  Result<std::string> content = readFile(path);
  if (!content.ok()) fatal(fmt::format("read config failed serviceconf/{}.json {}", name, content.error()));
  Result<Config> parsed = Parse(content.value());
  if (!parsed.ok()) {
    fatal(fmt::format("Unmarshal config failed serviceconf/{}.json err:{}", name, parsed.error().message()));
  }
  Server = std::move(parsed.value());
  // A port of 0 in the file cannot be told from an absent one; both get the default.
  if (Server.ConsulPort == 0) Server.ConsulPort = kDefaultConsulPort;
  if (Server.LogPath.empty()) Server.LogPath = fmt::format("log/{}", name);
  applyPlatformSettings(Server);

  log::Export(log::New(Server.LogLevel, Server.FileLevel, Server.LogPath));

  // Overwrites any LastHour the file contained, so that the first check compares with today.
  Server.LastHour = dayOfMonth();
  refreshLogFile();
}

void refreshLogFile() {
  // A periodic timer: each check is scheduled from the previous deadline, so a
  // slow check never delays the next one.
  static const bool armed = [] {
    // The initializer of a function's static runs once, so further calls of refreshLogFile make a
    // check but start no second thread.
    std::thread([] {
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        next += kRenewalPeriod;
        std::this_thread::sleep_until(next);
        doRefreshLogFile();
      }
    }).detach();
    return true;
  }();
  (void)armed;
  doRefreshLogFile();
}

void doRefreshLogFile() {
  if (Server.LogPath.empty()) return;
  const int64_t day = dayOfMonth();
  if (day == Server.LastHour) return;
  // Noted before the renewal, so one change of day, such as 31 to 1, renews the log once. With a
  // check every 300 seconds the new file can begin up to about five minutes after midnight.
  Server.LastHour = day;
  log::RecreateFileLog(Server.LogPath);
}

}  // namespace hp::config
