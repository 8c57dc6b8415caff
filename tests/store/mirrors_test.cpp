/*
 * Checks how mirror rows are created, listed as due, updated, deleted and searched by name, on
 * each backend. Most tests write through the store and then read back either through GetMirror or
 * as raw SQL, which shows the stored text itself. Updates come in column groups, settings and
 * status, so that a sync run and the API can each write from a copy read earlier. Stored times are
 * UTC in whole seconds, which is why times are mostly compared as formatted text rather than as
 * values.
 */
#include <algorithm>
#include <limits>
#include <thread>

#include "store_fixture.h"

namespace store::testing {
namespace {

class MirrorTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(, MirrorTest, fake::Backends(), fake::BackendName());

// Takes only text that parses, as the result is dereferenced unchecked; meant for literals in the
// tests.
core::Time at(const std::string& rfc3339) { return *core::ParseRFC3339(rfc3339); }

TEST_P(MirrorTest, CreateStartsAFreshRowDueAtOnce) {
  Mirror m = newMirror("hello");
  m.ID = 42;  // overwritten by the row id
  m.Enabled = false;
  m.ReleasesBackup = true;
  // Last-run and fork fields of the caller's record are not stored.
  m.LastError = "old";
  m.LastRefCount = 9;
  m.LastOKAt = at("2025-01-01T00:00:00Z");
  m.ForkOwner = "me";
  m.ForkPushedAt = at("2025-01-01T00:00:00Z");
  core::Time before = core::Now();
  ASSERT_TRUE(store_->CreateMirror(m).ok());

  EXPECT_EQ(m.ID, 1);
  // CreateMirror fills the caller's record: its id, the creation time and a first run due at that
  // same time, which makes a new mirror due at once.
  EXPECT_GE(m.CreatedAt, before);
  ASSERT_TRUE(m.NextRunAt);
  EXPECT_EQ(*m.NextRunAt, m.CreatedAt);

  auto got = store_->GetMirror(m.ID);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->Enabled);
  EXPECT_TRUE(got->ReleasesBackup);
  EXPECT_EQ(got->LastError, "");
  EXPECT_EQ(got->LastRefCount, 0);
  EXPECT_FALSE(got->LastFetchAt || got->LastPushAt || got->LastOKAt || got->ForkPushedAt);
  EXPECT_EQ(got->ForkOwner, "");
  // The row holds whole seconds while the caller's record may keep the fraction, so the two agree
  // in sec only.
  EXPECT_EQ(got->CreatedAt.nsec, 0);
  EXPECT_EQ(got->CreatedAt.sec, m.CreatedAt.sec);
  EXPECT_EQ(fmtTS(*got->NextRunAt), fmtTS(got->CreatedAt));
}

TEST_P(MirrorTest, SecondMirrorWithTheSameSourceFailsUnique) {
  create("dup");
  Mirror again = newMirror("dup");
  // A different name leaves the source as the only clash.
  again.Name = "dup-2";
  auto st = store_->CreateMirror(again);
  ASSERT_FALSE(st.ok());
  // The API tells this case by "unique" in the lower-cased text.
  EXPECT_NE(st.message().find(sqlite() ? "UNIQUE" : "unique"), std::string::npos) << st.message();
  EXPECT_EQ(st.code(), core::Code::kAlreadyExists);
  // A failed create leaves the caller's id unset, so the record cannot be mistaken for a stored
  // one.
  EXPECT_EQ(again.ID, 0);
  EXPECT_EQ(raw("SELECT COUNT(*) FROM mirrors"), "1");
}

TEST_P(MirrorTest, ConcurrentCreatesEachGetTheirOwnID) {
  constexpr int kThreads = 8, kEach = 15;
  // Sized before the threads start; each thread then appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<Mirror>> made(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Mirror m = newMirror("t" + std::to_string(t) + "-" + std::to_string(i));
        if (store_->CreateMirror(m).ok()) made[t].push_back(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& list : made) {
    ASSERT_EQ(list.size(), size_t{kEach});
    for (const auto& m : list) {
      auto got = store_->GetMirror(m.ID);
      ASSERT_TRUE(got.ok());
      // Reading the row by the id that was handed out and comparing the source catches an id that
      // belongs to another thread's insert.
      EXPECT_EQ(got->SourceURL, m.SourceURL);
    }
  }
}

TEST_P(MirrorTest, DueMirrorsEarliestFirstEnabledOnlyWithinLimit) {
  // 25 enabled mirrors due a minute apart, listed in reverse so that row
  // order and due order differ; one disabled mirror far overdue.
  for (int i = 0; i < 25; i++) {
    Mirror m = create("m" + std::to_string(i));
    // m24 is due at 00:01 and m0 at 00:25, so the due order is the reverse of the creation order.
    ASSERT_TRUE(
        store_->SetNextRun(m.ID, at("2026-01-01T00:00:00Z").AddSeconds(60 * (25 - i))).ok());
  }
  Mirror off = create("off");
  off.Enabled = false;
  ASSERT_TRUE(store_->UpdateMirror(off, MirrorColumns::kSettings).ok());
  // Overdue since 2000, this mirror would head the list if the disabled flag were ignored.
  ASSERT_TRUE(store_->SetNextRun(off.ID, at("2000-01-01T00:00:00Z")).ok());

  auto due = store_->DueMirrors(at("2030-01-01T00:00:00Z"), 20);
  ASSERT_TRUE(due.ok()) << due.status().message();
  // The limit cuts after sorting: of 25 due mirrors, m24 down to m5 come back, and the five due
  // latest wait.
  ASSERT_EQ(due->size(), 20u);
  for (size_t i = 0; i < due->size(); i++) {
    EXPECT_EQ((*due)[i].Name, "m" + std::to_string(24 - i));
    if (i > 0) {
      EXPECT_LT(*(*due)[i - 1].NextRunAt, *(*due)[i].NextRunAt);
    }
  }

  // Stored times drop the sub-second part: 08:05:09.9 is due from 08:05:09.0.
  Mirror edge = create("edge");
  ASSERT_TRUE(store_->SetNextRun(edge.ID, at("2025-03-01T08:05:09.9Z")).ok());
  auto names = [&](const char* now) {
    std::vector<std::string> out;
    auto r = store_->DueMirrors(at(now), 100);
    EXPECT_TRUE(r.ok());
    for (const auto& m : *r) out.push_back(m.Name);
    return out;
  };
  // The disabled mirror is overdue at this moment as well, so the empty list also shows that it is
  // skipped when nothing else is due.
  EXPECT_EQ(names("2025-03-01T08:05:08.999Z"), std::vector<std::string>{});
  EXPECT_EQ(names("2025-03-01T08:05:09Z"), std::vector<std::string>{"edge"});
}

// A run ends by storing now plus the interval as the next run. With the
// largest interval a row can hold, that time must be the latest there is,
// not one that wraps into the past and makes the mirror due on every tick.
TEST_P(MirrorTest, LargestIntervalPutsTheNextRunLast) {
  Mirror soon = create("soon");
  // An ordinary mirror for comparison: due in an hour, so it must show up in the query two hours
  // ahead while the huge one does not.
  ASSERT_TRUE(store_->SetNextRun(soon.ID, core::Now().AddSeconds(3600)).ok());
  Mirror huge = create("huge");
  exec("UPDATE mirrors SET interval_seconds=9223372036854775807 WHERE name='huge'");
  auto m = store_->GetMirror(huge.ID);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->IntervalSeconds, std::numeric_limits<int64_t>::max());
  // The sum does not fit into 64 bits, so AddSeconds has to stop at a limit instead of wrapping
  // round; the text stored below is the last second of year 9999.
  m->NextRunAt = core::Now().AddSeconds(m->IntervalSeconds);
  ASSERT_TRUE(store_->UpdateMirror(*m, MirrorColumns::kStatus).ok());

