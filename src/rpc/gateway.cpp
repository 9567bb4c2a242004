// The two HTTP faces of the service port: the JSON-RPC 2.0 gateway and the
// HTTP gateway. Both turn a request into the same handling as a native frame.
#include "rpc/gateway.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "log/logger.hpp"
#include "platform/settings.hpp"
#include "utils/url_query.hpp"

namespace hp::rpc::detail {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Gateway header names, shared by every program of the platform.
constexpr std::string_view kVersion = "Rpc-Version";
constexpr std::string_view kMessageId = "Rpc-Message-Id";
constexpr std::string_view kHeartbeat = "Rpc-Heartbeat";
constexpr std::string_view kOneway = "Rpc-Oneway";
constexpr std::string_view kStatus = "Rpc-Status";
constexpr std::string_view kSerializeType = "Rpc-Serialize-Type";
constexpr std::string_view kMeta = "Rpc-Meta";
constexpr std::string_view kServicePath = "Rpc-Service-Path";
constexpr std::string_view kServiceMethod = "Rpc-Service-Method";
constexpr std::string_view kErrorMessage = "Rpc-Error-Message";
// The gateway headers that headerError echoes. The status and error-message headers are left out
// because it writes those two itself.
constexpr std::string_view kRequestFamily[] = {kVersion, kMessageId, kHeartbeat, kOneway, kSerializeType,
                                               kMeta, kServicePath, kServiceMethod};

// 67108864 bytes, which readHeader uses when MaxMessageLength is 0.
constexpr uint64_t kDefaultBodyLimit = 64 << 20;

// Copying and writing a JSON value recurse once per level of nesting, so a
// JSON-RPC body nested deeper than any call needs is refused as unreadable
// before either could exhaust the stack.
constexpr int kMaxJsonDepth = 256;

using Request = HttpRequest;
using Response = HttpResponse;

// The result points into `req`, so it must not outlive the request or a change to its headers. A
// missing header and an empty one both come back empty, and the callers treat the two alike.
std::string_view header(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  return {it->value().data(), it->value().size()};
}

// Header values cannot carry line breaks or other control characters; error
// texts (with stack traces and the caller's own bytes) can.
std::string headerSafe(std::string_view text) {
  std::string out(text);
  // The byte is taken as unsigned, so UTF-8 bytes of 0x80 and above are not mistaken for negative
  // control characters. Tabs stay, and "a\r\nb" becomes "a", two spaces and "b".
  std::replace_if(out.begin(), out.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }, ' ');
  return out;
}

// The first value of each key of "Rpc-Meta", plus "Authorization" as "__AUTH".
Metadata requestMetadata(const Request& req) {
  Metadata metadata;
  for (auto& [key, values] : utils::ParseQuery(header(req, kMeta)))
    if (!values.empty()) metadata.emplace(key, std::move(values.front()));
  // Assigned rather than emplaced, so the Authorization header replaces an "__AUTH" entry that
  // came in through Rpc-Meta.
  if (auto auth = header(req, "Authorization"); !auth.empty()) metadata["__AUTH"] = std::string(auth);
  return metadata;
}

// The whole text must be a number that fits T. "12x" fails because parsing stops before the end,
// and "256" fails for a uint8_t because it is out of range. Spaces and a plus sign are refused
// too.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool methodNamed(http::verb verb, std::initializer_list<http::verb> verbs) {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Header problems are answered with status 200, the request's gateway
// headers echoed and the error in the error-message header.
Response headerError(const Request& req, const std::string& text) {
  Response res{http::status::ok, req.version()};
  for (std::string_view name : kRequestFamily)
    if (auto v = header(req, name); !v.empty())
      res.set(beast::string_view(name.data(), name.size()), beast::string_view(v.data(), v.size()));
  res.set(beast::string_view(kStatus.data(), kStatus.size()), "Error");
  // The text can quote the caller's own header value, so it is filtered before it becomes a header
  // again.
  res.set(beast::string_view(kErrorMessage.data(), kErrorMessage.size()), headerSafe(text));
  return res;
}

std::string jsonRpcError(const nlohmann::json& id, int code, const std::string& message) {
  // ordered_json keeps the members in the order written here, where plain json would sort them by
  // key.
  nlohmann::ordered_json out{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  return out.dump();
}

}  // namespace

