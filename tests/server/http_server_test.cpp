// The HTTP server over real sockets on 127.0.0.1: the wire form, malformed
// requests, limits and deadlines, many idle clients, and shutdown.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/text.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFoldASCII(k, name)) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (core::EqualFoldASCII(k, name)) return true;
    }
    return false;
  }
};

// A blocking client socket whose reads give up after a time limit.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One reply: head, then a body of Content-Length bytes (none for HEAD).
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = Clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    std::string_view headText(buf_.data(), end);
    size_t lineEnd = headText.find("\r\n");
    std::string_view status = headText.substr(0, lineEnd);
    if (status.substr(0, 9) != "HTTP/1.1 ") return std::nullopt;
    r.status = std::stoi(std::string(status.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? "" : headText.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(core::TrimSpace(line.substr(colon + 1))));
      rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    if (!head && r.Has("Content-Length")) length = std::stoul(r.Header("Content-Length"));
    while (buf_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (EOF or reset) within limit
  // and sent nothing more.
  bool WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (fill(deadline)) {
    }
    return closed_ && buf_.empty();
  }

  const std::string& pending() const { return buf_; }

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

// Answers with what it received: method, raw path, query, body and headers.
void echo(Request& req, Response& resp) {
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = req.method + " " + req.rawPath + " q=" + req.rawQuery + " body=" + req.body;
  for (const auto& [k, v] : req.headers) {
    if (k.rfind("X-", 0) == 0) resp.body += " " + k + "=[" + v + "]";
  }
}

class Serving {
 public:
  explicit Serving(Handler h, HttpServerOptions o = {}) : server_(std::move(h), o) {
    core::Status st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.ok()) << st.message();
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~Serving() {
    if (thread_.joinable()) {
      auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 2s);
      (void)server_.Shutdown(ctx);
      thread_.join();
    }
  }
  uint16_t port() { return server_.Port(); }
  HttpServer& server() { return server_; }
  core::Status Stop(const core::Context& ctx) {
    core::Status st = server_.Shutdown(ctx);
    thread_.join();
    return st;
  }
  const core::Status& served() const { return served_; }

 private:
  HttpServer server_;
  core::Status served_;
  std::thread thread_;
};

