#include "servers/micros/highly_profitable/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "servers/common/platform_settings.hpp"
#include "utils/clock.hpp"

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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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
  common::PlatformSettings s;
  if (!c.RegistryBasePath.empty()) s.RegistryBasePath = c.RegistryBasePath;
  if (!c.RpcErrorKey.empty()) s.RpcErrorKey = c.RpcErrorKey;
  if (!c.RpcErrorPrefix.empty()) s.RpcErrorPrefix = c.RpcErrorPrefix;
  s.MaxMessageLength = static_cast<uint64_t>(c.MaxMessageLength);
  common::SetPlatformSettings(std::move(s));
}

template <class T>
struct Key {
  std::string_view name;
  T Config::*member;
};
constexpr Key<std::string> kTextKeys[] = {
    {"LogLevel", &Config::LogLevel},         {"FileLevel", &Config::FileLevel},
    {"LogPath", &Config::LogPath},           {"RegistryBasePath", &Config::RegistryBasePath},
    {"RpcErrorKey", &Config::RpcErrorKey},   {"RpcErrorPrefix", &Config::RpcErrorPrefix},
};
constexpr Key<int64_t> kIntegerKeys[] = {
    {"LastHour", &Config::LastHour},
    {"ConsulPort", &Config::ConsulPort},
    {"MaxMessageLength", &Config::MaxMessageLength},
};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value for `name`: an exact key wins over one that differs in letter case.
const nlohmann::json* find(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* folded = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key == name) return &value;
    if (!folded && equalFold(key, name)) folded = &value;
  }
  return folded;
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error(fmt::format("cannot decode {} into the configuration object", doc.type_name()));
  Config c;
  for (const auto& key : kTextKeys) {
    const nlohmann::json* v = find(doc, key.name);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return Error(fmt::format("cannot decode {} into text field {}", v->type_name(), key.name));
    c.*key.member = v->get<std::string>();
  }
  for (const auto& key : kIntegerKeys) {
    const nlohmann::json* v = find(doc, key.name);
    if (!v || v->is_null()) continue;
    if (!v->is_number_integer()) {
      return Error(fmt::format("cannot decode {} {} into integer field {}", v->type_name(), v->dump(), key.name));
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return Error(fmt::format("number {} overflows integer field {}", v->dump(), key.name));
    }
    c.*key.member = v->get<int64_t>();
  }
  if (c.MaxMessageLength < 0) return Error("MaxMessageLength must not be negative");
  return c;
}

void Run(std::string_view name) {
  const std::string path = fmt::format("serviceconf/{}.json", name);
  Result<std::string> content = readFile(path);
  if (!content.ok()) fatal(fmt::format("read config failed serviceconf/{}.json {}", name, content.error()));
  Result<Config> parsed = Parse(content.value());
  if (!parsed.ok()) {
    fatal(fmt::format("Unmarshal config failed serviceconf/{}.json err:{}", name, parsed.error().message()));
  }
  Server = std::move(parsed.value());
  if (Server.ConsulPort == 0) Server.ConsulPort = kDefaultConsulPort;
  if (Server.LogPath.empty()) Server.LogPath = fmt::format("log/{}", name);
  applyPlatformSettings(Server);

  log::Export(log::New(Server.LogLevel, Server.FileLevel, Server.LogPath));

  Server.LastHour = dayOfMonth();
  refreshLogFile();
}

void refreshLogFile() {
  // A periodic timer: each check is scheduled from the previous deadline, so a
  // slow check never delays the next one.
  static const bool armed = [] {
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
  Server.LastHour = day;
  log::RecreateFileLog(Server.LogPath);
}

}  // namespace hp::config
