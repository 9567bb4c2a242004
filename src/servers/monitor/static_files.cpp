#include "servers/monitor/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

namespace hp::monitor::detail {
namespace fs = std::filesystem;

namespace {

// The path's names with "." and empty names dropped and each ".." removing
// the name before it; a ".." at the top stays at the top.
std::vector<std::string> cleanNames(std::string_view path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, end - start);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.emplace_back(name);
    }
    start = end + 1;
  }
  return names;
}

bool within(const fs::path& p, const fs::path& root) {
  auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The real path of `p` when it exists and lies under `realRoot`.
bool resolveWithin(const fs::path& p, const fs::path& realRoot, fs::path& real) {
  std::error_code ec;
  real = fs::canonical(p, ec);
  return !ec && within(real, realRoot);
}

std::string_view contentType(const fs::path& file) {
  static const std::map<std::string, std::string_view> types{
      {".log", kPlainText},           {".txt", kPlainText},
      {".html", kHtml},               {".htm", kHtml},
      {".json", "application/json"},  {".xml", "text/xml; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".gif", "image/gif"},          {".svg", "image/svg+xml"},
      {".gz", "application/gzip"},
  };
  auto it = types.find(file.extension().string());
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// A regular file's content, streamed. Opened without following a final link
// and without blocking, so a link swapped in or a pipe placed in the tree
// cannot lead elsewhere or stall the server.
Reply serveFile(const fs::path& real) {
  int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NotFound();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotFound();
  }
  boost::beast::file file;
  file.native_handle(fd);
  FileResponse res{http::status::ok, 11};
  boost::beast::error_code ec;
  res.body().reset(std::move(file), ec);
  if (ec) return NotFound();
  std::string_view type = contentType(real);
  res.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.prepare_payload();
  return res;
}

// Entries sorted by name, subdirectories with a trailing "/". Links are
// neither followed nor marked, so the listing tells nothing about where they lead.
Reply listDirectory(const fs::path& real) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(real, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) return Text(http::status::internal_server_error, "Error reading directory\n");
  std::sort(names.begin(), names.end());
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    bool dir = name.back() == '/';
    std::string href = UrlEscape(dir ? std::string_view(name).substr(0, name.size() - 1) : name) + (dir ? "/" : "");
    html += fmt::format("<a href=\"{}\">{}</a>\n", HtmlEscape(href), HtmlEscape(name));
  }
  html += "</pre>\n";
  return Text(http::status::ok, std::move(html), kHtml);
}

}  // namespace

fs::path ServedRoot(const std::string& logPath) {
  // The log directory's name ends with a character that cannot be "/", so the
  // part before the last "/" is the directory that holds the log directory.
  std::string withName = logPath + "\\";
  size_t slash = withName.rfind('/');
  fs::path dir = slash == std::string::npos ? "." : slash == 0 ? "/" : withName.substr(0, slash);
  fs::path root = fs::absolute(dir).lexically_normal();
  if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // drop a trailing "/"
  return root;
}

Reply ServeStatic(const fs::path& root, std::string_view prefix, std::string_view path) {
  std::vector<std::string> names = cleanNames(path);
  bool trailingSlash = path.empty() || path.back() == '/';

  // Every step ends in the real path and checks it is still below the real
  // root, so neither ".." nor a symbolic link reaches outside.
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return NotFound();
  fs::path wanted = realRoot;
  for (const std::string& name : names) wanted /= name;
  fs::path real;
  if (!resolveWithin(wanted, realRoot, real)) return NotFound();

  if (!fs::is_directory(real, ec)) {
    if (trailingSlash) return NotFound();
    return serveFile(real);
  }
  if (!trailingSlash) {
    std::string location(prefix);
    for (const std::string& name : names) location += UrlEscape(name) + "/";
    return Redirect(location);
  }
  fs::path index;
  if (resolveWithin(real / "index.html", realRoot, index) && fs::is_regular_file(index, ec)) return serveFile(index);
  return listDirectory(real);
}

}  // namespace hp::monitor::detail
