/*
 * Matches each line against patterns for HELP, TYPE and samples and collects what does not fit
 * instead of stopping, so a test can show all the problems at once.
 */
#pragma once
// A strict reader of the Prometheus text exposition format, for tests of
// what the service renders.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hp::testing {

struct PrometheusText {
  std::vector<std::string> problems;       // lines that break the format
  std::map<std::string, std::string> samples;  // "name{labels}" -> value text
};

inline PrometheusText ParsePrometheusText(const std::string& text) {
  static const std::string name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
  static const std::string label = R"([a-zA-Z_][a-zA-Z0-9_]*="(?:\\[\\"n]|[^"\\\n])*")";
  static const std::regex sample("(" + name + ")((?:\\{" + label + "(?:," + label + ")*\\})?) " +
                                 R"((NaN|[+-]Inf|[+-]?[0-9]+(?:\.[0-9]*)?(?:[eE][+-]?[0-9]+)?))");
  static const std::regex help("# HELP (" + name + ") .*");
  static const std::regex type("# TYPE (" + name + ") (counter|gauge|histogram|summary|untyped)");
  PrometheusText out;
  std::set<std::string> typed;  // families whose TYPE line has been seen
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  // This needs the whole text, because getline returns a last line the same way with or without
  // its line feed.
  if (!text.empty() && text.back() != '\n') out.problems.push_back("no final line feed");
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) continue;
    if (std::regex_match(line, m, type)) {
      if (!typed.insert(m[1]).second) out.problems.push_back("second TYPE: " + line);
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      out.problems.push_back(line);
      continue;
    }
    std::string family = m[1];
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // Histogram samples carry a suffix that their TYPE line lacks: t_h_bucket belongs to t_h. A
      // name that is already typed is left alone, so a counter whose own name ends in _count keeps
      // it.
      if (!typed.count(family) && family.ends_with(suffix)) family.resize(family.size() - std::string(suffix).size());
    }
    if (!typed.count(family)) out.problems.push_back("sample before its TYPE: " + line);
    // The labels are part of the key, so series of one family do not collide. On a repeat the
    // first value stays.
    if (!out.samples.emplace(m[1].str() + m[2].str(), m[3]).second) out.problems.push_back("repeated: " + line);
  }
  return out;
}

}  // namespace hp::testing
