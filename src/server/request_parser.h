// Reading a request from the bytes of a connection: Beast's parser with the
// server's limits, the checks a request header must pass, and the answer to
// a request that cannot be served. Sessions use these step by step as bytes
// arrive; ParseRequest runs them over bytes at hand, for tests and fuzzing.
// Pure functions; a parser belongs to one thread at a time.
//
// The answers are those of Go's net/http server (1.22), which clients and
// tests see: plain text "<code> <text><detail>" and the connection closed.
//   400  malformed syntax or target; no Host in HTTP/1.1 (": missing
//        required Host header"); several Host headers (": too many Host
//        headers")
//   413  a body beyond the limit          431  a header beyond the limit
//   417  an Expect other than "100-continue"
//   501  "Unsupported transfer encoding": any transfer coding but one plain
//        "chunked", which would leave the body's length unknown (and the
//        next request's start ambiguous)
//   505  a well-formed version other than 1.x (": unsupported protocol
//        version")
// A read that fails because the peer went away or a deadline passed is
// answered with nothing: the connection just closes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "server/message.h"

namespace server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Why a request is answered without calling the handler.
struct Refusal {
  explicit Refusal(int status = 400, std::string detail = {}, std::string body = {})
      : status(status), detail(std::move(detail)), body(std::move(body)) {}

  int status;
  std::string detail;  // appended to "<code> <text>"
  std::string body;    // the whole text instead, when not empty

  // The plain-text answer.
  Response Reply() const;
};

void SetLimits(RequestParser& parser, size_t maxHeaderBytes, uint64_t maxBodyBytes);

// Fills req (everything but the body) from a parser whose header is done,
// and checks it; the refusal when it may not be served.
std::optional<Refusal> ReadHead(const RequestParser& parser, std::string remoteAddr, Request& req);

// Whether the client waits for "100 Continue" before it sends the body.
bool WantsContinue(const RequestParser& parser, const Request& req);

// The answer to a failed read, or none when the connection is to close
// quietly. buffered is what was received but not parsed (its first line
// tells a malformed version from an unsupported one).
std::optional<Refusal> RefusalOf(const boost::beast::error_code& ec, std::string_view buffered);

// One request from bytes, read as a connection reads them and with the
// client gone after them: the request (with its body) or the refusal, or
// neither when the bytes end before a whole request.
struct ParsedRequest {
  std::optional<Request> request;
  std::optional<Refusal> refusal;
  size_t consumed = 0;  // bytes of the request, where one was read
};
ParsedRequest ParseRequest(std::string_view bytes, size_t maxHeaderBytes = 16 * 1024,
                           uint64_t maxBodyBytes = 8 * 1024 * 1024);

}  // namespace server