// The JSON-RPC header is tested first, so it decides whatever the method is, but its value must be
// exactly "true". The method list is wider than the one in ReadHttpCall on purpose of the outcome:
// a DELETE counts as HTTP and gets a 405 answer, while a PATCH gives None and the connection is
// closed.
GatewayKind ClassifyGateway(const Request& req) {
  if (header(req, "X-JSONRPC-2.0") == "true") return GatewayKind::JsonRpc;
  if (methodNamed(req.method(), {http::verb::options, http::verb::get, http::verb::head, http::verb::post,
                                 http::verb::put, http::verb::delete_, http::verb::trace, http::verb::connect})) {
    return GatewayKind::Http;
  }
  return GatewayKind::None;
}

// The checks run in a fixed order and the first failure is the answer. An absent version or
// message id is not a failure and leaves 0, whereas path, method and serialize type are required.
std::variant<GatewayCall, Response> ReadHttpCall(const Request& req) {
  if (!methodNamed(req.method(), {http::verb::post, http::verb::get, http::verb::put})) {
    return Response{http::status::method_not_allowed, req.version()};
  }
  GatewayCall call;
  RpcHeader& h = call.header;
  std::string_view text;
  uint8_t version = 0;
  uint64_t seq = 0;
  unsigned encoding = 0;
  if (text = header(req, kVersion); !text.empty() && !parseNumber(text, version))
    return headerError(req, "invalid " + std::string(kVersion) + ": " + std::string(text));
  if (text = header(req, kMessageId); !text.empty() && !parseNumber(text, seq))
    return headerError(req, "invalid " + std::string(kMessageId) + ": " + std::string(text));
  h.SetVersion(version);
  h.SetSeq(seq);
  // Heartbeat and one-way are told by presence: any non-empty value sets the bit, even "false" or
  // "0".
  h.SetHeartbeat(!header(req, kHeartbeat).empty());
  h.SetOneway(!header(req, kOneway).empty());

  call.servicePath = header(req, kServicePath);
  // Without the path header the request target serves, cut at the query and with one leading slash
  // removed: "/Arith?x=1" gives "Arith" and "/a/b" gives "a/b". A bare "/" leaves nothing and is
  // refused below.
  if (call.servicePath.empty()) {
    std::string_view target(req.target().data(), req.target().size());
    call.servicePath = target.substr(0, target.find('?'));
    if (!call.servicePath.empty() && call.servicePath.front() == '/') call.servicePath.erase(0, 1);
  }
  if (call.servicePath.empty()) return headerError(req, "empty servicepath");
  call.serviceMethod = header(req, kServiceMethod);
  if (call.serviceMethod.empty()) return headerError(req, "empty servicemethod");
  text = header(req, kSerializeType);
  if (text.empty()) return headerError(req, "empty serialized type");
  // The encoding occupies four bits of the header. SetEncoding would shift 16 out of the byte and
  // store 0, so larger values have to be stopped here.
  if (!parseNumber(text, encoding) || encoding > 15)
    return headerError(req, "invalid " + std::string(kSerializeType) + ": " + std::string(text));
  h.SetEncoding(static_cast<uint8_t>(encoding));
  call.metadata = requestMetadata(req);
  return call;
}

Response HttpAnswer(unsigned version, Reply reply) {
  auto set = [](Response& res, std::string_view name, std::string_view value) {
    // Path, method and error text can hold bytes that a header may not, so each value set through
    // this helper is filtered.
    res.set(beast::string_view(name.data(), name.size()), headerSafe(value));
  };
  Response res{http::status::ok, version};
  set(res, kVersion, std::to_string(reply.header.Version()));
  set(res, kMessageId, std::to_string(reply.header.Seq()));
  set(res, kServicePath, reply.servicePath);
  set(res, kServiceMethod, reply.serviceMethod);
  set(res, kSerializeType, std::to_string(reply.header.Encoding()));
  const std::string& errorKey = platform::Settings().RpcErrorKey;
  // An error reply carries just its text, found in the metadata under RpcErrorKey; a missing entry
  // gives an empty text. The other metadata and the payload are not sent.
  if (reply.header.Status() == MessageStatus::Error) {
    res.result(http::status::internal_server_error);
    set(res, kStatus, "Error");
    set(res, kErrorMessage, reply.metadata[errorKey]);
  } else {
    utils::QueryValues meta;
    // EncodeQuery takes a list of values per key, so each metadata value becomes a list of one.
    for (auto& [k, v] : reply.metadata) meta[k].push_back(v);
    if (!meta.empty()) set(res, kMeta, utils::EncodeQuery(meta));
    res.body() = std::move(reply.payload);
  }
  return res;
}