  EXPECT_EQ(raw("SELECT next_run_at FROM mirrors WHERE name='huge'"), "9999-12-31T23:59:59Z");
  auto due = store_->DueMirrors(core::Now().AddSeconds(7200), 20);
  ASSERT_TRUE(due.ok()) << due.status().message();
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].Name, "soon");
  // Due includes equality: at the very last second the huge mirror is listed too, so its row still
  // holds a time that can be reached and compared.
  auto last = store_->DueMirrors(at("9999-12-31T23:59:59Z"), 20);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->size(), 2u);
}

TEST_P(MirrorTest, MissingRows) {
  for (int64_t id : {int64_t{0}, int64_t{-1}, int64_t{77}}) {
    auto got = store_->GetMirror(id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), core::Code::kNotFound) << id;
  }
  Mirror ghost = newMirror("ghost");
  ghost.ID = 77;
  ghost.NextRunAt = core::Now();
  // Updating, rescheduling or deleting a row that does not exist is a success without effect, so a
  // run whose mirror was deleted meanwhile ends without an error. The empty list below shows that
  // the update does not insert the row either.
  EXPECT_TRUE(store_->UpdateMirror(ghost).ok());
  EXPECT_TRUE(store_->SetNextRun(77, core::Now()).ok());
  EXPECT_TRUE(store_->DeleteMirror(77).ok());
  auto all = store_->ListMirrors();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_P(MirrorTest, DeleteLeavesEventsAndAssetsAndNeverReusesTheID) {
  create("a");
  Mirror b = create("b");
  // Events and assets refer to the mirror by id alone and outlive it. That is why an id must never
  // be given out again: a new mirror would inherit them.
  store_->AddEvent(b.ID, "error", "fetch_failed", "boom");
  ASSERT_TRUE(store_->AddAsset(b.ID, 5, "v1", "x.zip", "/r/x.zip", 3).ok());
  ASSERT_TRUE(store_->DeleteMirror(b.ID).ok());

  EXPECT_EQ(store_->GetMirror(b.ID).status().code(), core::Code::kNotFound);
  auto ev = store_->ListEvents(10);
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].MirrorID, b.ID);
  auto assets = store_->ListAssets(b.ID);
  ASSERT_TRUE(assets.ok());
  EXPECT_EQ(assets->size(), 1u);
  // b had the highest id, so an id taken as the largest one left plus one would come out the same
  // as b's. The same source can be created again because the old row is gone.
  EXPECT_GT(create("b").ID, b.ID);
}

