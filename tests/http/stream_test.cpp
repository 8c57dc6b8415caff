// Open bodies: read by the caller in pieces, with the transfer held back
// while nobody reads, and ended by Close, the context or the time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/client.h"
#include "support/fake_bytes.h"
#include "support/fake_http.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeHttpServer;
using fake::FakeRequest;
using fake::FakeResponse;
using Write = std::function<bool(std::string_view)>;

const core::Context bg = core::Context::Background();

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// Serves `size` bytes of Pattern(7) at /big (with Content-Length unless the
// query says "chunked"), counting what it managed to write and whether the
// reader went away before the end.
struct BigBody {
  static constexpr uint64_t kSeed = 7;
  explicit BigBody(uint64_t n) : size(n) {}
  uint64_t size;
  fake::Pattern pattern{kSeed};
  std::atomic<uint64_t> written{0};
  std::atomic<bool> gone{false};
  FakeHttpServer* self = nullptr;
  // Bytes after which the body hangs until the server stops; -1: never.
  int64_t stallAfter = -1;

  void serve(const FakeRequest& r, FakeResponse& w) {
    if (r.query != "chunked") w.Set("Content-Length", std::to_string(size));
    w.stream = [this](const Write& write) {
      std::vector<char> buf(64 * 1024);
      for (uint64_t off = 0; off < size;) {
        if (stallAfter >= 0 && off >= static_cast<uint64_t>(stallAfter)) {
          self->WaitForStop(30s);
          return;
        }
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
        if (stallAfter >= 0) k = std::min<size_t>(k, static_cast<size_t>(stallAfter - off));
        pattern.Fill(off, buf.data(), k);
        if (!write(std::string_view(buf.data(), k))) {
          gone = true;
          return;
        }
        off += k;
        written = off;
      }
    };
  }
};

// Reads the whole body in pieces of `step` bytes into a digest.
core::Status readAll(http::BodyStream& body, fake::Digest& d, size_t step = 100000) {
  std::vector<char> buf(step);
  for (;;) {
    auto got = body.Read(buf.data(), buf.size());
    if (!got.ok()) return got.status();
    if (*got == 0) return core::OkStatus();
    d.Update(std::string_view(buf.data(), *got));
  }
}

class OpenBody : public ::testing::Test {
 protected:
  // Only a backstop: the tests of the client's limit make clients of their
  // own. Tens of megabytes in small reads take a while under a sanitizer on
  // a loaded machine.
  http::Client hc_{120s};
};

