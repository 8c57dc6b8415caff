/*
 * Turns the bytes of a connection into a Request, or into the Refusal that answers them. SetLimits
 * prepares a parser before it is fed; once the header is complete, ReadHead copies it out and
 * checks it, and RefusalOf translates parser errors into an answer or into silence. ParseRequest
 * runs these steps in that order over a buffer and moves the body across last.
 */
#include "server/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "core/status_text.h"
#include "core/text.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The first two errors belong to the HTTP parser's own category, so unless they were listed here
// RefusalOf would answer them with a 400.
bool isQuietReadError(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// Whether the request line ends in a version of the form HTTP/d.d: the
// parser refuses every version but 1.0 and 1.1 alike, while only a
// malformed one is a bad request.
bool wellFormedVersion(std::string_view data) {
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return false;
  // Nine is the length of " HTTP/d.d". In "GET / HTTP/2.0" the line ends at 14, so the slice
  // starts at 5, on the blank.
  std::string_view v = data.substr(eol - 9, 9);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]);
}

}  // namespace

Response Refusal::Reply() const {
  Response resp;
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  if (body.empty()) {
    resp.body = std::to_string(status) + " " + std::string(core::StatusText(status)) + detail;
  } else {
    resp.body = body;
  }
  return resp;
}

void SetLimits(RequestParser& parser, size_t maxHeaderBytes, uint64_t maxBodyBytes) {
  // The parser takes this limit as 32 bits, so maxHeaderBytes must fit in them.
  parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  parser.body_limit(maxBodyBytes);
}

std::optional<Refusal> ReadHead(const RequestParser& parser, std::string remoteAddr, Request& req) {
  const auto& msg = parser.get();
  // Starts from an empty request, so nothing of an earlier one in the same object survives.
  req = Request{};
  req.method = std::string(msg.method_string());
  req.version = static_cast<int>(msg.version());
  req.remoteAddr = std::move(remoteAddr);
  for (const auto& f : msg)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  // Beast packs the version as major times ten plus minor: 11 gives 1 and passes, 20 gives 2 and
  // does not. The checks from here on run in order, and the first to fail picks the answer.
  if (req.version / 10 != 1) return Refusal(505, ": unsupported protocol version");
  if (!SetTarget(req, msg.target()).ok()) return Refusal();
  int hosts = 0;
  int encodings = 0;
  std::string_view te;
  for (const auto& [k, v] : req.headers) {
    if (core::EqualFoldASCII(k, "Host")) hosts++;
    if (core::EqualFoldASCII(k, "Transfer-Encoding")) {
      encodings++;
      te = v;
    }
  }
  if (req.version >= 11 && hosts == 0 && req.method != "CONNECT") {
    return Refusal(400, ": missing required Host header");
  }
  if (hosts > 1) return Refusal(400, ": too many Host headers");
  // Only a lone "chunked" passes; a single header reading "gzip, chunked" is refused too.
  if (encodings > 1 || (encodings == 1 && !core::EqualFoldASCII(te, "chunked"))) {
    return Refusal(501, {}, "Unsupported transfer encoding");
  }
  std::string_view expect = req.Header("Expect");
  if (!expect.empty() && !core::EqualFoldASCII(expect, "100-continue")) return Refusal(417);
  return std::nullopt;
}

bool WantsContinue(const RequestParser& parser, const Request& req) {
  // ReadHead has already refused other Expect values, so a non-empty one is enough here. A parser
  // that is done has no body left to wait for.
  return !req.Header("Expect").empty() && req.version >= 11 && !parser.is_done();
}

std::optional<Refusal> RefusalOf(const beast::error_code& ec, std::string_view buffered) {
  if (ec == bhttp::error::header_limit) return Refusal(431);
  if (ec == bhttp::error::body_limit) return Refusal(413);
  if (ec == bhttp::error::bad_version && wellFormedVersion(buffered)) {
    return Refusal(505, ": unsupported protocol version");
  }
  // Errors from outside the parser's category, such as socket failures, also close quietly. What
  // remains is bad syntax, including a malformed version, and gets the default 400.
  if (isQuietReadError(ec) ||
      ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
    return std::nullopt;
  }
  return Refusal();
}

ParsedRequest ParseRequest(std::string_view bytes, size_t maxHeaderBytes, uint64_t maxBodyBytes) {
  ParsedRequest out;
  RequestParser parser;
  SetLimits(parser, maxHeaderBytes, maxBodyBytes);
  Request req;
  size_t used = 0;
  bool headRead = false;
  while (!parser.is_done()) {
    beast::error_code ec;
    size_t n = 0;
    // The parser may take only part of the bytes in one call, for instance just the header, so
    // each round offers the rest from used on.
    if (used < bytes.size()) {
      n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
    }
    const bool starved = ec == bhttp::error::need_more || (!ec && n == 0);
    if (starved) {
      // The client is gone: what is missing will not come.
      if (!parser.got_some()) return out;
      ec = {};
      // Lets the parser judge whether the input may end here. With a Content-Length of 5 and 3
      // body bytes it reports a partial message, which RefusalOf keeps silent about, so the result
      // holds neither request nor refusal.
      parser.put_eof(ec);
    }
    if (ec) {
      out.refusal = RefusalOf(ec, bytes.substr(used));
      return out;
    }
    if (parser.is_header_done() && !headRead) {
      headRead = true;
      // Checked as soon as the header is done, so a refused request returns before its body is
      // needed.
      out.refusal = ReadHead(parser, {}, req);
      if (out.refusal) return out;
    }
    if (starved) break;
  }
  if (!parser.is_done()) return out;
  req.body = std::move(parser.get().body());
  out.request = std::move(req);
  // Also the offset in bytes at which a following request would start.
  out.consumed = used;
  return out;
}

}  // namespace server
