// Reading one request from bytes as a connection does: what is handed to
// the handler, and the exact answer to what is refused.
#include "server/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

TEST(ParseRequest, WholeRequestsAndTheirBodies) {
  const std::string chunked =
      "POST /up?x=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // The start of a second request follows the first, so the parser has more bytes than it needs.
  // Only the first request's length may count as consumed.
  auto p = ParseRequest(chunked + "GET /next HTTP/1.1\r\n");
  ASSERT_TRUE(p.request);
  EXPECT_FALSE(p.refusal);
  EXPECT_EQ(p.request->method, "POST");
  EXPECT_EQ(p.request->rawPath, "/up");
  EXPECT_EQ(p.request->rawQuery, "x=1");
  // The two chunks, 3 bytes "abc" and 2 bytes "de", arrive joined, with the size lines and the
  // closing zero chunk removed.
  EXPECT_EQ(p.request->body, "abcde");
  EXPECT_EQ(p.request->Header("host"), "t");
  EXPECT_EQ(p.consumed, chunked.size());  // the next request is left alone

  auto old = ParseRequest("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.request);
  // The version is held as one number, major times ten plus minor, so 1.0 gives 10. This request
  // has no Host header and is still accepted, while the same omission under 1.1 is refused with
  // 400.
  EXPECT_EQ(old.request->version, 10);

  // Cut off: neither a request nor an answer, as when the client goes away.
  for (const char* partial : {"", "GET / HTTP/1.1\r\nHost: t\r\n",
                              "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab"}) {
    // The three inputs stop at different points: before any byte, before the blank line that ends
    // the headers, and after 2 of the 5 declared body bytes.
    auto cut = ParseRequest(partial);
    EXPECT_FALSE(cut.request) << partial;
    EXPECT_FALSE(cut.refusal) << partial;
  }
}

TEST(ParseRequest, RefusalsAndTheirTexts) {
  const struct {
    std::string name, bytes;
    int status;
    std::string body;
  } cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"bad target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"bad syntax", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400, "400 Bad Request"},
      {"malformed version", "GET / HTTP/x.y\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
      {"other version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505,
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417,
       "417 Expectation Failed"},
      {"header limit", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"body limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n", 413,
       "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both limits are 64, so the 100-byte header value and the declared length of 65 each go over.
    // The body row sends no body bytes, so its 413 must come from Content-Length alone. Other rows
    // need short headers, or they could meet the header limit before the refusal they are meant to
    // show.
    auto p = ParseRequest(c.bytes, 64, 64);
    EXPECT_FALSE(p.request);
    ASSERT_TRUE(p.refusal);
    Response r = p.refusal->Reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace server