std::variant<JsonRpcCall, std::string> ReadJsonRpcCall(const Request& req) {
  using nlohmann::json;
  bool tooDeep = false;
  // The callback only notes the depth. It returns true even when the limit is passed, so parsing
  // runs to its end and the body is refused afterwards as a whole.
  auto depthCheck = [&](int depth, json::parse_event_t, json&) {
    tooDeep = tooDeep || depth > kMaxJsonDepth;
    return true;
  };
  // The last argument turns exceptions off: malformed or empty text yields a discarded value,
  // which the next check catches.
  json body = json::parse(req.body(), depthCheck, false);
  // An array, and so a JSON-RPC batch, is refused here. A missing "jsonrpc" member is accepted,
  // but one that is present must equal "2.0". The answer has a null id because none has been read
  // yet.
  if (tooDeep || body.is_discarded() || !body.is_object() ||
      (body.contains("jsonrpc") && body["jsonrpc"] != "2.0")) {
    return jsonRpcError(json(nullptr), -32700, "parse error: the body is not a JSON-RPC 2.0 request");
  }
  JsonRpcCall out;
  out.id = body.contains("id") ? body["id"] : json(nullptr);
  // What counts is whether the member exists: an explicit "id": null is still a call that gets an
  // answer, with null as its id.
  const bool notification = !body.contains("id");
  // Fetched as json first, because asking value() for a string throws when the member has another
  // type. A missing or non-string method ends up empty and is refused below for having no dot.
  const std::string method = body.value("method", json("")).is_string() ? body.value("method", "") : "";
  // The last dot separates the two, so "a.b.Add" gives path "a.b" and method "Add". A dot at
  // position 0 would leave an empty path.
  const size_t dot = method.rfind('.');
  if (dot == std::string::npos || dot == 0) return jsonRpcError(out.id, -32601, "must contains servicepath and method");
  out.call.servicePath = method.substr(0, dot);
  out.call.serviceMethod = method.substr(dot + 1);
  out.params = body.contains("params") ? body["params"].dump() : std::string();
  out.call.header.SetEncoding(1);  // JSON
  out.call.header.SetOneway(notification);
  out.call.metadata = requestMetadata(req);
  return out;
}

std::string JsonRpcAnswer(const nlohmann::json& id, Reply reply) {
  if (reply.header.Status() == MessageStatus::Error) {
    return jsonRpcError(id, -32603, reply.metadata[platform::Settings().RpcErrorKey]);
  }
  // The payload is spliced in as text without being parsed, so it must itself be one JSON value.
  // Id 7 and payload {"c":6} give {"jsonrpc":"2.0","id":7,"result":{"c":6}}.
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" +
         (reply.payload.empty() ? std::string("null") : reply.payload) + "}";
}

