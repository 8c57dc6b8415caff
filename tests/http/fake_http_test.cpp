// The fake server itself, spoken to over a raw socket: other rooms build
// their stand-ins on it, so its request parsing must be right.
#include "support/fake_http.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawClient {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  std::string pending;

  explicit RawClient(uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view s) { asio::write(sock, asio::buffer(s)); }
  // Reads one reply with a Content-Length body.
  std::string ReadReply() {
    asio::dynamic_string_buffer buf(pending);
    size_t n = asio::read_until(sock, buf, "\r\n\r\n");
    std::string head = pending.substr(0, n);
    pending.erase(0, n);
    size_t len = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos)
      len = std::stoul(head.substr(p + 16));
    while (pending.size() < len) {
      char tmp[4096];
      size_t got = sock.read_some(asio::buffer(tmp));
      pending.append(tmp, got);
    }
    std::string body = pending.substr(0, len);
    pending.erase(0, len);
    return head + body;
  }
};

TEST(FakeHttpServer, ReadsChunkedAndSizedBodiesOnOneKeptConnection) {
  fake::FakeHttpServer srv([](const fake::FakeRequest& r, fake::FakeResponse& w) {
    w.status = 201;
    w.Set("X-Echo", r.Header("x-tag"));
    w.body = r.method + " " + r.path + " ? " + r.query + " = " + r.body;
  });
  RawClient c(srv.port());
  c.Send(
      "POST /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-Tag: one\r\nTransfer-Encoding: "
      "chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  std::string first = c.ReadReply();
  EXPECT_NE(first.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("X-Echo: one\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("POST /a%20b/c ? x=1&y=2 = abcdefg"), std::string::npos) << first;

  c.Send(
      "PUT http://example.test:81/p HTTP/1.1\r\nHost: example.test\r\nContent-Length: 2\r\n\r\nhi");
  std::string second = c.ReadReply();
  EXPECT_NE(second.find("PUT /p ?  = hi"), std::string::npos) << second;

  auto log = srv.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, 1);
  EXPECT_EQ(log[1].connection, 1);
  EXPECT_EQ(log[1].target, "http://example.test:81/p");
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(FakeHttpServer, StopEndsHangingHandlersAndOpenConnections) {
  fake::FakeHttpServer* self = nullptr;
  fake::FakeHttpServer srv([&](const fake::FakeRequest&, fake::FakeResponse&) {
    self->WaitForStop(std::chrono::minutes(1));
  });
  self = &srv;
  RawClient hung(srv.port());
  hung.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  RawClient idle(srv.port());
  while (srv.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(PercentDecode, DecodesEscapesOnly) {
  EXPECT_EQ(fake::PercentDecode("a%20b%2Fc%zz+%4"), "a b/c%zz+%4");
}

}  // namespace
