#pragma once
// Records of the configuration store.
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::platformconfig::proto {

struct Request {
  std::string Name;   // the configuration key
  std::string Value;  // the value to store; empty when reading

  static constexpr auto Fields() {
    return std::tuple{
        Field("Name", &Request::Name),
        Field("Value", &Request::Value),
    };
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  std::string Data;  // the stored value
  hp::List<std::string> List;

  static constexpr auto Fields() {
    return std::tuple{
        Field("Data", &Response::Data),
        Field("List", &Response::List),
    };
  }
  bool operator==(const Response&) const = default;
};

}  // namespace hp::platformconfig::proto
