#pragma once
// Makes the process-wide logger write every level to a file of its own (and
// nothing to the console) for as long as a test lives, and reads it back.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "log/logger.hpp"

namespace hp::testing {

class LogCapture {
 public:
  LogCapture() { log::Export(log::New("fatal", "debug", dir_.path().string())); }

  // Each line as level tag and message ("[D]text"), without its time header.
  std::vector<std::string> Lines() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());  // one per hour, named by date and hour
    std::vector<std::string> lines;
    for (const auto& file : files) {
      const std::string text = dir_.Read(file.filename().string());
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start + kTimeHeader, end - start - kTimeHeader));
      }
    }
    return lines;
  }

  // How many lines are exactly `line`.
  long Count(const std::string& line) const {
    const auto lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }

  // How many lines start with `prefix`.
  long CountStarting(const std::string& prefix) const {
    const auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  static constexpr size_t kTimeHeader = 14;  // "MM-DD hh:mm:ss"
  TempDir dir_;
};

}  // namespace hp::testing
