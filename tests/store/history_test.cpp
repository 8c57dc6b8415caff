/*
 * Exercises the kept history of mirrors' refs against each database backend. Entries go in by run
 * through AddHistory, are read back through ListHistory and CountHistory, and leave through
 * DeleteHistoryBefore, while raw SQL checks the stored form of a time. The first test runs as one
 * sequence: each step counts on the rows the steps before it left, up to closing the store and
 * opening the same database again. The second shows that a run with a clashing entry leaves
 * nothing behind.
 */
#include "store_fixture.h"

namespace store::testing {
namespace {

class HistoryTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, HistoryTest, fake::Backends(), fake::BackendName());

HistoryEntry entry(std::string ref, std::string kept, std::string old, std::string now,
                   int64_t at) {
  HistoryEntry h;
  h.Ref = std::move(ref);
  h.KeptRef = std::move(kept);
  h.Old = std::move(old);
  h.New = std::move(now);
  h.At = core::Time{at, 0, 0};
  return h;
}

TEST_P(HistoryTest, AddListCountAndExpire) {
  // t1 is 2025-03-01T08:05:09Z, the text expected in the table below; t2 is an hour later and
  // serves both as the second run's time and as the cutoff.
  const int64_t t1 = 1740816309, t2 = t1 + 3600;
  const uint64_t v0 = store_->MirrorsVersion();
  ASSERT_TRUE(
      store_
          ->AddHistory(1, {entry("refs/heads/main", "refs/k/1/refs/heads/main", "aa", "bb", t1),
                           entry("refs/tags/v1", "refs/k/1/refs/tags/v1", "cc", "", t1)})
          .ok());
  ASSERT_TRUE(
      store_->AddHistory(1, {entry("refs/heads/main", "refs/k/2/refs/heads/main", "bb", "dd", t2)})
          .ok());
  ASSERT_TRUE(
      store_->AddHistory(2, {entry("refs/heads/x", "refs/k/1/refs/heads/x", "ee", "ff", t1)}).ok());
  EXPECT_GT(store_->MirrorsVersion(), v0);  // the listing's counts must show it

  auto list = store_->ListHistory(1);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 3u);
  // The newest run first, a run's entries in the order added.
  EXPECT_EQ((*list)[0].KeptRef, "refs/k/2/refs/heads/main");
  EXPECT_EQ((*list)[1].KeptRef, "refs/k/1/refs/heads/main");
  const HistoryEntry& del = (*list)[2];
  EXPECT_EQ(del.MirrorID, 1);
  EXPECT_EQ(del.Ref, "refs/tags/v1");
  EXPECT_EQ(del.Old, "cc");
  EXPECT_EQ(del.New, "");
  EXPECT_EQ(del.At, (core::Time{t1, 0, 0}));
  EXPECT_EQ(raw("SELECT at FROM kept_refs WHERE kept_ref='refs/k/1/refs/tags/v1'"),
            "2025-03-01T08:05:09Z");

  auto counts = store_->CountHistory();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{1, 3}, {2, 1}}));
  EXPECT_EQ(*store_->CountHistory(1), 3);
  // A mirror without history counts as 0 and lists as empty; neither is an error.
  EXPECT_EQ(*store_->CountHistory(9), 0);
  EXPECT_TRUE(store_->ListHistory(9)->empty());

  // Entries kept before the cutoff go; the cutoff's own second stays.
  const uint64_t v1 = store_->MirrorsVersion();
  // Mirror 2 also has an entry from t1, but the delete is per mirror, so its count stays 1 below.
  ASSERT_TRUE(store_->DeleteHistoryBefore(1, core::Time{t2, 0, 0}).ok());
  EXPECT_GT(store_->MirrorsVersion(), v1);
  list = store_->ListHistory(1);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].KeptRef, "refs/k/2/refs/heads/main");
  EXPECT_EQ(*store_->CountHistory(2), 1);

  // The table survives the next start's migration.
  ASSERT_TRUE(store_->Close().ok());
  auto again = Store::Open(db_->setting());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ((*again)->ListHistory(1)->size(), 1u);
}

// A run's entries go in together or not at all.
TEST_P(HistoryTest, ARunsEntriesAreOneTransaction) {
  // Both entries are the same, so the second clashes with the first; the empty list afterwards
  // shows that the first was rolled back with it.
  auto st = store_->AddHistory(1, {entry("refs/heads/a", "refs/k/1/refs/heads/a", "aa", "bb", 1),
                                   entry("refs/heads/a", "refs/k/1/refs/heads/a", "aa", "bb", 1)});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.code(), core::Code::kAlreadyExists);
  EXPECT_TRUE(store_->ListHistory(1)->empty());
}

}  // namespace
}  // namespace store::testing
