/*
 * Checks the service configuration at three levels: Parse on JSON text, the built service binary
 * started in a temporary directory, and Run and doRefreshLogFile called inside the test process.
 * The in-process tests share the global Server and the working directory, so they assign Server or
 * let Run fill it, and put the directory back after Run. A fake clock fixes the day and hour that
 * log file names and Server.LastHour are taken from.
 */
#include "servers/micros/highly_profitable/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "log/logger.hpp"

namespace hp::config {
namespace {

using testing::TempDir;

// The text mixes lower, upper and mixed case keys, and gives the unknown key a nested array so
// that skipping it means skipping a whole value.
TEST(ConfigParse, KeysInAnyLetterCaseAndUnknownKeysIgnored) {
  Result<Config> c = Parse(R"({"loglevel":"Release","FILELEVEL":"error","LogPath":"log/x","lasthour":7,
                               "ConsulPort":9,"Other":[1,{"a":2}],"rpcerrorkey":"__e__","MaxMessageLength":1000})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c.value().LogLevel, "Release");
  EXPECT_EQ(c.value().FileLevel, "error");
  EXPECT_EQ(c.value().LogPath, "log/x");
  EXPECT_EQ(c.value().LastHour, 7);
  EXPECT_EQ(c.value().ConsulPort, 9);
  EXPECT_EQ(c.value().RpcErrorKey, "__e__");
  EXPECT_EQ(c.value().MaxMessageLength, 1000);
  EXPECT_EQ(c.value().PeerCallTimeout, 30);  // absent: the default
  // Zero is a value of its own here, kept apart from an absent key, which gives 30. The refusals
  // further down put -1 and 86401 out of range.
  EXPECT_EQ(Parse(R"({"peercalltimeout":0})").value().PeerCallTimeout, 0);
  EXPECT_EQ(c.value().ActivityRefreshSeconds, 600);
  EXPECT_EQ(Parse(R"({"activityrefreshseconds":5})").value().ActivityRefreshSeconds, 5);
  // 256 << 20 is 268435456 bytes, and the 1048576 given below equals 1 << 20.
  EXPECT_EQ(c.value().ReplyBudgetBytes, 256 << 20);  // absent: the default
  EXPECT_EQ(Parse(R"({"replybudgetbytes":1048576})").value().ReplyBudgetBytes, 1 << 20);
}