TEST_F(OpenBody, ReadsLargeBodiesWhileHoldingTheSenderBack) {
  constexpr uint64_t kSize = 64ull << 20;
  BigBody big(kSize);
  FakeHttpServer srv([&](const FakeRequest& r, FakeResponse& w) { big.serve(r, w); });
  big.self = &srv;

  for (std::string query : {"", "chunked"}) {
    big.written = 0;
    auto r = hc_.Open(bg, get(srv.URL() + "/big?" + query));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->statusText, "200 OK");
    EXPECT_EQ(r->contentLength, query.empty() ? static_cast<int64_t>(kSize) : -1);

    // Nobody reads: the sender gets no further than the buffers in between
    // (the client's own and the two sockets'), far short of the body.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(big.written.load(), 24ull << 20) << query;

    fake::Digest d;
    core::Status st = readAll(*r->body, d, 7000 + query.size());
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(d.size(), kSize);
    EXPECT_EQ(d.value(), fake::PatternDigest(BigBody::kSeed, kSize)) << query;
    auto again = r->body->Read(nullptr, 0);
    ASSERT_TRUE(again.ok());
  }
  // Both bodies were read to their end: the connection served them both.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST_F(OpenBody, CloseEndsTheTransferAtOnceAndTheClientGoesOn) {
  BigBody big(256ull << 20);
  FakeHttpServer srv([&](const FakeRequest& r, FakeResponse& w) {
    if (r.path == "/small") {
      w.body = "small";
      return;
    }
    big.serve(r, w);
  });
  big.self = &srv;

  auto r = hc_.Open(bg, get(srv.URL() + "/big"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  char buf[1000];
  ASSERT_TRUE(r->body->Read(buf, sizeof buf).ok());
  r->body->Close();
  for (int i = 0; i < 200 && !big.gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(big.gone) << "the server is still sending";
  EXPECT_LT(big.written.load(), 64ull << 20);
  auto after = r->body->Read(buf, sizeof buf);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.status().message(), "http: read on closed response body");
  r->body->Close();  // twice is harmless

  // Dropping an open body unread ends it as well; the client keeps serving.
  big.gone = false;
  ASSERT_TRUE(hc_.Open(bg, get(srv.URL() + "/big")).ok());
  for (int i = 0; i < 200 && !big.gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(big.gone);
  auto small = hc_.Do(bg, get(srv.URL() + "/small"));
  ASSERT_TRUE(small.ok()) << small.status().message();
  EXPECT_EQ(small->body, "small");

  // A body may outlive its client.
  std::unique_ptr<http::BodyStream> orphan;
  {
    http::Client shortLived(10s);
    auto o = shortLived.Open(bg, get(srv.URL() + "/small"));
    ASSERT_TRUE(o.ok()) << o.status().message();
    orphan = std::move(o->body);
  }
  auto got = orphan->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(std::string(buf, *got), "small");
}

TEST_F(OpenBody, ContextAndTimeLimitEndAReadInProgressOrAnIdleBody) {
  BigBody big(64ull << 20);
  big.stallAfter = 5000;
  FakeHttpServer srv([&](const FakeRequest& r, FakeResponse& w) { big.serve(r, w); });
  big.self = &srv;

  // Cancelled while a read waits for bytes that do not come.
  {
    auto [ctx, cancel] = core::Context::WithCancel(bg);
    auto r = hc_.Open(ctx, get(srv.URL() + "/big"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    fake::Digest d;
    std::thread canceller([&, c = std::move(cancel)]() mutable {
      std::this_thread::sleep_for(200ms);
      c();
    });
    auto start = core::Clock::now();
    core::Status st = readAll(*r->body, d);
    canceller.join();
    EXPECT_EQ(st.code(), core::Code::kCanceled) << st.message();
    EXPECT_EQ(st.message(), "Get \"" + srv.URL() + "/big\": context canceled");
    EXPECT_LT(core::Clock::now() - start, 2s);
    EXPECT_EQ(d.size(), 5000u);
  }
  // Cancelled while nobody reads: the next read says so.
  {
    auto [ctx, cancel] = core::Context::WithCancel(bg);
    auto r = hc_.Open(ctx, get(srv.URL() + "/big"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    cancel();
    fake::Digest d;
    EXPECT_EQ(readAll(*r->body, d).code(), core::Code::kCanceled);
  }
  // The client's limit runs on while the body is read, and a context
  // deadline shorter than it wins.
  {
    http::Client hc(300ms);
    auto start = core::Clock::now();
    auto r = hc.Open(bg, get(srv.URL() + "/big"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    fake::Digest d;
    core::Status st = readAll(*r->body, d);
    auto took = core::Clock::now() - start;
    EXPECT_EQ(st.code(), core::Code::kError);
    EXPECT_NE(st.message().find("timed out"), std::string::npos) << st.message();
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);

    auto [dctx, dcancel] = core::Context::WithTimeout(bg, 200ms);
    r = hc_.Open(dctx, get(srv.URL() + "/big"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(readAll(*r->body, d).code(), core::Code::kDeadline);
  }
}

TEST_F(OpenBody, ServerFailuresAndStatusesComeThroughTheStream) {
  FakeHttpServer srv([](const FakeRequest& r, FakeResponse& w) {
    if (r.path == "/cut") {
      w.Set("Content-Length", "100000");
      w.close = true;
      w.stream = [](const Write& write) { write(std::string(1000, 'x')); };
    } else if (r.path == "/redirect") {
      w.status = 302;
      w.Set("Location", "/missing");
      w.body = "go on";
    } else {
      w.status = 404;
      w.body = "no such thing";
    }
  });

  auto r = hc_.Open(bg, get(srv.URL() + "/cut"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  fake::Digest d;
  core::Status st = readAll(*r->body, d);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Get \"" + srv.URL() + "/cut\": ", 0), 0u) << st.message();
  EXPECT_EQ(d.size(), 1000u);

  // The head is the final reply's, after redirects; its body is readable.
  r = hc_.Open(bg, get(srv.URL() + "/redirect"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->statusText, "404 Not Found");
  char buf[100];
  auto got = r->body->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "no such thing");
  EXPECT_TRUE(r->body->Drain().ok());

  uint16_t deadPort;
  {
    FakeHttpServer gone(nullptr);
    deadPort = gone.port();
  }
  auto dead = hc_.Open(bg, get("http://127.0.0.1:" + std::to_string(deadPort) + "/"));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.status().message().rfind("Get \"http://127.0.0.1:", 0), 0u);
}

TEST_F(OpenBody, AnOpenBodyFeedsAnUploadOfTheDeclaredLength) {
  constexpr uint64_t kSize = 48ull << 20;
  BigBody big(kSize);
  FakeHttpServer source([&](const FakeRequest& r, FakeResponse& w) { big.serve(r, w); });
  big.self = &source;

  std::mutex mu;
  std::vector<fake::Digest> received;  // per upload, also the unfinished ones
  FakeHttpServer target([](const FakeRequest&, FakeResponse& w) { w.status = 201; });
  target.SetBodyConsumer([&](const FakeRequest&) -> FakeHttpServer::BodyConsumer {
    std::lock_guard lk(mu);
    received.emplace_back();
    size_t i = received.size() - 1;
    return [&, i](std::string_view piece) {
      std::lock_guard lk(mu);
      received[i].Update(piece);
    };
  });

  struct Case {
    const char* name;
    int64_t declared;
    std::string wantErr;  // empty: uploaded
  } cases[] = {
      {"exact", static_cast<int64_t>(kSize), ""},
      {"source shorter", static_cast<int64_t>(kSize) + 1,
       "http: request body ended after 50331648 of 50331649 bytes"},
      {"source longer", static_cast<int64_t>(kSize) - 1,
       "http: request body longer than its declared 50331647 bytes"},
  };
  for (const auto& c : cases) {
    target.ClearRequests();
    auto down = hc_.Open(bg, get(source.URL() + "/big?chunked"));
    ASSERT_TRUE(down.ok()) << down.status().message();
    http::BodyStream& body = *down->body;
    http::Request up = get(target.URL() + "/upload");
    up.method = "POST";
    up.uploadSize = c.declared;
    up.upload = [&](char* buf, size_t n) { return body.Read(buf, n); };
    auto r = hc_.Do(bg, up);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
      EXPECT_EQ(r->status, 201);
      auto log = target.Requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].Header("Content-Length"), std::to_string(kSize));
      std::lock_guard lk(mu);
      EXPECT_EQ(received.back().size(), kSize);
      EXPECT_EQ(received.back().value(), fake::PatternDigest(BigBody::kSeed, kSize));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.status().message(), c.wantErr);
      // The server never saw a complete request.
      EXPECT_TRUE(target.Requests().empty()) << c.name;
    }
  }
}

}  // namespace
