// A fixture for endpoint tests: the service's own handler (router, token
// check, handlers) on a real store, with a real engine that has no Gitea
// client, and helpers to call it and read answers. The store is on a fresh
// database of either backend, the test's parameter (INSTANTIATE_TEST_SUITE_P
// with fake::Backends()); the data directory is a temporary one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/api.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "support/git_fixtures.h"
#include "support/test_database.h"

namespace api {

class ServiceTest : public ::testing::TestWithParam<fake::Backend> {
 protected:
  using json = nlohmann::json;
  static constexpr const char* kToken = "s3cret";

  void SetUp() override {
    std::string why;
    db = fake::TestDatabase::Create(GetParam(), &why);
    ASSERT_NE(db, nullptr) << why;
    open(std::chrono::minutes(30));
  }

  void TearDown() override {
    if (!engine) return;
    // Runs started by the sync endpoint must end before the store goes.
    auto [ctx, cancel] =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    EXPECT_TRUE(engine->WaitQueued(ctx));
  }

  // (Re)builds the handler; the store and engine are made on the first call.
  void open(std::chrono::nanoseconds defaultInterval) {
    if (!st) {
      auto s = store::Store::Open(db->setting());
      ASSERT_TRUE(s.ok()) << s.status().message();
      st = std::move(*s);
      mirror::EngineOptions o;
      o.store = st.get();
      o.dataDir = dir.Sub("data");
      engine = std::make_unique<mirror::Engine>(o);
    }
    handler =
        New(*st, *engine, kToken, defaultInterval, WebFiles{},
            api::Options{.github = nullptr, .webhookSecret = webhookSecret, .metrics = nullptr});
  }

  Response call(std::string_view method, std::string_view target, std::string body = {}) {
    Request req = NewRequest(method, target, std::move(body),
                             {{"Authorization", std::string("Bearer ") + kToken}});
    Response resp;
    handler(req, resp);
    // The tests read the body as sent.
    if (resp.sharedBody) resp.body = *resp.sharedBody;
    return resp;
  }

  // A call as the server makes it, able to take a later answer: the
  // handler's own Response when it answered at once (deferred false), or
  // the one sent later through its Reply (waited for up to 10 seconds).
  struct Answer {
    bool deferred = false;
    Response resp;
  };
  Answer callDeferred(std::string_view method, std::string_view target, std::string body = {}) {
    struct Later : Reply {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Response> sent;
      core::Context ctx = core::Context::Background();
      const core::Context& context() const override { return ctx; }
      void Send(Response r) override {
        std::lock_guard lk(mu);
        if (!sent) sent = std::move(r);
        cv.notify_all();
      }
    };
    auto later = std::make_shared<Later>();
    Request req = NewRequest(method, target, std::move(body),
                             {{"Authorization", std::string("Bearer ") + kToken}});
    Answer a;
    a.resp.deferrer = [&]() -> std::shared_ptr<Reply> {
      a.deferred = true;
      return later;
    };
    handler(req, a.resp);
    if (!a.deferred) return a;
    std::unique_lock lk(later->mu);
    EXPECT_TRUE(later->cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return later->sent.has_value();
    })) << "no answer sent";
    if (later->sent) a.resp = std::move(*later->sent);
    return a;
  }

  // The JSON body of an answer with this status, checking the wire form
  // (Content-Type, one trailing newline); fails the test otherwise.
  json expect(const Response& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n' && r.body.find('\n') == r.body.size() - 1)
        << r.body;
    return json::parse(r.body, nullptr, false);
  }

  void expectError(const Response& r, int status, const std::string& message) {
    EXPECT_EQ(expect(r, status), json({{"error", message}})) << r.body;
  }

  // Runs SQL on the database beside the store (table changes, planted rows).
  void sql(const std::string& text) {
    auto st = db->Exec(text);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A trigger that fails every `event` on table with message (when `when`,
  // SQL over NEW and OLD, holds).
  void refuse(const std::string& name, const std::string& event, const std::string& table,
              const std::string& message, const std::string& when = "") {
    auto st = db->Refuse(name, event, table, when, message);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  fake::TempDir dir;
  std::unique_ptr<fake::TestDatabase> db;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<mirror::Engine> engine;
  std::string webhookSecret;  // none: the webhook routes are off
  Handler handler;
};

}  // namespace api