namespace {

// Serves one connection as a loop: readHeader, onHeader, onRequest, a handler, write, and back to
// readHeader. The next read starts only when a write has completed, so a request must lead to
// exactly one write or the loop stalls or overlaps. Nothing else stores the session: the pending
// handlers hold it through shared_from_this.
class HttpSession final : public Responder, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::socket> socket, std::string initial)
      : state_(std::move(state)), socket_(std::move(socket)) {
    // These bytes have already been taken from the socket, so they go into the buffer first and
    // the parser sees them ahead of anything read later.
    auto room = buffer_.prepare(initial.size());
    std::memcpy(room.data(), initial.data(), initial.size());
    buffer_.commit(initial.size());
  }

  void Start() { readHeader(); }

  bool Native() const override { return false; }

  void Respond(Reply&& reply) override {
    // The reply is posted to the socket's executor rather than written on the caller's thread, so
    // session members are touched there. The captured pointer keeps the session alive until the
    // job runs.
    asio::post(socket_->get_executor(),
               [self = shared_from_this(), reply = std::move(reply)]() mutable { self->answer(std::move(reply)); });
  }

 private:
  void readHeader() {
    // A Beast parser handles a single message, so each request gets a fresh one. The buffer is
    // kept, since it may already hold the start of the next request.
    parser_.emplace();
    const uint64_t limit = platform::Settings().MaxMessageLength;
    parser_->body_limit(limit ? limit : kDefaultBodyLimit);
    http::async_read_header(*socket_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) return close();
    // Later requests on the connection keep this mode even if their own headers would say
    // otherwise.
    if (!mode_) {
      // Classified once, by the first request.
      mode_ = ClassifyGateway(parser_->get());
      if (mode_ == GatewayKind::None) return close();
    }
    // The body is read in a second step, so a connection of no known kind is closed before its
    // body is awaited.
    http::async_read(*socket_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(const beast::error_code& ec) {
    if (ec) return close();
    // The request has to stay in place until its response is written: the HTTP version and the
    // keep-alive choice are taken from it.
    request_ = parser_->release();
    if (state_->stopping.load(std::memory_order_acquire)) return close();  // no new work once stopping
    if (mode_ == GatewayKind::JsonRpc) return handleJsonRpc();
    handleHttp();
  }

  // ---- HTTP gateway

  void handleHttp() {
    auto read = ReadHttpCall(request_);
    if (auto* answer = std::get_if<Response>(&read)) return write(std::move(*answer));
    call_ = std::move(std::get<GatewayCall>(read));
    // A heartbeat counts as answered through Respond even when it is also marked one-way. Just a
    // one-way call that is no heartbeat gets the empty 200 below.
    const bool replies = call_.header.IsHeartbeat() || !call_.header.IsOneway();
    Detach(Dispatch(*state_, shared_from_this(), call_.header, call_.servicePath, call_.serviceMethod,
                    std::move(call_.metadata), request_.body(), std::chrono::steady_clock::now()));
    if (!replies) write(Response{http::status::ok, request_.version()});
  }

  // ---- JSON-RPC gateway

  void handleJsonRpc() {
    auto read = ReadJsonRpcCall(request_);
    if (auto* answer = std::get_if<std::string>(&read)) return writeJson(std::move(*answer));
    jsonRpc_ = std::move(std::get<JsonRpcCall>(read));
    const GatewayCall& call = jsonRpc_.call;
    const bool notification = call.header.IsOneway();
    Detach(Dispatch(*state_, shared_from_this(), call.header, call.servicePath, call.serviceMethod,
                    std::move(jsonRpc_.call.metadata), jsonRpc_.params, std::chrono::steady_clock::now()));
    // A notification has no JSON-RPC response, but the HTTP client still waits for one, so it gets
    // an empty 200.
    if (notification) write(Response{http::status::ok, request_.version()});
  }

  void writeJson(std::string body) {
    // JSON-RPC errors travel with status 200 as well; the body tells them apart.
    Response res{http::status::ok, request_.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    write(std::move(res));
  }

  // ----

  void answer(Reply reply) {
    if (mode_ == GatewayKind::JsonRpc) return writeJson(JsonRpcAnswer(jsonRpc_.id, std::move(reply)));
    write(HttpAnswer(request_.version(), std::move(reply)));
  }

  void write(Response res) {
    res.keep_alive(request_.keep_alive());
    // Sets the content length from the body, so the body must be final by now.
    res.prepare_payload();
    // async_write refers to the message until it completes, so the message is moved into a member
    // first.
    response_ = std::move(res);
    http::async_write(*socket_, response_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    // Errors are ignored because the peer may already have closed the connection.
    beast::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
  }

  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<tcp::socket> socket_;
  beast::flat_buffer buffer_;
  std::optional<GatewayKind> mode_;  // empty until the first request's headers tell
  // One request at a time: these belong to the request being handled.
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Response response_;
  GatewayCall call_;      // HTTP gateway
  JsonRpcCall jsonRpc_;  // JSON-RPC gateway
};

}  // namespace

void StartGateway(std::shared_ptr<ServerState> state, std::shared_ptr<tcp::socket> socket, std::string initial) {
  // The session must be owned by a shared_ptr before Start runs, because shared_from_this does not
  // work inside the constructor.
  std::make_shared<HttpSession>(std::move(state), std::move(socket), std::move(initial))->Start();
}

}  // namespace hp::rpc::detail
