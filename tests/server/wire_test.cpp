// The bytes of a reply: status line, the headers the server owns, and when
// a body is sent.
#include "server/wire.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace server {
namespace {

// The reply with its Date header (which changes) replaced by "Date: *".
std::string wire(const Response& resp, bool head = false, bool close = false,
                 bool keepAliveHeader = false) {
  Framing f;
  f.head = head;
  f.close = close;
  f.keepAliveHeader = keepAliveHeader;
  std::string out;
  SerializeReply(resp, f, out);
  return std::regex_replace(out,
                            std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "Date: *\r\n");
}

Response reply(int status, std::string body = {}, Headers headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(Wire, StatusLineHeadersAndBody) {
  const struct {
    std::string name;
    std::string got, want;
  } cases[] = {
      {"plain", wire(reply(200, "hi", {{"Content-Type", "text/plain"}})),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nContent-Length: 2\r\n\r\nhi"},
      {"phrase from the shared table", wire(reply(413)),
       "HTTP/1.1 413 Request Entity Too Large\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"code without a phrase", wire(reply(599, "x")),
       "HTTP/1.1 599 status code 599\r\nDate: *\r\nContent-Length: 1\r\n\r\nx"},
      // The server frames the reply itself; a handler's Date stays.
      {"owned headers",
       wire(reply(200, "abc",
                  {{"Content-Length", "99"},
                   {"Connection", "keep-alive"},
                   {"Transfer-Encoding", "chunked"},
                   {"Date", "yesterday"}}),
            false, true),
       "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 3\r\nConnection: "
       "close\r\n\r\nabc"},
      {"HEAD keeps the length", wire(reply(200, "abc"), true),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\n"},
      {"kept HTTP/1.0", wire(reply(200), false, false, true),
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      // Statuses without a body: neither the body nor its length.
      {"204", wire(reply(204, "dropped")), "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {"304", wire(reply(304, "dropped")), "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n"},
      {"1xx", wire(reply(103, "dropped")), "HTTP/1.1 103 Early Hints\r\nDate: *\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace server
