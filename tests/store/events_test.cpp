/*
 * Checks how events are stored and listed, and that a failed insert ends up in the log instead of
 * with the caller. The failure tests break the store first, by dropping the table or closing it,
 * and only then create a StderrCapture, so the captured text starts with what AddEvent logs.
 */
#include <mutex>

#include "core/log.h"
#include "store_fixture.h"

namespace store::testing {
namespace {

class EventTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, EventTest, fake::Backends(), fake::BackendName());

// Catches whatever goes to standard error through the log while alive.
class StderrCapture {
 public:
  StderrCapture() {
    core::SetLogSink([this](std::string_view s) {
      std::lock_guard lk(mu_);
      text_ += s;
    });
  }
  // The sink holds a pointer to this object, so it has to be unset before the members go away.
  ~StderrCapture() { core::SetLogSink(nullptr); }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_P(EventTest, MirrorIDZeroOrNegativeIsStoredAsNull) {
  store_->AddEvent(0, "info", "a", "no mirror");
  store_->AddEvent(-3, "info", "b", "no mirror either");
  store_->AddEvent(7, "error", "fetch_failed", "git: \"x\" <failed>");
  EXPECT_EQ(raw("SELECT COUNT(*) FROM events WHERE mirror_id IS NULL"), "2");

  auto ev = store_->ListEvents(10);
  ASSERT_TRUE(ev.ok()) << ev.status().message();
  ASSERT_EQ(ev->size(), 3u);
  // Newest first: the event added last, with mirror 7, is at index 0.
  EXPECT_EQ((*ev)[0].MirrorID, 7);
  EXPECT_FALSE((*ev)[1].MirrorID);
  EXPECT_FALSE((*ev)[2].MirrorID);
  // Times are kept in whole seconds, so an event's time can't be later than the clock read
  // afterwards.
  EXPECT_EQ((*ev)[0].TS.nsec, 0);
  EXPECT_LE((*ev)[0].TS, core::Now());
}

TEST_P(EventTest, ListsNewestFirstUpToTheCount) {
  auto empty = store_->ListEvents(100);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // All within a second or two: the order is the insertion order.
  for (int i = 1; i <= 150; i++) store_->AddEvent(1, "info", "k", std::to_string(i));
  auto ev = store_->ListEvents(100);
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev->size(), 100u);
  for (size_t i = 0; i < ev->size(); i++) {
    // Index 0 holds id 150 and index 99 holds id 51; the 50 oldest are cut off.
    EXPECT_EQ((*ev)[i].ID, static_cast<int64_t>(150 - i));
    EXPECT_EQ((*ev)[i].Message, std::to_string(150 - i));
  }
}

TEST_P(EventTest, FailedInsertIsOneStderrLineAndNothingElse) {
  exec("DROP TABLE events");
  StderrCapture cap;
  store_->AddEvent(1, "error", "push_failed", "lost");
  std::string out = cap.text();
  EXPECT_EQ(out.rfind("ferncot: add event: ", 0), 0u) << out;
  EXPECT_NE(out.find(db_->NoSuchTable("events")), std::string::npos) << out;
  // Stops here on empty text, since back() needs at least one character.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_P(EventTest, ClosedStoreStillNeverFailsTheCaller) {
  ASSERT_TRUE(store_->Close().ok());
  StderrCapture cap;
  store_->AddEvent(1, "info", "k", "m");
  EXPECT_EQ(cap.text().rfind("ferncot: add event: ", 0), 0u) << cap.text();
  EXPECT_FALSE(store_->ListEvents(10).ok());
}

}  // namespace
}  // namespace store::testing
