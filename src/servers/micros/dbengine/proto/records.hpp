#pragma once
// Records of the database gateway, which runs a T-SQL batch and answers
// with the result as JSON.
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::dbengine::proto {

struct Request {
  std::string Name;  // the SQL batch

  static constexpr auto Fields() { return std::tuple{Field("Name", &Request::Name)}; }
  bool operator==(const Request&) const = default;
};

struct Response {
  std::string Data;  // the result as JSON

  static constexpr auto Fields() { return std::tuple{Field("Data", &Response::Data)}; }
  bool operator==(const Response&) const = default;
};

}  // namespace hp::dbengine::proto
