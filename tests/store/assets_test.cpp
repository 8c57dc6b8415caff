/*
 * Checks how the store records release assets, on each backend the fixture offers: adding and
 * looking up rows, marking them uploaded, and pruning those whose tag is no longer kept. Changes
 * go through the store's own calls and are mostly read back the same way. Raw SQL steps in where a
 * timestamp has to be set to a known value or stored columns are compared directly. The pruning
 * tests share one set of seeded rows and check both the paths handed back and the rows left
 * behind.
 */
#include "store_fixture.h"

namespace store::testing {
namespace {

class AssetTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, AssetTest, fake::Backends(), fake::BackendName());

TEST_P(AssetTest, GetAddAndTheFirstInsertWins) {
  auto none = store_->GetAsset(1, 10);
  ASSERT_TRUE(none.ok()) << none.status().message();
  // A missing row is not an error: the status is ok and the optional inside it is empty.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store_->AddAsset(1, 10, "v1", "a.tgz", "/r/a.tgz", 100).ok());
  // A fixed old time makes it visible if one of the later inserts rewrote the row's download time.
  exec("UPDATE release_assets SET downloaded_at='2025-03-01T08:00:00Z'");
  ASSERT_TRUE(store_->AddAsset(1, 10, "v2", "b.tgz", "/r/b.tgz", 200).ok());
  // Re-publishing a recorded asset does not mark it; MarkAssetUploaded does.
  ASSERT_TRUE(store_->AddAssetUploaded(1, 10, "v3", "c.tgz", "", 300).ok());

  auto got = store_->GetAsset(1, 10);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  const ReleaseAsset& a = **got;
  EXPECT_EQ(a.MirrorID, 1);
  EXPECT_EQ(a.AssetID, 10);
  EXPECT_EQ(a.Tag, "v1");
  EXPECT_EQ(a.Path, "/r/a.tgz");
  EXPECT_EQ(a.Size, 100);
  EXPECT_EQ(fmtTS(a.DownloadedAt), "2025-03-01T08:00:00Z");
  EXPECT_FALSE(a.UploadedAt);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM release_assets"), "1");
  EXPECT_FALSE(*store_->GetAsset(2, 10));
}

TEST_P(AssetTest, UploadedRowsAndMarking) {
  ASSERT_TRUE(store_->AddAssetUploaded(1, 11, "v1", "b.tgz", "", 5).ok());
  auto b = store_->GetAsset(1, 11);
  ASSERT_TRUE(b.ok() && *b);
  ASSERT_TRUE((*b)->UploadedAt);
  // Compared inside the database, so the stored values themselves must be equal.
  EXPECT_EQ(raw("SELECT CASE WHEN downloaded_at = uploaded_at THEN 1 ELSE 0 END "
                "FROM release_assets WHERE asset_id=11"),
            "1");

  ASSERT_TRUE(store_->AddAsset(1, 12, "v1", "c.tgz", "/r/c.tgz", 5).ok());
  int64_t id = (*store_->GetAsset(1, 12))->ID;
  ASSERT_TRUE(store_->MarkAssetUploaded(id).ok());
  // Backdating makes the second mark provable: only a rewritten time can be later than 2020,
  // whereas two marks made moments apart could look alike.
  exec("UPDATE release_assets SET uploaded_at='2000-01-01T00:00:00Z' WHERE asset_id=12");
  ASSERT_TRUE(store_->MarkAssetUploaded(id).ok());
  auto c = store_->GetAsset(1, 12);
  ASSERT_TRUE((*c)->UploadedAt);
  EXPECT_GT(*(*c)->UploadedAt, *core::ParseRFC3339("2020-01-01T00:00:00Z"));
  // Marking an id that has no row still reports success.
  EXPECT_TRUE(store_->MarkAssetUploaded(999).ok());
}

class PruneTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Each row is there for one rule: assets 2 and 3 have tags that differ only in case, asset 4
    // has no path, and asset 6 gives mirror 2 a tag that mirror 1 also uses.
    struct Row {
      int64_t mirror, asset;
      const char *tag, *path;
    } rows[] = {
        {1, 1, "v1", "/r/1"}, {1, 2, "release-1.0", "/r/2"}, {1, 3, "Release-1.0", "/r/3"},
        {1, 4, "v2", ""},     {1, 5, "v2", "/r/5"},          {2, 6, "v1", "/r/6"},
    };
    for (const auto& r : rows) {
      ASSERT_TRUE(store_->AddAsset(r.mirror, r.asset, r.tag, "f", r.path, 1).ok());
    }
  }
  std::vector<int64_t> AssetIDs(int64_t mirror) {
    std::vector<int64_t> out;
    auto list = store_->ListAssets(mirror);
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& a : *list) out.push_back(a.AssetID);
    }
    return out;
  }
};
INSTANTIATE_TEST_SUITE_P(, PruneTest, fake::Backends(), fake::BackendName());

// Asset 1 goes because v1 is not kept, and asset 3 because Release-1.0 does not match release-1.0.
TEST_P(PruneTest, KeepsOnlyExactTagsOfThisMirror) {
  auto d = store_->DeleteAssetsOutsideTags(1, {"release-1.0", "v2"});
  ASSERT_TRUE(d.status.ok()) << d.status.message();
  EXPECT_EQ(d.paths, (std::vector<std::string>{"/r/1", "/r/3"}));
  EXPECT_EQ(AssetIDs(1), (std::vector<int64_t>{2, 4, 5}));
  EXPECT_EQ(AssetIDs(2), (std::vector<int64_t>{6}));
}

TEST_P(PruneTest, EmptyKeepListDeletesEveryRowAndSkipsEmptyPaths) {
  auto d = store_->DeleteAssetsOutsideTags(1, {});
  ASSERT_TRUE(d.status.ok());
  // Five rows are deleted but four paths come back, as asset 4 has none.
  EXPECT_EQ(d.paths, (std::vector<std::string>{"/r/1", "/r/2", "/r/3", "/r/5"}));
  EXPECT_TRUE(AssetIDs(1).empty());
  EXPECT_EQ(AssetIDs(2), (std::vector<int64_t>{6}));
  EXPECT_TRUE(store_->ListAssets(3)->empty());
}

TEST_P(PruneTest, FailedDeleteStopsWithThePathsSoFar) {
  // Makes the database refuse to delete asset 3, halfway through the rows of mirror 1.
  refuse("no_delete", "DELETE", "release_assets", "OLD.asset_id = 3", "refused");
  auto d = store_->DeleteAssetsOutsideTags(1, {});
  ASSERT_FALSE(d.status.ok());
  EXPECT_NE(d.status.message().find("refused"), std::string::npos) << d.status.message();
  // The failing row's path is included: its file may already be gone later.
  EXPECT_EQ(d.paths, (std::vector<std::string>{"/r/1", "/r/2", "/r/3"}));
  // Assets 1 and 2 stay deleted despite the error, so the deletes are not undone together; 4 and 5
  // come after the refused row and are left alone.
  EXPECT_EQ(AssetIDs(1), (std::vector<int64_t>{3, 4, 5}));
}

}  // namespace
}  // namespace store::testing
