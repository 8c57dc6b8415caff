#include "http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "support/fake_http.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeHttpServer;
using fake::FakeRequest;
using fake::FakeResponse;

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Proxy variables of the machine running the tests must not interfere.
class HttpClient : public ::testing::Test {
 protected:
  ScopedEnv a_{"http_proxy", nullptr}, b_{"HTTP_PROXY", nullptr}, c_{"https_proxy", nullptr},
      d_{"HTTPS_PROXY", nullptr}, e_{"all_proxy", nullptr}, f_{"ALL_PROXY", nullptr},
      g_{"no_proxy", nullptr}, h_{"NO_PROXY", nullptr};
  http::Client hc_{5s};
};

TEST_F(HttpClient, StatusTextComesFromTheStatusLineOrTheStandardPhrase) {
  struct Case {
    int status;
    std::string reason;
    bool noReason;
    std::string want;
  } cases[] = {
      {200, "", false, "200 OK"},
      {404, "", false, "404 Not Found"},
      {403, "rate limit exceeded", false, "403 rate limit exceeded"},
      {422, "", true, "422 Unprocessable Entity"},
      {204, "", true, "204 No Content"},
  };
  for (const auto& c : cases) {
    FakeHttpServer srv([&](const FakeRequest&, FakeResponse& w) {
      w.status = c.status;
      w.reason = c.reason;
      w.noReason = c.noReason;
      w.Set("X-Thing", "v1");
      if (c.status != 204) w.body = "payload";
    });
    auto r = hc_.Do(core::Context::Background(), get(srv.URL() + "/x"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusText, c.want);
    EXPECT_EQ(r->Get("x-thing"), "v1");
    if (c.status != 204) {
      EXPECT_EQ(r->body, "payload");
      EXPECT_EQ(r->contentLength, 7);
    }
  }
}

TEST_F(HttpClient, SendsMethodBodyAndOnlyTheCallersHeaders) {
  FakeHttpServer srv([](const FakeRequest&, FakeResponse& w) { w.status = 200; });
  struct Case {
    std::string method;
    std::optional<std::string> body;
  } cases[] = {{"GET", std::nullopt},   {"POST", R"({"a":1})"},   {"POST", std::nullopt},
               {"PATCH", R"({"b":2})"}, {"DELETE", std::nullopt}, {"PUT", "x"}};
  for (const auto& c : cases) {
    srv.ClearRequests();
    http::Request req = get(srv.URL() + "/p?q=1");
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"Accept", "application/json"}, {"Authorization", "token "}, {"X-Empty", ""}};
    auto r = hc_.Do(core::Context::Background(), req);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.status().message();
    auto log = srv.Requests();
    ASSERT_EQ(log.size(), 1u);
    const FakeRequest& got = log[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/p?q=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.Header("Accept"), "application/json");
    EXPECT_TRUE(got.HasHeader("X-Empty"));
    EXPECT_EQ(std::string(got.Header("Authorization").substr(0, 5)), "token");
    // curl's own additions that the callers never asked for.
    EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
    if (c.body) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body->size()));
    }
  }
}

TEST_F(HttpClient, FollowsRedirectsAndKeepsAuthorizationOnTheSameHostOnly) {
  // 127.0.0.1 and localhost are two host names for the same loopback server.
  FakeHttpServer srv([](const FakeRequest& r, FakeResponse& w) {
    if (r.path == "/start") {
      w.status = 302;
      w.Set("Location", "/same");
      w.body = "moved";
    } else if (r.path == "/same") {
      w.status = 307;
      w.Set("Location", "http://localhost:" +
                            r.Header("Host").substr(r.Header("Host").find(':') + 1) + "/other");
    } else {
      w.status = 200;
      w.body = "final";
    }
  });
  http::Request req = get(srv.URL() + "/start");
  req.headers = {{"Authorization", "Bearer sekrit"}};
  auto r = hc_.Do(core::Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->body, "final");
  auto log = srv.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].Header("Authorization"), "Bearer sekrit");
  EXPECT_EQ(log[2].path, "/other");
  EXPECT_FALSE(log[2].HasHeader("Authorization"));
}

