// The monitor's "/logs/" pages: the input is a URL-decoded path below the
// prefix, answered from a served root inside a scratch tree that also holds
// files, directories and symbolic links outside the root.
//
// Property: nothing outside the root is ever served or listed. A file answer's
// descriptor names a file below the root; no listing or redirect shows a name
// from outside; every redirect stays below the prefix.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "servers/monitor/static_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace hp::monitor::detail;

// Every name and content outside the root carries this mark.
constexpr std::string_view kOutside = "OUTSIDE";

struct Tree {
  fs::path base;  // removed at exit
  fs::path root;  // the served root: base/log
};

void write(const fs::path& file, std::string_view content) { std::ofstream(file) << content; }

// base/log                  the served root: a.log, sub/b.log, sub/deeper/, links out
// base/logx                 a sibling whose name starts like the root's
// base/OUTSIDE.json, base/OUTSIDE_dir/OUTSIDE_entry.log
Tree makeTree() {
  std::string pattern = (fs::temp_directory_path() / "hp-monitor-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  Tree t{pattern, fs::path(pattern) / "log"};
  fs::create_directories(t.root / "sub" / "deeper");
  fs::create_directories(t.base / "logx");
  fs::create_directories(t.base / "OUTSIDE_dir");
  write(t.root / "a.log", "inside a\n");
  write(t.root / "sub" / "b.log", "inside b\n");
  write(t.root / "sub" / "index.html", "<p>inside index</p>\n");
  write(t.base / "logx" / "OUTSIDE_sibling.log", "OUTSIDE sibling\n");
  write(t.base / "OUTSIDE.json", "OUTSIDE file\n");
  write(t.base / "OUTSIDE_dir" / "OUTSIDE_entry.log", "OUTSIDE entry\n");
  fs::create_symlink("../OUTSIDE.json", t.root / "link_file");
  fs::create_symlink("../OUTSIDE_dir", t.root / "link_dir");
  fs::create_symlink("/etc", t.root / "sub" / "link_etc");
  fs::create_symlink("a.log", t.root / "link_inside");
  return t;
}

const Tree& tree() {
  static const Tree t = [] {
    Tree made = makeTree();
    std::atexit([] { std::error_code ec; fs::remove_all(tree().base, ec); });
    return made;
  }();
  return t;
}

bool below(const fs::path& p, const fs::path& root) {
  const std::string s = p.string(), r = root.string() + "/";
  return s.starts_with(r);
}

// Only listings show what is on disk; redirects and refusals may echo the
// request's own names.
void checkText(const TextResponse& res) {
  if (res.result() == http::status::ok) {
    FUZZ_CHECK(res.body().find(kOutside) == std::string::npos);
    FUZZ_CHECK(res.body().find("passwd") == std::string::npos);  // nothing from /etc
  }
  if (res.result() == http::status::moved_permanently) {
    auto location = res.find(http::field::location);
    FUZZ_CHECK(location != res.end());
    FUZZ_CHECK(std::string_view(location->value().data(), location->value().size()).starts_with("/logs/"));
  }
}

void checkFile(FileResponse& res, const fs::path& realRoot) {
  const int fd = res.body().file().native_handle();
  std::error_code ec;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(below(opened, realRoot));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const fs::path realRoot = fs::canonical(tree().root);
  Reply reply = ServeStatic(tree().root, "/logs/", path);
  if (auto* text = std::get_if<TextResponse>(&reply)) {
    checkText(*text);
  } else {
    checkFile(std::get<FileResponse>(reply), realRoot);
  }
  return 0;
}