TEST_P(MirrorTest, UpdateAllWritesEveryChangeableColumn) {
  Mirror m = create("full");
  Mirror u = m;
  u.SourceURL = "https://elsewhere/x.git";  // never written after creation
  // Like the source, the owner is fixed at creation: the row below still says "octo".
  u.Owner = "other";
  u.Name = "renamed";
  u.IntervalSeconds = 60;
  u.ReleasesBackup = true;
  u.Enabled = false;
  u.LocalPath = "/elsewhere";
  // Three forms of input for the stored text: the half second is dropped to 08:00:01, 10:00:02 at
  // +02:00 becomes 08:00:02 in UTC, and the plain one stays as it is.
  u.LastFetchAt = at("2025-03-01T08:00:01.5Z");
  u.LastPushAt = at("2025-03-01T10:00:02+02:00");
  u.LastOKAt = at("2025-03-01T08:00:03Z");
  u.LastError = "git: boom";
  u.LastRefCount = 12;
  u.NextRunAt = at("2025-03-01T08:30:00Z");
  u.ForkOwner = "me";
  u.ForkRepo = "full-fork";
  u.ForkPushedAt = at("2025-03-01T08:00:04Z");
  ASSERT_TRUE(store_->UpdateMirror(u).ok());

  // Joining with || gives NULL as soon as one part is NULL, so all the optional times have to be
  // set before this check. In the expected text, "10" is releases_backup 1 followed by enabled 0.
  EXPECT_EQ(
      raw("SELECT source_url || '|' || owner || '|' || name || '|' || interval_seconds || '|' || "
          "releases_backup || enabled || '|' || local_path || '|' || last_fetch_at || '|' || "
          "last_push_at || '|' || last_ok_at || '|' || last_error || '|' || last_ref_count || '|' "
          "|| "
          "next_run_at || '|' || fork_owner || '|' || fork_repo || '|' || fork_pushed_at || '|' || "
          "created_at FROM mirrors"),
      m.SourceURL +
          "|octo|renamed|60|10|/elsewhere|2025-03-01T08:00:01Z|2025-03-01T08:00:02Z|"
          "2025-03-01T08:00:03Z|git: boom|12|2025-03-01T08:30:00Z|me|full-fork|"
          "2025-03-01T08:00:04Z|" +
          fmtTS(m.CreatedAt));

  // Clearing optional times stores NULL; an absent next run is refused.
  u.LastFetchAt.reset();
  u.ForkPushedAt.reset();
  ASSERT_TRUE(store_->UpdateMirror(u).ok());
  EXPECT_EQ(
      raw("SELECT COUNT(*) FROM mirrors WHERE last_fetch_at IS NULL AND fork_pushed_at IS NULL"),
      "1");
  u.NextRunAt.reset();
  u.Name = "not-stored";
  // The whole statement fails, not just the one column: the new name is not stored either, as the
  // last check shows.
  auto st = store_->UpdateMirror(u);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(sqlite() ? "NOT NULL" : "violates not-null constraint"),
            std::string::npos)
      << st.message();
  EXPECT_EQ(store_->GetMirror(m.ID)->Name, "renamed");
}

