#include "mirror/leases.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "store/store.h"
#include "support/test_database.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
using Clock = core::Clock;

const store::NodeID kA{"a:1", "a1"}, kB{"b:1", "b1"};

// Two nodes' leases on one PostgreSQL database, with short times: a lease
// lasts 3 s in the database and is given up 1 s before that.
class LeasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
    ASSERT_NE(db_, nullptr) << why;
    auto s = store::Store::Open(db_->setting());
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(*s);
    opts_.ttl = 3s;
    opts_.renewEvery = 200ms;
    opts_.margin = 1s;
    opts_.poll = 50ms;
  }

  std::unique_ptr<Leases::Held> take(Leases& l, int64_t id) {
    std::unique_ptr<Leases::Held> h;
    EXPECT_EQ(l.Take(core::Context::Background(), id, Clock::now() + 1s, h),
              Leases::Outcome::kTaken);
    return h;
  }
  bool takenBy(const store::NodeID& n, int64_t id) {
    auto got = store_->TakeLease(id, n, 3);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() && *got;
  }
  // How long until the held lease's context ends; limit when it does not.
  static Clock::duration endsAfter(const Leases::Held& h, Clock::duration limit) {
    const auto start = Clock::now();
    while (!h.context().Done() && Clock::now() - start < limit) std::this_thread::sleep_for(10ms);
    return Clock::now() - start;
  }

  std::unique_ptr<fake::TestDatabase> db_;
  std::unique_ptr<store::Store> store_;
  LeaseOptions opts_;
};

TEST_F(LeasesTest, RenewedWhileHeldAndFreeOnceReleased) {
  Leases a(*store_, kA, opts_);
  auto h = take(a, 7);
  ASSERT_TRUE(h);
  EXPECT_GE(endsAfter(*h, 4500ms), 4500ms) << "held beyond its first 3 s";
  EXPECT_FALSE(takenBy(kB, 7));
  h.reset();
  EXPECT_EQ(db_->Query("SELECT count(*) FROM mirror_leases")->value_or(""), "0");
  EXPECT_TRUE(takenBy(kB, 7));
}

TEST_F(LeasesTest, TakeWaitsForTheOtherNodeUntilItsTime) {
  Leases a(*store_, kA, opts_);
  ASSERT_TRUE(takenBy(kB, 7));
  std::unique_ptr<Leases::Held> h;
  auto start = Clock::now();
  EXPECT_EQ(a.Take(core::Context::Background(), 7, Clock::now() + 300ms, h),
            Leases::Outcome::kTimedOut);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_FALSE(h);

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  auto waiting =
      std::async(std::launch::async, [&, c = ctx] { return a.Take(c, 7, Clock::now() + 10s, h); });
  std::this_thread::sleep_for(200ms);
  cancel();
  EXPECT_EQ(waiting.get(), Leases::Outcome::kCanceled);

  auto taking = std::async(std::launch::async, [&] {
    return a.Take(core::Context::Background(), 7, Clock::now() + 10s, h);
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(store_->ReleaseLease(7, kB).ok());
  start = Clock::now();
  EXPECT_EQ(taking.get(), Leases::Outcome::kTaken);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->context().Done());
}

// Renewals that fail (the database refuses them, as it would be out of
// reach) end the run's context after 2 s, while the lease still holds in
// the database: no other node can have it yet.
TEST_F(LeasesTest, RenewalsThatFailGiveTheLeaseUpBeforeItCanExpire) {
  Leases a(*store_, kA, opts_);
  auto h = take(a, 7);
  ASSERT_TRUE(h);
  ASSERT_TRUE(
      db_->Refuse("cut_off", "UPDATE", "mirror_leases", "NEW.node = 'a:1'", "unreachable").ok());
  const auto took = endsAfter(*h, 5s);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2600ms);
  EXPECT_FALSE(takenBy(kB, 7)) << "given up while the database still holds it";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(takenBy(kB, 7)) << "once it has expired";
}

// A lease that expired and another node took is given up at the next
// renewal; releasing it then leaves the other node's lease alone.
TEST_F(LeasesTest, ALeaseTakenOverIsGivenUpAtTheNextRenewal) {
  Leases a(*store_, kA, opts_);
  auto h = take(a, 7);
  ASSERT_TRUE(h);
  ASSERT_TRUE(db_->Exec("UPDATE mirror_leases SET expires_at = '2020-01-01T00:00:00Z'").ok());
  ASSERT_TRUE(takenBy(kB, 7));
  EXPECT_LT(endsAfter(*h, 3s), 800ms);
  h.reset();
  EXPECT_EQ(db_->Query("SELECT node FROM mirror_leases WHERE mirror_id = 7")->value_or(""), "b:1");
}

}  // namespace
}  // namespace mirror
