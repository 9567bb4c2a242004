// The main of every test program. A program holds the tests of several
// source files, compiled together; CTest runs each file's tests as a test of
// its own with --source=DIR/FILE.cpp (the path below tests/, repeatable),
// which keeps only the tests defined in those files, or single tests with
// --test=SUITE.NAME (repeatable), each of which must exist. Without either,
// every test of the program runs, or those --gtest_filter names.

#include <cstdio>
#include <set>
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
  constexpr std::string_view kSource = "--source=", kTest = "--test=";
  ::testing::InitGoogleTest(&argc, argv);
  std::vector<std::string_view> sources;
  std::set<std::string, std::less<>> named;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kSource)) {
      sources.push_back(arg.substr(kSource.size()));
    } else if (arg.starts_with(kTest)) {
      named.emplace(arg.substr(kTest.size()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (sources.empty() && named.empty()) return RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(filter) != "*") {
    std::fprintf(stderr, "--source and --test exclude --gtest_filter\n");
    return 2;
  }
  std::string filter;
  size_t found = 0;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      const std::string name = std::string(suite.name()) + '.' + test.name();
      const bool isNamed = named.contains(name);
      found += isNamed;
      if (!isNamed && !DefinedIn(test.file(), sources)) continue;
      if (!filter.empty()) filter += ':';
      filter += name;
    }
  }
  // A source whose tests all vanished, or a test renamed or not compiled in,
  // must not pass.
  if (found != named.size() || filter.empty()) {
    std::fprintf(stderr, "a --test or --source given names no test of this program\n");
    return 2;
  }
  GTEST_FLAG_SET(filter, filter);
  return RUN_ALL_TESTS();
}