TEST(HttpServer, KeepAliveHeadPipeliningAndBodies) {
  Serving s(echo);
  Conn c(s.port());
  ASSERT_TRUE(c.connected());

  ASSERT_TRUE(c.Send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: t\r\nX-Pad:   spaced value  \r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /a%2Fb q=x=1 body= X-Pad=[spaced value]");
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  EXPECT_TRUE(r->Has("Date"));
  EXPECT_FALSE(r->Has("Connection"));

  // HEAD: the length of the body it does not send.
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(std::string("HEAD /h q= body=").size()));

  // Two requests in one write, one with a fixed body and one chunked;
  // nothing of the HEAD reply's body may have come before them.
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
             "POST /q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
             "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto p1 = c.Read();
  auto p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->body, "POST /p q= body=hello");
  EXPECT_EQ(p2->body, "POST /q q= body=abcde");

  // "Connection: close" is honoured and announced.
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));

  // HTTP/1.0 closes unless asked to keep alive.
  Conn old(s.port());
  ASSERT_TRUE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  auto o = old.Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
  EXPECT_TRUE(old.WaitClosed(2s));
  Conn kept(s.port());
  ASSERT_TRUE(kept.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k = kept.Read();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Send("GET /k2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_TRUE(kept.Read());
}

// Large bodies are written from where the handler left them, shared with
// other replies or its own, across many partial writes to a client that
// reads only once everything is asked for; small ones go with the head.
TEST(HttpServer, LargeBodiesOwnedOrSharedArriveWhole) {
  auto pattern = [](size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i % 61);
    return s;
  };
  const auto shared = std::make_shared<const std::string>(pattern(4 << 20, 'A'));
  const std::string owned = pattern(3 << 20, 'a');
  Serving s([&](Request& req, Response& resp) {
    if (req.rawPath == "/shared") resp.sharedBody = shared;
    if (req.rawPath == "/owned") resp.body = owned;
    if (req.rawPath == "/small") resp.sharedBody = std::make_shared<const std::string>("tiny");
  });
  Conn c(s.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("GET /shared HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /owned HTTP/1.1\r\nHost: t\r\n\r\n"
             "HEAD /shared HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /small HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /shared HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the server meets a full send buffer
  auto first = c.Read(false, 20s);
  auto second = c.Read(false, 20s);
  auto head = c.Read(true, 20s);
  auto small = c.Read(false, 20s);
  auto again = c.Read(false, 20s);
  ASSERT_TRUE(first && second && head && small && again);
  EXPECT_TRUE(first->body == *shared);
  EXPECT_TRUE(second->body == owned);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(shared->size()));
  EXPECT_EQ(small->body, "tiny");
  EXPECT_TRUE(again->body == *shared);
  EXPECT_EQ(c.pending(), "");
}

TEST(HttpServer, LongPipelineIsAnsweredInOrder) {
  Serving s(echo);
  Conn c(s.port());
  constexpr int kRequests = 3000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i)
    burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  std::thread sender([&] { c.Send(burst); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto r = c.Read();
    if (!r || r->body != "GET /" + std::to_string(answered) + " q= body=") break;
  }
  sender.join();
  EXPECT_EQ(answered, kRequests);
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  Serving s(echo);
  Conn c(s.port());
  ASSERT_TRUE(
      c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read(/*head=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "PUT /up q= body=data");
}

TEST(HttpServer, ReplyHeadersCannotBeSplit) {
  Serving s([](Request&, Response& resp) {
    resp.Set("X-Note", "a\r\nX-Injected: 1");
    resp.Set("Bad Name", "v");
    resp.body = "ok";
  });
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Note"), "a  X-Injected: 1");
  EXPECT_FALSE(r->Has("X-Injected"));
  EXPECT_FALSE(r->Has("Bad Name"));
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  HttpServerOptions o;
  o.maxBodyBytes = 1024;
  std::atomic<int> handled{0};
  Serving s(
      [&](Request& q, Response& r) {
        handled++;
        echo(q, r);
      },
      o);
  const struct {
    std::string name, request;
    int status;
  } cases[] = {
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16),
       400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
      {"two Content-Lengths",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"bad chunk size",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/2 line", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
      {"announced body too large",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"chunked body too large",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
           std::string(0x800, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    auto r = conn.Read(false, 3000ms);
    ASSERT_TRUE(r) << "no reply; received: " << conn.pending();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(conn.WaitClosed(3s));
  }
  EXPECT_EQ(handled.load(), 0);

  // A body within the limit is still fine.
  Conn ok(s.port());
  ok.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'c'));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, ThrowingHandlerDropsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> lines;
  core::SetLogSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  Serving s([](Request& req, Response& resp) {
    if (req.rawPath == "/boom") throw std::runtime_error("boom");
    resp.body = "fine";
  });
  Conn bad(s.port());
  bad.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(bad.WaitClosed(2s));
  Conn good(s.port());
  good.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = good.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
  core::SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ferncot: http: panic serving 127.0.0.1:"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(": boom"), std::string::npos) << lines[0];
}

// A client that sends its header a byte at a time is cut off when the
// header deadline passes, counted from its first byte; others are served
// meanwhile.
TEST(HttpServer, TricklingHeaderIsCutOffAtTheDeadline) {
  HttpServerOptions o;
  o.headerTimeout = 1000ms;
  Serving s(echo, o);

  // A first request, so that the trickling one is a keep-alive follower
  // whose deadline starts with its first byte.
  Conn slow(s.port());
  slow.Send("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(slow.Read());
  std::this_thread::sleep_for(200ms);  // idle time does not count against the header

  std::atomic<bool> stop{false};
  auto start = Clock::now();
  std::thread trickle([&] {
    std::string req = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(200, 'z');
    for (char ch : req) {
      if (stop || !slow.Send(std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  // Meanwhile another client is answered at once.
  std::this_thread::sleep_for(100ms);
  Conn other(s.port());
  auto t0 = Clock::now();
  other.Send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - t0, 750ms);  // well before the trickler is cut off

  EXPECT_TRUE(slow.WaitClosed(3s));
  auto took = Clock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3000ms);  // not extended by the bytes (the header would need 4 s)
}

TEST(HttpServer, IdleSilentAndSlowBodyConnectionsAreClosed) {
  HttpServerOptions o;
  o.headerTimeout = 300ms;
  o.idleTimeout = 500ms;
  o.bodyTimeout = 300ms;
  Serving s(echo, o);

  // Never sends anything: the header deadline runs from the accept.
  Conn silent(s.port());
  auto t0 = Clock::now();
  EXPECT_TRUE(silent.WaitClosed(3s));
  EXPECT_GE(Clock::now() - t0, 250ms);

  // Keep-alive without a next request: closed after the idle time.
  Conn idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  auto t1 = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(3s));
  EXPECT_GE(Clock::now() - t1, 450ms);
  EXPECT_LT(Clock::now() - t1, 2000ms);

  // A body that stops coming.
  Conn body(s.port());
  body.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten..");
  auto t2 = Clock::now();
  EXPECT_TRUE(body.WaitClosed(3s));
  EXPECT_LT(Clock::now() - t2, 2000ms);
}

TEST(HttpServer, ThousandIdleConnectionsDoNotBlockOthers) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 2200) GTEST_SKIP() << "open-file limit too low: " << rl.rlim_max;
  // The idle ones could hold a server that serves one at a time for their
  // whole header time: a minute here, so that the bound below stays far from
  // it even when a thousand accepts take the server seconds (a sanitizer on
  // a loaded machine).
  HttpServerOptions o;
  o.headerTimeout = 60s;
  Serving s(echo, o);  // Listen raised the soft limit for this process
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    // Half of them also start a request they never finish.
    if (i % 2) idle.back()->Send("GET / HTTP/1.1\r\nHost: t\r\n");
  }
  auto t0 = Clock::now();
  Conn c(s.port());
  c.Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read(false, 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(Clock::now() - t0, 20s);  // far from the minute the others could hold it
}

TEST(HttpServer, ShutdownFinishesRequestsInProgressAndClosesIdleOnes) {
  std::atomic<bool> entered{false};
  Serving s([&](Request& req, Response& resp) {
    if (req.rawPath == "/slow") {
      entered = true;
      std::this_thread::sleep_for(1500ms);
    }
    resp.body = "done " + req.rawPath;
  });
  Conn idle(s.port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(idle.Read());
  Conn busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  std::thread stopper;
  core::Status result = core::Errorf("not returned");
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 3s);
  auto t0 = Clock::now();
  stopper = std::thread([&, c = ctx] { result = s.Stop(c); });

  EXPECT_TRUE(idle.WaitClosed(1s));
  EXPECT_LT(Clock::now() - t0, 1000ms);  // closed before the slow request ends
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed(1s));
  stopper.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(s.served().ok()) << s.served().message();
  EXPECT_FALSE(Conn(s.port()).connected());
}

TEST(HttpServer, ShutdownDeadlineClosesWhatIsLeft) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};
  auto s = std::make_unique<Serving>([&](Request&, Response& resp) {
    entered = true;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return release; });
    resp.body = "late";
  });
  Conn busy(s->port());
  busy.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);

  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto t0 = Clock::now();
  std::thread stopper([&, c = ctx] {
    core::Status st = s->server().Shutdown(c);
    EXPECT_EQ(st.code(), core::Code::kDeadline);
  });
  std::this_thread::sleep_for(400ms);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 1500ms);
  // The reply of the handler that outlived the deadline is not sent.
  EXPECT_TRUE(busy.WaitClosed(2s));
  s.reset();
}

// Handlers that defer their answer and hand the Reply to the test
// (server::Reply: the test's own Reply is a parsed reply).
class Deferring {
 public:
  // "/later" defers; every other path is answered at once.
  Handler handler() {
    return [this](Request& req, Response& resp) {
      if (req.rawPath != "/later") {
        resp.body = "now " + req.rawPath;
        return;
      }
      auto reply = resp.Defer();
      EXPECT_EQ(resp.Defer(), reply);  // the same Reply again
      std::lock_guard lk(mu_);
      replies_.push_back(std::move(reply));
      cv_.notify_all();
    };
  }
  // The n-th Reply handed over (from 0), waiting for it.
  std::shared_ptr<server::Reply> Take(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 5s, [&] { return replies_.size() > n; }));
    if (replies_.size() <= n) return nullptr;
    return std::exchange(replies_[n], nullptr);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<server::Reply>> replies_;
};

Response answer(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HttpServer, DeferredAnswersLeaveTheOnlyThreadFree) {
  Deferring d;
  HttpServerOptions o;
  o.threads = 1;
  Serving s(d.handler(), o);

  Conn waiting(s.port());
  ASSERT_TRUE(waiting.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = d.Take(0);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->context().Done());

  // The one I/O thread serves others while the answer is outstanding.
  Conn other(s.port());
  ASSERT_TRUE(other.Send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto quick = other.Read(false, 2000ms);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "now /quick");
  EXPECT_EQ(waiting.pending(), "");

  // Sent from this thread; later sends do not count. The connection stays
  // alive for the next request.
  std::thread([&] {
    reply->Send(answer(202, "later"));
    reply->Send(answer(500, "twice"));
  }).join();
  auto later = waiting.Read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 202);
  EXPECT_EQ(later->body, "later");
  EXPECT_FALSE(later->Has("Connection"));
  ASSERT_TRUE(waiting.Send("HEAD /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto next = waiting.Read(/*head=*/true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Header("Content-Length"), "9");
  reply.reset();

  // A Reply dropped without an answer closes its connection.
  Conn dropped(s.port());
  ASSERT_TRUE(dropped.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(d.Take(1));  // the temporary is the last holder
  EXPECT_TRUE(dropped.WaitClosed(2s));

  // Driven in-process there is nobody to take a later answer.
  Response inProcess;
  EXPECT_EQ(inProcess.Defer(), nullptr);
}

TEST(HttpServer, ShutdownWaitsForDeferredAnswers) {
  // Sent within the deadline: written, and the connection closes.
  {
    Deferring d;
    Serving s(d.handler());
    Conn c(s.port());
    ASSERT_TRUE(c.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto reply = d.Take(0);
    ASSERT_TRUE(reply);
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 3s);
    core::Status stopped = core::Errorf("not returned");
    std::thread stopper([&, c = ctx] { stopped = s.Stop(c); });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(reply->context().Done());
    reply->Send(answer(200, "in time"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "in time");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(1s));
    reply.reset();
    stopper.join();
    EXPECT_TRUE(stopped.ok()) << stopped.message();
  }
  // Past the deadline: the answer's context ends, its late answer is not
  // written, and Serve returns only once the Reply is let go.
  {
    Deferring d;
    HttpServer srv(d.handler());
    ASSERT_TRUE(srv.Listen("127.0.0.1:0").ok());
    std::atomic<bool> served{false};
    std::thread serving([&] {
      EXPECT_TRUE(srv.Serve().ok());
      served = true;
    });
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto reply = d.Take(0);
    ASSERT_TRUE(reply);
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
    EXPECT_EQ(srv.Shutdown(ctx).code(), core::Code::kDeadline);
    EXPECT_TRUE(reply->context().Done());
    EXPECT_TRUE(c.WaitClosed(2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(served);
    reply->Send(answer(200, "too late"));
    reply.reset();
    serving.join();
    EXPECT_TRUE(served);
  }
}

TEST(HttpServer, ListenAddressForms) {
  for (const std::string addr : {":0", "127.0.0.1:0", "localhost:0", "127.0.0.1:"}) {
    HttpServer srv(echo);
    core::Status st = srv.Listen(addr);
    EXPECT_TRUE(st.ok()) << addr << ": " << st.message();
    EXPECT_NE(srv.Port(), 0) << addr;
  }
  // Every interface means IPv4 as well as IPv6.
  {
    HttpServer any(echo);
    ASSERT_TRUE(any.Listen(":0").ok());
    std::thread t([&] { (void)any.Serve(); });
    Conn c(any.Port());
    EXPECT_TRUE(c.connected());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.Read());
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1s);
    EXPECT_TRUE(any.Shutdown(ctx).ok());
    t.join();
  }

  HttpServer first(echo);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second(echo);
  core::Status st = second.Listen(taken);
  EXPECT_EQ(st.message(), "listen tcp " + taken + ": bind: address already in use");

  for (const std::string bad : {"8096", "[::1", "a:b:c", "127.0.0.1:notaport99"}) {
    HttpServer srv(echo);
    EXPECT_FALSE(srv.Listen(bad).ok()) << bad;
  }
  // A port beyond 65535 is refused, not taken modulo 65536 (99999 would be
  // 34463) and not bound.
  HttpServer wrapped(echo);
  EXPECT_EQ(wrapped.Listen("127.0.0.1:99999").message(), "listen tcp: address 99999: invalid port");
  EXPECT_EQ(wrapped.Port(), 0);
  EXPECT_FALSE(wrapped.Serve().ok());
  HttpServer idle(echo);
  EXPECT_FALSE(idle.Serve().ok());  // not listening
}

}  // namespace
}  // namespace server