TEST_F(HttpClient, GivesUpAfterTenRedirects) {
  FakeHttpServer srv([](const FakeRequest& r, FakeResponse& w) {
    w.status = 302;
    w.Set("Location", r.path + "x");
  });
  auto r = hc_.Do(core::Context::Background(), get(srv.URL() + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(srv.Requests().size(), 11u);
  EXPECT_EQ(r.status().message().rfind("Get \"" + srv.URL() + "/\": ", 0), 0u)
      << r.status().message();
}

TEST_F(HttpClient, TimeLimitCoversWaitingAndReadingTheBody) {
  FakeHttpServer* self = nullptr;
  FakeHttpServer srv([&](const FakeRequest& r, FakeResponse& w) {
    if (r.path == "/hang") {
      self->WaitForStop(30s);
      return;
    }
    w.Set("Content-Length", "100");
    w.stream = [&](const std::function<bool(std::string_view)>& write) {
      write("only the start");
      self->WaitForStop(30s);
    };
  });
  self = &srv;
  http::Client hc(300ms);
  for (std::string path : {"/hang", "/slow-body"}) {
    auto start = core::Clock::now();
    auto r = hc.Do(core::Context::Background(), get(srv.URL() + path));
    auto took = core::Clock::now() - start;
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_GE(took, 250ms) << path;
    EXPECT_LT(took, 2s) << path;
    EXPECT_EQ(r.status().code(), core::Code::kError);
    EXPECT_EQ(r.status().message().rfind("Get \"" + srv.URL() + path + "\": ", 0), 0u)
        << r.status().message();
    EXPECT_NE(r.status().message().find("timed out"), std::string::npos) << r.status().message();
  }
}

TEST_F(HttpClient, EndingTheContextAbortsAHungRequestPromptly) {
  FakeHttpServer* self = nullptr;
  FakeHttpServer srv([&](const FakeRequest&, FakeResponse&) { self->WaitForStop(30s); });
  self = &srv;

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&, c = std::move(cancel)]() mutable {
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = core::Clock::now();
  auto r = hc_.Do(ctx, get(srv.URL() + "/"));
  auto took = core::Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), core::Code::kCanceled);
  EXPECT_EQ(r.status().message(), "Get \"" + srv.URL() + "/\": context canceled");
  EXPECT_LT(took, 1s);

  // A deadline shorter than the client's own limit wins and says so.
  auto [dctx, dcancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  start = core::Clock::now();
  r = hc_.Do(dctx, get(srv.URL() + "/"));
  took = core::Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), core::Code::kDeadline);
  EXPECT_LT(took, 1s);

  // Already ended: nothing is sent.
  size_t before = srv.Requests().size();
  EXPECT_EQ(hc_.Do(ctx, get(srv.URL() + "/")).status().code(), core::Code::kCanceled);
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST_F(HttpClient, ReusesConnectionsAndServesManyThreadsAtOnce) {
  FakeHttpServer srv([](const FakeRequest& r, FakeResponse& w) { w.body = r.path; });
  for (int i = 0; i < 5; ++i) {
    auto r = hc_.Do(core::Context::Background(), get(srv.URL() + "/seq" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "/seq" + std::to_string(i));
  }
  EXPECT_EQ(srv.Connections(), 1);

  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = hc_.Do(core::Context::Background(), get(srv.URL() + path));
        if (r.ok() && r->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // Connections are pooled, not opened per request.
  EXPECT_LE(srv.Connections(), 1 + kThreads);
}

TEST_F(HttpClient, ProxyFromEnvironmentOrForcedPastItsExclusions) {
  FakeHttpServer target([](const FakeRequest&, FakeResponse& w) { w.body = "direct"; });
  FakeHttpServer proxy([](const FakeRequest&, FakeResponse& w) { w.body = "proxied"; });
  const std::string host = "127.0.0.1:" + std::to_string(target.port());
  struct Case {
    const char* name;
    bool envProxy;
    bool excluded;
    bool forced;
    bool wantProxied;
  } cases[] = {
      {"environment proxy", true, false, false, true},
      {"environment proxy, host excluded", true, true, false, false},
      {"forced, host excluded", false, true, true, true},
      {"forced over another environment proxy", true, true, true, true},
  };
  for (const auto& c : cases) {
    proxy.ClearRequests();
    // The environment proxy, when set, is a dead port: only the forced one answers.
    ScopedEnv env("http_proxy",
                  c.envProxy ? (c.forced ? "http://127.0.0.1:1" : proxy.URL().c_str()) : nullptr);
    ScopedEnv no("no_proxy", c.excluded ? "127.0.0.1" : nullptr);
    http::Client hc(5s);
    if (c.forced) hc.SetProxy(proxy.URL());
    auto r = hc.Do(core::Context::Background(), get("http://" + host + "/via"));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(r->body, c.wantProxied ? "proxied" : "direct") << c.name;
    if (c.wantProxied) {
      auto log = proxy.Requests();
      ASSERT_EQ(log.size(), 1u) << c.name;
      EXPECT_EQ(log[0].target, "http://" + host + "/via") << c.name;
    }
  }
}

TEST_F(HttpClient, StreamsDownloadsIntoTheSinkAndUploadsFromTheSource) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  FakeHttpServer srv([&](const FakeRequest& r, FakeResponse& w) {
    if (r.method == "POST") {
      w.status = r.body == big ? 201 : 400;
      return;
    }
    w.stream = [&](const std::function<bool(std::string_view)>& write) {
      for (size_t off = 0; off < big.size(); off += 100000)
        write(std::string_view(big).substr(off, 100000));
    };
  });

  std::string got;
  int chunks = 0;
  http::Request down = get(srv.URL() + "/asset");
  down.sink = [&](std::string_view chunk) {
    got += chunk;
    ++chunks;
    return core::OkStatus();
  };
  auto r = hc_.Do(core::Context::Background(), down);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);

  down.sink = [](std::string_view) { return core::Errorf("disk full"); };
  r = hc_.Do(core::Context::Background(), down);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "disk full");

  size_t off = 0;
  http::Request up = get(srv.URL() + "/upload");
  up.method = "POST";
  up.headers = {{"Content-Type", "application/octet-stream"}};
  up.uploadSize = static_cast<int64_t>(big.size());
  up.upload = [&](char* buf, size_t n) -> core::Result<size_t> {
    size_t k = std::min(n, big.size() - off);
    std::copy_n(big.data() + off, k, buf);
    off += k;
    return k;
  };
  r = hc_.Do(core::Context::Background(), up);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 201);
  auto log = srv.Requests();
  EXPECT_EQ(log.back().Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(log.back().Header("Content-Type"), "application/octet-stream");

  up.upload = [](char*, size_t) -> core::Result<size_t> { return core::Errorf("read failed"); };
  r = hc_.Do(core::Context::Background(), up);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "read failed");
}

