#pragma once
// Records of the core service: a message name and a JSON body out, a
// return code and a JSON body back. Shop requests travel as JSON inside
// Request.Data.
#include <cstdint>
#include <string>
#include <tuple>

#include "utils/record.hpp"

namespace hp::coreservice::client {

struct Request {
  std::string Msg;   // the message name, also the method called
  std::string Data;  // the message body, JSON

  static constexpr auto Fields() {
    return std::tuple{
        Field("Msg", &Request::Msg),
        Field("Data", &Request::Data),
    };
  }
  bool operator==(const Request&) const = default;
};

struct Response {
  int64_t RetCode = 0;
  List<std::string> Action;
  std::string Data;  // the answer body, JSON

  static constexpr auto Fields() {
    return std::tuple{
        Field("RetCode", &Response::RetCode),
        Field("Action", &Response::Action),
        Field("Data", &Response::Data),
    };
  }
  bool operator==(const Response&) const = default;
};

struct Reply {
  Response Resp;

  static constexpr auto Fields() { return std::tuple{Field("Resp", &Reply::Resp)}; }
  bool operator==(const Reply&) const = default;
};

// The fields every core service request starts with.
struct Request_base {
  int64_t UserId = 0;
  std::string IpAddress;

  static constexpr auto Fields() {
    return std::tuple{
        Field("UserId", &Request_base::UserId),
        Field("IpAddress", &Request_base::IpAddress),
    };
  }
  bool operator==(const Request_base&) const = default;
};

struct Shop_req : Request_base {
  std::string Currency;
  int64_t ShopType = 0;
  std::string ProductID;
  List<std::string> ProductIDs;
  int64_t Num = 0;
  int64_t PartnerId = 0;
  double Price = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Embed<Request_base>("Request_base"),
        Field("Currency", &Shop_req::Currency),
        Field("ShopType", &Shop_req::ShopType),
        Field("ProductID", &Shop_req::ProductID),
        Field("ProductIDs", &Shop_req::ProductIDs),
        Field("Num", &Shop_req::Num),
        Field("PartnerId", &Shop_req::PartnerId),
        Field("Price", &Shop_req::Price),
    };
  }
  bool operator==(const Shop_req&) const = default;
};

}  // namespace hp::coreservice::client
