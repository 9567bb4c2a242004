// The HTTP and JSON-RPC gateways of the service port. The input is what a
// client sends on a connection that is not a native one: it is parsed as the
// gateway's connection parses it, classified, read into a call or an
// immediate answer, and the call is answered once with a reply and once with
// an error reply.
//
// Properties: every answer is a well-formed HTTP response that reads back
// with the header values that were set; JSON-RPC answers are JSON objects that
// carry the request's id; a call names a service, a method and a known
// encoding range.
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.hpp"
#include "platform/settings.hpp"
#include "rpc/gateway.hpp"

namespace {

namespace http = boost::beast::http;
using namespace hp::rpc;
using namespace hp::rpc::detail;
using nlohmann::json;

constexpr size_t kBodyLimit = 64 << 20;  // the gateway's default

// Feeds `bytes` to `parser` as reads that end with them would; false unless a
// whole message was parsed. "need_more" asks for bytes beyond these, which
// never come.
template <class Parser>
bool parseAll(Parser& parser, std::string_view bytes) {
  parser.eager(true);
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec || used == 0) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Serialises `res` as the connection writes it and reads it back as a client would.
HttpResponse checkWellFormed(HttpResponse res, bool keepAlive) {
  res.keep_alive(keepAlive);
  res.prepare_payload();
  std::ostringstream wire;
  wire << res;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  FUZZ_CHECK(parseAll(parser, wire.str()));
  HttpResponse back = parser.release();
  FUZZ_CHECK(back.result_int() == res.result_int());
  FUZZ_CHECK(back.body() == res.body());
  for (const auto& field : res) {
    auto it = back.find(field.name_string());
    FUZZ_CHECK(it != back.end());
    FUZZ_CHECK(trimmed({it->value().data(), it->value().size()}) ==
               trimmed({field.value().data(), field.value().size()}));
  }
  return back;
}

json parseJsonAnswer(const HttpResponse& res) {
  json answer = json::parse(res.body(), nullptr, false);
  FUZZ_CHECK(answer.is_object());
  FUZZ_CHECK(answer.value("jsonrpc", json()) == "2.0");
  FUZZ_CHECK(answer.contains("id"));
  return answer;
}

HttpResponse jsonResponse(const HttpRequest& req, std::string body) {
  HttpResponse res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

// The error texts a reply can carry: the server's own for an unknown service,
// and whatever an operation's failure says (here the request body).
Reply errorReply(const GatewayCall& call, std::string_view path, std::string_view method, std::string text) {
  Reply reply{call.header.ResponseHeader(), path, method, {}, {}};
  reply.header.SetStatus(MessageStatus::Error);
  reply.metadata[hp::platform::Settings().RpcErrorKey] = std::move(text);
  return reply;
}

void checkHttp(const HttpRequest& req) {
  auto read = ReadHttpCall(req);
  if (auto* answer = std::get_if<HttpResponse>(&read)) {
    checkWellFormed(std::move(*answer), req.keep_alive());
    return;
  }
  const GatewayCall& call = std::get<GatewayCall>(read);
  FUZZ_CHECK(!call.servicePath.empty() && !call.serviceMethod.empty());
  Reply ok{call.header.ResponseHeader(), call.servicePath, call.serviceMethod, call.metadata, req.body()};
  HttpResponse back = checkWellFormed(HttpAnswer(req.version(), std::move(ok)), req.keep_alive());
  FUZZ_CHECK(back.body() == req.body());
  const std::string unknown = hp::platform::Settings().RpcErrorPrefix + "can't find service " + call.servicePath;
  checkWellFormed(HttpAnswer(req.version(), errorReply(call, call.servicePath, call.serviceMethod, unknown)),
                  req.keep_alive());
  checkWellFormed(HttpAnswer(req.version(), errorReply(call, call.servicePath, call.serviceMethod, req.body())),
                  req.keep_alive());
}

void checkJsonRpc(const HttpRequest& req) {
  auto read = ReadJsonRpcCall(req);
  if (auto* answer = std::get_if<std::string>(&read)) {
    json error = parseJsonAnswer(checkWellFormed(jsonResponse(req, std::move(*answer)), req.keep_alive()));
    FUZZ_CHECK(error.contains("error"));
    return;
  }
  const JsonRpcCall& call = std::get<JsonRpcCall>(read);
  FUZZ_CHECK(!call.call.servicePath.empty());
  FUZZ_CHECK(call.params.empty() || !json::parse(call.params, nullptr, false).is_discarded());
  Reply ok{call.call.header.ResponseHeader(), call.call.servicePath, call.call.serviceMethod, {}, call.params};
  json result = parseJsonAnswer(checkWellFormed(jsonResponse(req, JsonRpcAnswer(call.id, std::move(ok))), true));
  FUZZ_CHECK(result["id"] == call.id);
  FUZZ_CHECK(result["result"] == (call.params.empty() ? json() : json::parse(call.params)));
  json failed = parseJsonAnswer(checkWellFormed(
      jsonResponse(req, JsonRpcAnswer(call.id, errorReply(call.call, call.call.servicePath, call.call.serviceMethod,
                                                          req.body()))),
      true));
  FUZZ_CHECK(failed["id"] == call.id);
  FUZZ_CHECK(failed["error"]["code"] == -32603);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hp::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (!parseAll(parser, {reinterpret_cast<const char*>(data), size})) return 0;
  const HttpRequest req = parser.release();
  switch (ClassifyGateway(req)) {
    case GatewayKind::None: break;
    case GatewayKind::Http: checkHttp(req); break;
    case GatewayKind::JsonRpc: checkJsonRpc(req); break;
  }
  return 0;
}