TEST_F(HttpClient, TransportErrorsNameMethodAndURLButNoSecrets) {
  uint16_t deadPort;
  {
    FakeHttpServer gone(nullptr);
    deadPort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  http::Request req = get(dead + "/x");
  req.method = "PATCH";
  auto r = hc_.Do(core::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("Patch \"" + dead + "/x\": ", 0), 0u)
      << r.status().message();

  r = hc_.Do(core::Context::Background(),
             get("http://bob:hunter2@127.0.0.1:" + std::to_string(deadPort) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("hunter2"), std::string::npos) << r.status().message();
  EXPECT_NE(r.status().message().find("bob:xxxxx@"), std::string::npos) << r.status().message();

  EXPECT_FALSE(hc_.Do(core::Context::Background(), get("ht!tp://nowhere")).ok());

  // A header value that would start a second header is refused before sending.
  FakeHttpServer srv([](const FakeRequest&, FakeResponse&) {});
  req = get(srv.URL() + "/");
  req.headers = {{"Authorization", "token x\r\nX-Injected: 1"}};
  r = hc_.Do(core::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().find("X-Injected"), std::string::npos);
  // Refused after good headers were taken in: nothing of them is left (the
  // leak checker of the sanitizer build looks).
  req.headers = {{"Accept", "application/json"}, {"Bad:Name", "v"}};
  r = hc_.Do(core::Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("invalid header field"), std::string::npos);
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
