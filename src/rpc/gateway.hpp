#pragma once
// Inside the server: what the JSON-RPC and HTTP gateways make of one parsed
// HTTP request and of its reply, apart from any connection. Not for use
// outside src/rpc.
#include <string>
#include <utility>  // before Beast's Asio: its coroutine support needs it first with Boost 1.74
#include <variant>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"

namespace hp::rpc::detail {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

enum class GatewayKind { None, JsonRpc, Http };

// The gateway of a connection, told once from the headers of its first
// request; None closes the connection.
GatewayKind ClassifyGateway(const HttpRequest& req);

// A gateway request in the terms of a native one.
struct GatewayCall {
  RpcHeader header;
  std::string servicePath;
  std::string serviceMethod;
  Metadata metadata;
};

// HTTP gateway: the call, whose payload is the request body, or the answer
// to send at once (a method other than POST, GET and PUT, or a missing or
// malformed gateway header).
std::variant<GatewayCall, HttpResponse> ReadHttpCall(const HttpRequest& req);
// The answer to a handled call; `version` is the request's HTTP version.
HttpResponse HttpAnswer(unsigned version, Reply reply);

struct JsonRpcCall {
  GatewayCall call;     // one-way for a notification
  std::string params;   // the payload: "params" as JSON text
  nlohmann::json id;    // echoed in the answer
};

// JSON-RPC gateway: the call, or the error response to send at once.
std::variant<JsonRpcCall, std::string> ReadJsonRpcCall(const HttpRequest& req);
// The JSON-RPC response to a handled call.
std::string JsonRpcAnswer(const nlohmann::json& id, Reply reply);

}  // namespace hp::rpc::detail
