// The main of every test program. A program holds the tests of several
// source files, compiled together; CTest runs each file's tests as a test of
// its own with --source=DIR/FILE.cpp (the path below tests/, repeatable),
// which keeps only the tests defined in those files. Without it, every test
// of the program runs, or those --gtest_filter names.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

bool DefinedIn(std::string_view file, const std::vector<std::string_view>& sources) {
  for (std::string_view source : sources) {
    if (file == source || (file.ends_with(source) && file[file.size() - source.size() - 1] == '/')) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kSource = "--source=";
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string_view> sources;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kSource)) {
      sources.push_back(arg.substr(kSource.size()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (!sources.empty()) {
    if (GTEST_FLAG_GET(filter) != "*") {
      std::fprintf(stderr, "--source and --gtest_filter exclude each other\n");
      return 2;
    }
    std::string filter;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(j);
        if (!DefinedIn(test.file(), sources)) continue;
        if (!filter.empty()) filter += ':';
        filter += std::string(suite.name()) + '.' + test.name();
      }
    }
    // A source whose tests all vanished (renamed, not compiled in) must not pass.
    if (filter.empty()) {
      std::fprintf(stderr, "no test is defined in the --source files given\n");
      return 2;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
