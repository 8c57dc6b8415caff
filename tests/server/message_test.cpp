// Requests as values: target parsing and query parameters.
#include "server/message.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(RequestTarget, Parsing) {
  Request r = NewRequest("GET", "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(r.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(r.path, "/a b/c/d");
  EXPECT_EQ(r.rawQuery, "x=1&y=%41");

  Request abs = NewRequest("GET", "http://example.com:80/p?q");
  EXPECT_EQ(abs.rawPath, "/p");
  EXPECT_EQ(abs.rawQuery, "q");

  for (const char* bad : {"/a%zz", "/a%4", "relative", "mailto:x"}) {
    Request req;
    req.method = "GET";
    EXPECT_FALSE(SetTarget(req, bad).ok()) << bad;
  }
}

TEST(RequestQuery, FirstValueDecoded) {
  Request r = NewRequest("GET", "/p?archived=1&archived=0&a+b=c+d&e=%zz&e=2&f;g=1&f=3&k");
  EXPECT_EQ(r.Query("archived"), "1");
  EXPECT_EQ(r.Query("a b"), "c d");
  EXPECT_EQ(r.Query("e"), "2");  // the undecodable pair is skipped
  EXPECT_EQ(r.Query("f"), "3");  // so is one with ";"
  EXPECT_EQ(r.Query("k"), "");
  EXPECT_EQ(r.Query("missing"), "");
}

}  // namespace
}  // namespace server