TEST(ConfigParse, ExactKeyWinsOverFoldedOne) {
  Result<Config> c = Parse(R"({"loglevel":"error","LogLevel":"release"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().LogLevel, "release");
}

// Among the refused values, 1.5 is not cut down to 1, and 18446744073709551615 is 2^64-1, which no
// signed 64-bit field can hold.
TEST(ConfigParse, RefusesMalformedTextAndValuesOfTheWrongKind) {
  for (const char* text : {"", "{", "[]", "7", R"({"ConsulPort":"x"})", R"({"ConsulPort":1.5})",
                           R"({"LogLevel":3})", R"({"LastHour":18446744073709551615})", R"({"MaxMessageLength":-1})",
                           R"({"PeerCallTimeout":-1})", R"({"PeerCallTimeout":86401})",
                           R"({"ActivityRefreshSeconds":0})", R"({"ActivityRefreshSeconds":86401})",
                           R"({"ReplyBudgetBytes":-1})"}) {
    EXPECT_FALSE(Parse(text).ok()) << text;
  }
}

// Runs the service binary in `dir` and returns its exit status; stderr is
// kept in dir/stderr.
int runService(const TempDir& dir) {
  // The service opens serviceconf/ relative to its working directory, hence the cd. A service that
  // starts instead of failing is ended by timeout after 20 seconds, whose status 124 cannot pass
  // for the expected 1. HP_BUILD_DIR must be set in the environment.
  std::string cmd = "cd '" + dir.path().string() + "' && timeout 20 '" + std::getenv("HP_BUILD_DIR") +
                    "/highly_profitable' >stdout 2>stderr";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked. A shell ended
  // by a signal gives -1, which no case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConfigRun, FatalStartupPathsEndWithStatusOneAndOneStderrLine) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    std::string message;
  } cases[] = {
      {"missing", nullptr,
       "read config failed serviceconf/highly_profitable.json open serviceconf/highly_profitable.json: "
       "No such file or directory"},
      {"malformed", "{\"LogLevel\":", "Unmarshal config failed serviceconf/highly_profitable.json err:"},
      {"empty", "", "Unmarshal config failed serviceconf/highly_profitable.json err:"},
      {"wrong kind", R"({"ConsulPort":"x"})", "Unmarshal config failed serviceconf/highly_profitable.json err:"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A null content leaves the file out, while "" writes an empty one: the first fails at
    // opening, the second at decoding, with different messages.
    if (c.content) dir.Write("serviceconf/highly_profitable.json", c.content);
    EXPECT_EQ(runService(dir), 1) << c.name;
    const std::string err = dir.Read("stderr");
    // regex_match has to cover the whole text and [^\n]+ cannot cross a line end, so a second line
    // on stderr fails here.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)"))) << err;
    // The decoding messages stop at "err:" because the reason follows, so the text is searched
    // rather than compared.
    EXPECT_NE(err.find(" " + c.message), std::string::npos) << c.name << ": " << err;
  }
}

TEST(ConfigRun, EmptyObjectGivesTheDefaults) {
  TempDir dir;
  dir.Write("serviceconf/highly_profitable.json", "{}");
  // 09:41 on 20 March gives the file name 2024032009, hour included, but LastHour 20: despite its
  // name the field holds the day of the month.
  testing::FakeClock clock(2024, 3, 20, 9, 41, 0);
  testing::CaptureStdout out;
  std::filesystem::path cwd = std::filesystem::current_path();
  // Run looks for its file relative to the working directory. That directory belongs to the whole
  // process, so it is put back before any check runs.
  std::filesystem::current_path(dir.path());
  config::Run("highly_profitable");
  std::filesystem::current_path(cwd);

  EXPECT_EQ(Server.ConsulPort, 5500);
  EXPECT_EQ(Server.LogPath, "log/highly_profitable");
  EXPECT_EQ(Server.LastHour, 20);
  EXPECT_EQ(out.Text(), "createFileLogger pathName=log/highly_profitable fileName=2024032009.log level=0\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "log/highly_profitable/2024032009.log"));
}

TEST(ConfigRenewal, RenewsOnlyWhenTheDayChanges) {
  TempDir dir;
  testing::FakeClock clock(2024, 3, 20, 23, 58, 0);
  testing::CaptureStdout out;
  log::Export(log::New("fatal", "release", (dir / "log").string()));
  Server = Config{};
  // LogPath names the directory the logger was opened in, and LastHour matches the clock's day, so
  // the first check below has nothing to renew.
  Server.LogPath = (dir / "log").string();
  Server.LastHour = 20;

  doRefreshLogFile();  // same day: nothing
  // Five minutes on, the day is 21 while LastHour is still 20; that difference triggers the
  // renewal.
  clock.Set(2024, 3, 21, 0, 3, 0);
  doRefreshLogFile();  // first check after midnight renews
  EXPECT_EQ(Server.LastHour, 21);
  log::Release("new day");
  clock.Set(2024, 3, 21, 0, 8, 0);
  doRefreshLogFile();  // no second renewal on the same day

  // The renewed file is named by the day alone, and holds the line logged after the renewal.
  EXPECT_EQ(dir.Read("log/20240321.log"), "03-21 00:03:00[R]new day\n");
  std::string notices = out.Text();
  EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), 2) << notices;  // New + one renewal
}

// The file's LastHour 7 gives way to the clock's day, 20, and a ConsulPort of 0 counts as not set
// and becomes 5500.
TEST(ConfigRun, LastHourFromTheFileIsOverwritten) {
  TempDir dir;
  dir.Write("serviceconf/highly_profitable.json", R"({"LastHour":7,"ConsulPort":0,"LogLevel":"fatal"})");
  testing::FakeClock clock(2024, 3, 20, 9, 41, 0);
  testing::CaptureStdout out;
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  config::Run("highly_profitable");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(Server.LastHour, 20);
  EXPECT_EQ(Server.ConsulPort, 5500);
}

}  // namespace
}  // namespace hp::config
