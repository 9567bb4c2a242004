#include "support/sanitizer_reports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace hp::testing {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Names a directory per test (and per suite, for children of its set-up)
// under <build>/sanitizer-reports/children/<test program>, and fails that test
// or suite when any report lies there at its end.
class ReportListener : public ::testing::EmptyTestEventListener {
 public:
  fs::path CurrentDirectory() {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override { enter(suite.name(), true); }
  void OnTestStart(const ::testing::TestInfo& test) override {
    enter(std::string(test.test_suite_name()) + "." + test.name(), true);
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    check();
    enter(test.test_suite_name(), false);  // back to the suite's children
  }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override {
    check();
    enter("", false);
  }

  // fresh: a new scope, whose directory an earlier run may have left.
  void enter(const std::string& scope, bool fresh) {
    std::lock_guard lock(mutex_);
    current_.clear();
    const char* build = std::getenv("HP_BUILD_DIR");
    if (!kSanitized || !build || scope.empty()) return;
    current_ = fs::path(build) / "sanitizer-reports" / "children" / program() / scope;
    std::error_code ignored;
    if (fresh) fs::remove_all(current_, ignored);
  }

  // Fails the running test (or suite) with the text of every report.
  void check() {
    const fs::path dir = CurrentDirectory();
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return;
    for (const fs::directory_entry& report : fs::directory_iterator(dir, ec)) {
      std::ostringstream text;
      text << std::ifstream(report.path()).rdbuf();
      ADD_FAILURE() << "a child process wrote a sanitizer report (" << report.path().string() << "):\n"
                    << text.str();
    }
  }

  static std::string program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("test") : self.filename().string();
  }

  std::mutex mutex_;
  fs::path current_;  // guarded by mutex_; empty outside a test or suite
};

// Registered when a test program links the child-process support, before
// main; owned by GoogleTest's list of listeners.
ReportListener* const listener = [] {
  auto* created = new ReportListener;
  ::testing::UnitTest::GetInstance()->listeners().Append(created);
  return created;
}();

}  // namespace

std::vector<std::pair<std::string, std::string>> SanitizerReportEnvironment(
    const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  const fs::path dir = listener->CurrentDirectory();
  if (dir.empty()) return out;  // not a sanitizer build, or outside any test
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const char* variable : kOptionVariables) {
    std::string value;
    if (const char* inherited = std::getenv(variable)) value = inherited;
    for (const auto& [name, given] : env) {
      if (name == variable) value = given;
    }
    // The last setting of an option wins.
    out.emplace_back(variable, value + (value.empty() ? "" : ":") + "log_path=" + (dir / "report").string() +
                                   ":log_exe_name=1");
  }
  return out;
}

}  // namespace hp::testing