// A sync run reads its copy, works for a while and stores its outcome; the
// API may change the settings meanwhile. Neither write may undo the other.
TEST_P(MirrorTest, RunAndSettingsWritesDoNotUndoEachOther) {
  // Both orders are tried, because a write of all columns would lose the other side's change only
  // when it came second.
  for (bool settingsFirst : {true, false}) {
    Mirror m = create(settingsFirst ? "a" : "b");
    // Both copies are read before either write, so each is out of date in the columns that the
    // other changes.
    Mirror run = *store_->GetMirror(m.ID);
    Mirror api = *store_->GetMirror(m.ID);

    run.LastOKAt = run.LastFetchAt = run.LastPushAt = at("2025-03-01T08:00:00Z");
    run.LastRefCount = 7;
    run.LastError = "";
    run.NextRunAt = at("2025-03-01T08:30:00Z");
    run.ForkOwner = "me";
    run.ForkRepo = "fork";
    api.Enabled = false;
    api.IntervalSeconds = 300;
    api.ReleasesBackup = true;
    api.LastError = "stale";  // not the API's to write

    if (settingsFirst) {
      ASSERT_TRUE(store_->UpdateMirror(api, MirrorColumns::kSettings).ok());
      ASSERT_TRUE(store_->UpdateMirror(run, MirrorColumns::kStatus).ok());
    } else {
      ASSERT_TRUE(store_->UpdateMirror(run, MirrorColumns::kStatus).ok());
      ASSERT_TRUE(store_->UpdateMirror(api, MirrorColumns::kSettings).ok());
    }
    auto got = store_->GetMirror(m.ID);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->Enabled) << settingsFirst;
    EXPECT_EQ(got->IntervalSeconds, 300) << settingsFirst;
    EXPECT_TRUE(got->ReleasesBackup) << settingsFirst;
    EXPECT_EQ(got->LastRefCount, 7) << settingsFirst;
    // The run's empty error stands against the API copy's "stale" in both orders, as the settings
    // write leaves status columns alone.
    EXPECT_EQ(got->LastError, "") << settingsFirst;
    EXPECT_EQ(fmtTS(*got->NextRunAt), "2025-03-01T08:30:00Z") << settingsFirst;
    EXPECT_EQ(got->ForkRepo, "fork") << settingsFirst;
    ASSERT_TRUE(got->LastOKAt);
  }
}

// Byte-wise, as equality compares: neighbours of the prefix in either
// direction, other cases, characters beyond ASCII, and the empty prefix.
TEST_P(MirrorTest, TakenNamesAndPathsEqualOrBeginWithThePrefix) {
  const std::string names[] = {"R",    "R-O",  "R-O-", "R-O-2", "R-O-10", "R-O-\u00e9", "R-O.",
                               "R-O,", "R-Oz", "R-N",  "r-O-",  "S",      "T-\u00e9-x"};
  int i = 0;
  for (const auto& n : names) {
    Mirror m = newMirror("m" + std::to_string(i++));
    // The sources stay distinct through the numbered names given to newMirror; only the stored
    // name and path take the test value.
    m.Name = n;
    m.LocalPath = "/d/" + n + ".git";
    ASSERT_TRUE(store_->CreateMirror(m).ok());
  }
  struct Case {
    std::vector<std::string> exact;
    std::string prefix;
    std::vector<std::string> want;  // sorted
  };
  // The empty prefix matches all 13 names, yet 14 are wanted: "R" matches exactly and by prefix
  // and comes back twice, so callers must expect duplicates.
  const Case cases[] = {
      {{"R", "R-O"}, "R-O-", {"R", "R-O", "R-O-", "R-O-10", "R-O-2", "R-O-\u00e9"}},
      {{"S"}, "S-O-", {"S"}},
      {{"U", "U-O"}, "U-O-", {}},
      {{"x"}, "T-\u00e9", {"T-\u00e9-x"}},
      {{"R"},
       "",
       {"R", "R", "R-N", "R-O", "R-O,", "R-O-", "R-O-10", "R-O-2", "R-O-\u00e9", "R-O.", "R-Oz",
        "S", "T-\u00e9-x", "r-O-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto got = store_->TakenMirrorNames(c.exact, c.prefix);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Sorted by bytes to match the want lists, where "R-O-10" comes before "R-O-2".
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, c.want);
  }
  // "/d/R-O.git" is left out, as it has "." where the prefix has "-", while "/d/R-O-.git" begins
  // with the whole prefix.
  auto paths = store_->TakenLocalPaths({"/d/S.git"}, "/d/R-O-");
  ASSERT_TRUE(paths.ok()) << paths.status().message();
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ(*paths, (std::vector<std::string>{"/d/R-O-.git", "/d/R-O-10.git", "/d/R-O-2.git",
                                              "/d/R-O-\u00e9.git", "/d/S.git"}));

  ASSERT_TRUE(store_->Close().ok());
  // A failed query must be an error and not an empty list, which a caller would read as all names
  // being free.
  EXPECT_FALSE(store_->TakenMirrorNames({"R"}, "R-O-").ok());
}

TEST_P(MirrorTest, UnparseableStoredTimesNeverFailARead) {
  Mirror m = create("odd");
  exec("UPDATE mirrors SET next_run_at='soon', created_at='long ago', last_ok_at='' ");
  auto got = store_->GetMirror(m.ID);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Unreadable text in an optional time reads as absent; the creation time is not optional, so it
  // becomes the zero time instead.
  EXPECT_FALSE(got->NextRunAt);
  EXPECT_FALSE(got->LastOKAt);
  EXPECT_TRUE(got->CreatedAt.IsZero());
}

}  // namespace
}  // namespace store::testing
