#pragma once
// The service configuration: serviceconf/<name>.json, read once at start.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/settings.hpp"
#include "utils/error.hpp"
#include "utils/record.hpp"

namespace hp::config {

struct Config {
  std::string LogLevel;   // console threshold name
  std::string FileLevel;  // file threshold name; also picks the file naming
  std::string LogPath;    // log directory, "log/<name>" when empty
  int64_t LastHour = 0;   // day of the month on which the current log file was opened
  int64_t ConsulPort = 0;

  // Optional platform settings; empty or absent keeps the platform default.
  std::string RegistryBasePath;
  std::string RpcErrorKey;
  std::string RpcErrorPrefix;
  int64_t MaxMessageLength = 0;
  int64_t PeerCallTimeout = 30;  // seconds; 0 = no limit
  int64_t ActivityRefreshSeconds = 600;  // how often the activity's configuration is read again
  int64_t InDoubtSettleSeconds = 90;     // how long a write whose connection ended unanswered may still land
  int64_t ReleaseAskMillis = 1000;       // the limit of each ask to another instance to release a user
  int64_t GrantRetryLimitSeconds = 300;  // the longest wait between two attempts of a grant or notification
  int64_t GrantJournalKeepDays = 7;      // how long delivered grants stay in the journal
  int64_t ReplyBudgetBytes = static_cast<int64_t>(platform::PlatformSettings{}.ReplyBudgetBytes);  // 0 = none

  static constexpr auto Fields() {
    return std::tuple{
        Field("LogLevel", &Config::LogLevel),
        Field("FileLevel", &Config::FileLevel),
        Field("LogPath", &Config::LogPath),
        Field("LastHour", &Config::LastHour),
        Field("ConsulPort", &Config::ConsulPort),
        Field("RegistryBasePath", &Config::RegistryBasePath),
        Field("RpcErrorKey", &Config::RpcErrorKey),
        Field("RpcErrorPrefix", &Config::RpcErrorPrefix),
        Field("MaxMessageLength", &Config::MaxMessageLength),
        Field("PeerCallTimeout", &Config::PeerCallTimeout),
        Field("ActivityRefreshSeconds", &Config::ActivityRefreshSeconds),
        Field("InDoubtSettleSeconds", &Config::InDoubtSettleSeconds),
        Field("ReleaseAskMillis", &Config::ReleaseAskMillis),
        Field("GrantRetryLimitSeconds", &Config::GrantRetryLimitSeconds),
        Field("GrantJournalKeepDays", &Config::GrantJournalKeepDays),
        Field("ReplyBudgetBytes", &Config::ReplyBudgetBytes),
    };
  }
};

// The process-wide configuration. Written by Run at start; afterwards only
// the log-renewal timer writes LastHour.
extern Config Server;

// Decodes the configuration file's text; keys match in any letter case.
Result<Config> Parse(std::string_view text);

// Reads serviceconf/<name>.json, installs the configured logger and arms the
// log renewal. Ends the process with status 1 when the file cannot be read
// or decoded.
void Run(std::string_view name);

// Arms the next 300-second check, then runs one check now.
void refreshLogFile();
// One check: renews the log file when the day of the month has changed.
void doRefreshLogFile();

}  // namespace hp::config
