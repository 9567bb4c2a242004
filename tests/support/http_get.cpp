/*
 * Makes one blocking HTTP request on a fresh socket and folds every outcome into an HttpGetAnswer.
 * Exceptions from connecting or writing and the error code from reading both end as status 0 with
 * the reason as the body.
 */
#include "support/http_get.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace hp::testing {

HttpGetAnswer HttpGet(const std::string& host, uint16_t port, const std::string& target,
                      std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // make_address takes a numeric address only; a name such as "localhost" throws and so ends as
    // status 0.
    socket.connect({asio::ip::make_address(host), port});
    // Blocking reads and writes that give up after `timeout` each.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                     "\r\nConnection: close\r\n\r\n"));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 << 20 bytes is 64 MiB. A longer body makes the read fail, which gives status 0 and not a
    // shortened body.
    parser.body_limit(64 << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    // Whatever part of the answer had arrived by then is dropped.
    if (ec) return {0, ec.message()};
    return {static_cast<int>(parser.get().result_int()), parser.get().body()};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

}  // namespace hp::testing
