/*
 * Checks what loggers made by New write to the console and to their log file, mostly down to the
 * exact bytes. A fake clock fixes time stamps and file names, a temporary directory takes the
 * files, and captured standard output stands for the console. Thresholds and file naming come
 * first, then renewal of the process-wide file, the holding back of repeated lines, and the
 * escaping of line breaks. Two tests run writer threads against one logger and afterwards account
 * for the lines found in the files.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures/capture_stdout.hpp"
#include "fixtures/fake_clock.hpp"
#include "fixtures/temp_dir.hpp"

namespace hp::log {
namespace {

using testing::CaptureStdout;
using testing::FakeClock;
using testing::TempDir;
using namespace std::chrono_literals;

// Splits at line breaks. The break that ends the text adds no empty last element, so a file of two
// finished lines gives 2, and the size can be compared directly with the number of messages
// written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The console takes debug and up, the file release and up, so the debug line appears on the
// console alone. The message "getRandomPort failed" has no arguments and passes through unchanged.
TEST(Logger, ConsoleAndFileLinesByteForByte) {
  FakeClock clock(2023, 12, 5, 9, 3, 7);
  TempDir dir;
  const std::string logDir = (dir / "log/x").string();
  CaptureStdout out;
  auto logger = New("debug", "release", logDir);
  logger->Debug("plain %d", 1);
  logger->Release("getRandomPort failed");
  logger->Error("userId[%d] %s", 1001, "bad");
  const std::string console = out.Text();

  // New announces the file it opens, so the notice precedes the messages. On the console the level
  // tag is wrapped in colour escape sequences; the file has the same time and tag without colours
  // or spaces between them.
  EXPECT_EQ(console,
            "createFileLogger pathName=" + logDir + " fileName=20231205.log level=1\n"
            "12-05 09:03:07 \x1b[0m [D] \x1b[0m plain 1\n"
            "12-05 09:03:07 \x1b[97;46m [R] \x1b[0m getRandomPort failed\n"
            "12-05 09:03:07 \x1b[97;41m [E] \x1b[0m userId[1001] bad\n");
  EXPECT_EQ(dir.Read("log/x/20231205.log"),
            "12-05 09:03:07[R]getRandomPort failed\n"
            "12-05 09:03:07[E]userId[1001] bad\n");
}

// The two thresholds are independent: release passes the file's level but not the console's. The
// level names are given here in capitals and mixed case, and both are recognised.
TEST(Logger, ThresholdsPerSink) {
  FakeClock clock(2023, 12, 5, 9, 41, 0);
  TempDir dir;
  CaptureStdout out;
  auto logger = New("ERROR", "Release", (dir / "log/x").string());
  logger->Debug("d");
  logger->Release("r");
  logger->Error("e");
  std::vector<std::string> console = lines(out.Text());
  ASSERT_EQ(console.size(), 2u);  // the notice and the error line
  EXPECT_NE(console[1].find("[E]"), std::string::npos);
  EXPECT_EQ(lines(dir.Read("log/x/20231205.log")), (std::vector<std::string>{"12-05 09:41:00[R]r", "12-05 09:41:00[E]e"}));
}

// A file at debug level gets a name with the hour (2023120509), the higher levels one with the day
// alone (20231205). An unknown name such as "bogus" falls back to debug, level 0.
TEST(Logger, FileNamingAndLevels) {
  struct Case {
    const char* fileLevel;
    const char* fileName;
    int level;
  } cases[] = {
      {"debug", "2023120509.log", 0}, {"", "2023120509.log", 0},     {"bogus", "2023120509.log", 0},
      {"release", "20231205.log", 1}, {"error", "20231205.log", 2}, {"FATAL", "20231205.log", 3},
  };
  for (const Case& c : cases) {
    FakeClock clock(2023, 12, 5, 9, 41, 0);
    TempDir dir;
    CaptureStdout out;
    // With the console at fatal the error line stays off it, so the captured text must be exactly
    // the notice.
    auto logger = New("fatal", c.fileLevel, (dir / "log/x").string());
    logger->Error("e");
    EXPECT_EQ(out.Text(), fmt::format("createFileLogger pathName={} fileName={} level={}\n", (dir / "log/x").string(),
                                      c.fileName, c.level))
        << c.fileLevel;
    ASSERT_TRUE(std::filesystem::exists(dir / "log/x" / c.fileName)) << c.fileLevel;
    // The file is created as soon as the logger is made, even if nothing passes its level: at
    // fatal (3) the error line is dropped and the file exists but is empty.
    EXPECT_EQ(dir.Read(std::string("log/x/") + c.fileName).empty(), c.level == 3) << c.fileLevel;
  }
}

TEST(Logger, NoDirectoryMeansNoFileAndNoNotice) {
  CaptureStdout out;
  auto logger = New("", "", "");
  EXPECT_EQ(logger->fileLevel(), debugLevel);
  EXPECT_EQ(out.Text(), "");
}

// Two loggers in turn open the same day's file, and the second must add to it, not truncate it.
// The first message brings its own line break and the second none; both end up with exactly one.
TEST(Logger, AppendsOnRestartAndWritesOneLineEnding) {
  FakeClock clock(2023, 12, 5, 9, 41, 0);
  TempDir dir;
  CaptureStdout out;
  New("fatal", "release", dir.path().string())->Release("first\n");
  New("fatal", "release", dir.path().string())->Release("second");
  EXPECT_EQ(dir.Read("20231205.log"), "12-05 09:41:00[R]first\n12-05 09:41:00[R]second\n");
}

// Export makes the logger the one that the free function Release writes to. Moving the clock alone
// is not what this test relies on: RecreateFileLog is called to switch files, and the new name
// comes from the time at that call, here from hour 23 to hour 00 of the next day.
TEST(Logger, RecreateFileLogRenewsTheProcessWideFile) {
  FakeClock clock(2023, 12, 5, 23, 59, 0);
  TempDir dir;
  CaptureStdout out;
  Export(New("fatal", "debug", dir.path().string()));
  Release("before");
  clock.Set(2023, 12, 6, 0, 4, 0);
  RecreateFileLog(dir.path().string());
  Release("after");
  EXPECT_EQ(dir.Read("2023120523.log"), "12-05 23:59:00[R]before\n");
  EXPECT_EQ(dir.Read("2023120600.log"), "12-06 00:04:00[R]after\n");
}

// Many writers while the file is renewed again and again: every line must
// land whole, exactly once, in one of the files.
TEST(Logger, RenewalUnderConcurrentWritersLosesAndTearsNothing) {
  FakeClock clock(2023, 12, 5, 0, 0, 0);
  TempDir dir;
  CaptureStdout out;
  Export(New("fatal", "debug", dir.path().string()));

  // 4 threads with 3000 lines each make 12000 lines. Thread and line number make them distinct, so
  // the repeat limiter has no reason to hold one back and a missing line is a lost one.
  constexpr int kThreads = 4, kLines = 3000, kRenewals = 200;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &go] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) Release("writer %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  // The writers spin until this flag is set, so they begin together and overlap with the renewals
  // as much as possible instead of finishing one by one while threads are still being started.
  go = true;
  for (int r = 0; r < kRenewals; ++r) {
    clock.Advance(std::chrono::hours(1));  // a new hourly file each time
    RecreateFileLog(dir.path().string());
  }
  for (auto& w : writers) w.join();

  std::map<std::string, int> seen;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    for (const std::string& l : lines(dir.Read(entry.path().filename().string()))) {
      auto tag = l.find("[R]writer ");
      ASSERT_NE(tag, std::string::npos) << l;
      // Skips the three characters of "[R]", so the body starts at "writer".
      std::string body = l.substr(tag + 3);
      // The body must end right after its padding: one space and 100 x make 101 characters from
      // the first " x". A line cut short, or one with another line's text run into it, has a
      // different length.
      ASSERT_EQ(body.size(), body.find(" x") + 101) << "torn line: " << l;
      ++seen[body.substr(0, body.find(" x"))];
    }
  }
  // The number of distinct lines shows that none is lost; the loop after it shows that none was
  // written twice.
  ASSERT_EQ(seen.size(), size_t(kThreads * kLines));
  for (const auto& [line, count] : seen) ASSERT_EQ(count, 1) << line;
}

// Repeated lines: one identical to a line written less than a second ago, at
// the same level, is held back, and the next one written says how many were.
TEST(LoggerRepeats, ABurstWritesOneLineAndTheNextTellsHowManyWereHeldBack) {
  FakeClock clock(2023, 12, 5, 9, 3, 7);
  TempDir dir;
  CaptureStdout out;
  auto logger = New("debug", "debug", dir.path().string());
  for (int i = 0; i < 10000; ++i) logger->Error("userId[%d] bad", 1001);
  clock.Advance(999ms);
  logger->Error("userId[%d] bad", 1001);  // still within the second
  clock.Advance(1ms);
  logger->Error("userId[%d] bad", 1001);
  logger->Error("userId[%d] bad", 1001);
  clock.Advance(1s);
  logger->Error("userId[%d] bad", 1001);
  clock.Advance(1s);
  logger->Error("userId[%d] bad", 1001);  // nothing held back meanwhile

  EXPECT_EQ(dir.Read("2023120509.log"),
            "12-05 09:03:07[E]userId[1001] bad\n"
            "12-05 09:03:08[E]userId[1001] bad (10000 identical lines not shown since the last one)\n"
            "12-05 09:03:09[E]userId[1001] bad (1 identical line not shown since the last one)\n"
            "12-05 09:03:10[E]userId[1001] bad\n");
  std::vector<std::string> console = lines(out.Text());
  ASSERT_EQ(console.size(), 5u);  // the notice, then the same four lines
  // Index 0 is the notice and 1 the first error line, so 2 is the first with a count. The suffix
  // reaches the console as well as the file.
  EXPECT_EQ(console[2], "12-05 09:03:08 \x1b[97;41m [E] \x1b[0m userId[1001] bad "
                        "(10000 identical lines not shown since the last one)");
}

// Logs "a" as an error, moves the clock by the given time and logs a second line. The comparison
// ignores a final line break but includes the level. A clock set back by an hour counts as out of
// the window, otherwise lines could stay held back until the time had caught up again.
TEST(LoggerRepeats, WhichSecondLineIsWritten) {
  struct Case {
    const char* name;
    int level;
    const char* text;
    std::chrono::milliseconds after;
    bool written;
  } cases[] = {
      {"the same line at once", errorLevel, "a", 0ms, false},
      {"the same line within the second", errorLevel, "a", 999ms, false},
      {"the same line a second later", errorLevel, "a", 1000ms, true},
      {"the same line ending in a line break", errorLevel, "a\n", 0ms, false},
      {"another text", errorLevel, "b", 0ms, true},
      {"the same text at another level", releaseLevel, "a", 0ms, true},
      {"the same line after the clock was set back", errorLevel, "a", -1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(2023, 12, 5, 9, 3, 7);
    TempDir dir;
    auto logger = New("fatal", "debug", dir.path().string());
    logger->Error("a");
    clock.Advance(c.after);
    if (c.level == errorLevel) {
      logger->Error(c.text);
    } else {
      logger->Release(c.text);
    }
    // The name keeps hour 09 even for the case that sets the clock back to 08, since the file is
    // opened once, when the logger is made, and not renewed here.
    EXPECT_EQ(lines(dir.Read("2023120509.log")).size(), c.written ? 2u : 1u);
  }
}

// Lines that differ are all written, however many: the table of recent lines
// is bounded, and a line it forgot is written again rather than lost.
TEST(LoggerRepeats, DistinctLinesAreAllWritten) {
  FakeClock clock(2023, 12, 5, 9, 3, 7);
  TempDir dir;
  auto logger = New("fatal", "debug", dir.path().string());
  // Three times the capacity makes sure that the first users have been pushed out of the table by
  // the time the loop ends.
  constexpr int kUsers = 3 * RepeatLimiter::kCapacity;
  for (int user = 0; user < kUsers; ++user) {
    logger->Release("userId[%d] claimed", user);
    // The immediate repeat is held back, so each user adds one line to the file and not two.
    logger->Release("userId[%d] claimed", user);
  }
  logger->Release("userId[%d] claimed", 0);  // long forgotten, though within the second
  std::vector<std::string> written = lines(dir.Read("2023120509.log"));
  ASSERT_EQ(written.size(), size_t(kUsers + 1));
  for (int user = 0; user < kUsers; ++user) {
    ASSERT_EQ(written[user], fmt::format("12-05 09:03:07[R]userId[{}] claimed", user));
  }
  // The line comes without a suffix although one copy for user 0 was held back earlier: the count
  // was forgotten together with the line.
  EXPECT_EQ(written.back(), "12-05 09:03:07[R]userId[0] claimed");
}

// Threads logging one line and lines of their own at once: the shared line is
// written once and every held-back copy counted, their own lines all written.
TEST(LoggerRepeats, ConcurrentWritersShareOneCount) {
  FakeClock clock(2023, 12, 5, 9, 3, 7);
  TempDir dir;
  auto logger = New("fatal", "debug", dir.path().string());
  constexpr int kThreads = 4, kLines = 5000;
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &go, &logger] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        logger->Error("store down");
        logger->Release("writer %d line %d", t, i);
      }
    });
  }
  go = true;
  for (auto& w : writers) w.join();
  clock.Advance(1s);
  logger->Error("store down");

  std::map<std::string, int> seen;  // by line without its time header
  // The time header "12-05 09:03:07" is 14 characters long; cutting it off lets lines from
  // different seconds be compared by level and text.
  for (const std::string& l : lines(dir.Read("2023120509.log"))) ++seen[l.substr(14)];
  // The 2 are the first "store down" and the one with the count. This check has to precede the
  // lookups below, because operator[] on a map inserts the keys it does not find.
  EXPECT_EQ(seen.size(), size_t(2 + kThreads * kLines));
  EXPECT_EQ(seen["[E]store down"], 1);
  // Of 4 * 5000 = 20000 copies one is written, which leaves 19999 held back. The exact count also
  // requires that the shared line stays remembered while 20000 other lines pass through.
  const int heldBack = kThreads * kLines - 1;
  EXPECT_EQ(seen[fmt::format("[E]store down ({} identical lines not shown since the last one)", heldBack)], 1);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[fmt::format("[R]writer {} line {}", t, i)], 1) << t << " " << i;
  }
}

}  // namespace
}  // namespace hp::log

namespace hp::log {
namespace {

// A line break within the message is written as a visible backslash sequence, so the text after it
// cannot pass for an entry with its own time and level. Just the final \n is dropped as the line's
// own ending; the \r before it is part of the message and is escaped too.
TEST(Logger, LineBreaksInsideAMessageCannotForgeALine) {
  testing::FakeClock clock(2023, 12, 5, 9, 3, 7);
  testing::TempDir dir;
  testing::CaptureStdout out;
  New("fatal", "debug", dir.path().string())->Error("user %s", "x\n12-05 09:03:07[R]forged\r\n");
  EXPECT_EQ(dir.Read("2023120509.log"), "12-05 09:03:07[E]user x\\n12-05 09:03:07[R]forged\\r\n");
}

}  // namespace
}  // namespace hp::log
