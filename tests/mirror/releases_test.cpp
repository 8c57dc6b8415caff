// The release step of the sync run: assets of the newest releases streamed
// into the fork's releases or downloaded, the ledger that keeps them from
// being sent twice, and the pruning outside the window.
#include "mirror/releases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "mirror/github_run.h"
#include "mirror/node.h"
#include "support/test_database.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Route = fake::FakeGitHub::Route;

fake::GitHubAsset asset(std::string name, std::string data) {
  fake::GitHubAsset a;
  a.name = std::move(name);
  a.data = std::move(data);
  return a;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every file below dir, relative to it.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

class ReleasesTest : public GitHubRunTest {
 protected:
  // Releases of octo/<repo> (or another owner), added oldest first so that
  // the last one is the newest.
  void addReleases(const std::string& owner, const std::string& repo,
                   std::vector<fake::GitHubRelease> oldestFirst) {
    for (auto& r : oldestFirst) github_.AddRelease(owner, repo, std::move(r));
  }

  EngineOptions streaming() { return options(); }
  EngineOptions downloading() {
    EngineOptions o = options();
    o.keepLocal = true;
    return o;
  }

  std::vector<store::ReleaseAsset> ledger(int64_t mirrorID) {
    auto rows = store_->ListAssets(mirrorID);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::ReleaseAsset>{};
  }

  // Events of the release step (fork events left out).
  std::vector<Ev> releaseEvents(int64_t id) {
    std::vector<Ev> out;
    for (auto& e : events(id)) {
      if (e.kind.rfind("fork_", 0) != 0) out.push_back(std::move(e));
    }
    return out;
  }

  // The assets of the fork's release of tag, by name: their contents.
  std::map<std::string, std::string> forkAssets(const std::string& repo, const std::string& tag) {
    std::map<std::string, std::string> out;
    for (const auto& r : github_.Releases(kForkOwner, repo)) {
      if (r.tag != tag) continue;
      for (const auto& a : r.assets)
        out[a.name] = a.state == "uploaded" ? a.data : "<" + a.state + ">";
    }
    return out;
  }

  std::string releaseDir(const std::string& repo = "hello") {
    return dir_.Sub("data/releases/octo/" + repo);
  }
};

TEST_F(ReleasesTest, AssetsStreamIntoTheForkOnceAndTheTokenStaysWithGitHub) {
  addRepos("hello");
  fake::GitHubAsset tool = asset("tool.tar.gz", "the tool's bytes");
  tool.listedSize = 999;  // the download's own length goes first
  fake::GitHubAsset notes = asset("notes.txt", "notes, sent chunked");
  notes.declareLength = false;  // then the listed size
  addReleases("octo", "hello", {{0, "v1", "v1", {tool, notes}}});
  Engine e(streaming());
  store::Mirror m = create(e, "hello", true);
  e.Sync(bg_, m);

  auto uploads = github_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    const std::string& want = u.name == "tool.tar.gz" ? tool.data : notes.data;
    EXPECT_EQ(u.status, 201) << u.name;
    EXPECT_EQ(u.declared, static_cast<int64_t>(want.size())) << u.name;
    EXPECT_EQ(u.kept, want) << u.name;
    EXPECT_EQ(u.head.Header("Authorization"), std::string("Bearer ") + kToken);
  }
  auto storage = github_.storage().Requests();
  ASSERT_EQ(storage.size(), 2u);
  for (const auto& r : storage) EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;
  EXPECT_EQ(forkAssets("hello", "v1"), (std::map<std::string, std::string>{
                                           {"notes.txt", notes.data}, {"tool.tar.gz", tool.data}}));
  auto rows = ledger(m.ID);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.UploadedAt.has_value()) << r.Name;
    EXPECT_EQ(r.Path, "") << r.Name;
  }
  EXPECT_FALSE(fs::exists(releaseDir()));
  EXPECT_EQ(
      releaseEvents(m.ID),
      (std::vector<Ev>{{"info", "release_upload", "streamed 2 asset(s) to fork-bot, 0 failed"}}));

  // The next run transfers nothing and asks the fork nothing about them.
  github_.server().ClearRequests();
  e.Sync(bg_, reload(m.ID));
  EXPECT_EQ(github_.Uploads().size(), 2u);
  EXPECT_EQ(github_.storage().Requests().size(), 2u);
  EXPECT_TRUE(apiRequests("GET", "/repos/fork-bot/hello/releases/tags/v1").empty());
  EXPECT_EQ(releaseEvents(m.ID).size(), 1u);
}

TEST_F(ReleasesTest, AnEarlierDownloadIsStreamedFromItsFile) {
  addRepos("hello");
  addReleases("octo", "hello", {{0, "v1", "v1", {asset("tool.tar.gz", "downloaded bytes")}}});
  const std::string file = releaseDir() + "/v1/tool.tar.gz";
  store::Mirror m;
  {
    Engine e(downloading());
    m = create(e, "hello", true);
    e.Sync(bg_, m);
  }
  EXPECT_EQ(readFile(file), "downloaded bytes");
  auto rows = ledger(m.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, file);
  EXPECT_EQ(rows[0].Size, 16);
  EXPECT_FALSE(rows[0].UploadedAt.has_value());
  EXPECT_TRUE(github_.Uploads().empty());
  EXPECT_TRUE(apiRequests("POST", "/repos/fork-bot/hello/releases").empty());
  ASSERT_EQ(github_.storage().Requests().size(), 1u);
  EXPECT_FALSE(github_.storage().Requests()[0].HasHeader("Authorization"));

  Engine e(streaming());
  e.Sync(bg_, reload(m.ID));
  EXPECT_EQ(github_.storage().Requests().size(), 1u);  // read from the file instead
  ASSERT_EQ(github_.Uploads().size(), 1u);
  EXPECT_EQ(github_.Uploads()[0].kept, "downloaded bytes");
  EXPECT_EQ(github_.Uploads()[0].declared, 16);
  EXPECT_TRUE(ledger(m.ID)[0].UploadedAt.has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(releaseDir() + "/v1"));
  EXPECT_EQ(
      releaseEvents(m.ID),
      (std::vector<Ev>{{"info", "release_assets", "downloaded 1 release asset(s)"},
                       {"info", "release_upload", "streamed 1 asset(s) to fork-bot, 0 failed"}}));
}

TEST_F(ReleasesTest, OnlyACompleteAssetOnTheForkCountsAsThere) {
  struct Case {
    std::string repo, state;
    int64_t forkSize;  // as the fork lists it
    bool uploaded;     // sent again
  };
  const Case cases[] = {
      {"complete", "uploaded", 10, false},
      {"broken", "starter", 10, true},
      {"short", "uploaded", 4, true},
  };
  Engine e(streaming());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    addRepos(c.repo);
    addReleases("octo", c.repo, {{0, "v1", "v1", {asset("tool.bin", "0123456789")}}});
    fake::GitHubAsset there = asset("tool.bin", "0123");
    there.state = c.state;
    there.listedSize = c.forkSize;
    addReleases(kForkOwner, c.repo, {{0, "v1", "v1", {there}}});
    const int64_t thereID = github_.Releases(kForkOwner, c.repo)[0].assets[0].id;
    const size_t before = github_.Uploads().size();
    store::Mirror m = create(e, c.repo, true);
    e.Sync(bg_, m);

    EXPECT_EQ(github_.Uploads().size() - before, c.uploaded ? 1u : 0u);
    EXPECT_EQ(apiRequests("DELETE", "/repos/fork-bot/" + c.repo + "/releases/assets/" +
                                        std::to_string(thereID))
                  .size(),
              c.uploaded ? 1u : 0u);
    EXPECT_EQ(forkAssets(c.repo, "v1").at("tool.bin"), c.uploaded ? "0123456789" : "0123");
    auto rows = ledger(m.ID);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].UploadedAt.has_value());
    EXPECT_EQ(
        releaseEvents(m.ID),
        (std::vector<Ev>{{"info", "release_upload", "streamed 1 asset(s) to fork-bot, 0 failed"}}));
  }
}

TEST_F(ReleasesTest, AnUploadThatBrokeOffIsSentAgainOnTheNextRun) {
  addRepos("hello");
  addReleases("octo", "hello", {{0, "v1", "v1", {asset("tool.bin", "whole tool")}}});
  Engine e(streaming());
  store::Mirror m = create(e, "hello", true);
  github_.SetIncompleteUploads(true);
  e.Sync(bg_, m);
  EXPECT_EQ(forkAssets("hello", "v1"),
            (std::map<std::string, std::string>{{"tool.bin", "<starter>"}}));
  EXPECT_TRUE(ledger(m.ID).empty());

  github_.SetIncompleteUploads(false);
  e.Sync(bg_, reload(m.ID));
  EXPECT_EQ(forkAssets("hello", "v1"),
            (std::map<std::string, std::string>{{"tool.bin", "whole tool"}}));
  ASSERT_EQ(ledger(m.ID).size(), 1u);
  EXPECT_TRUE(ledger(m.ID)[0].UploadedAt.has_value());
  auto evs = releaseEvents(m.ID);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].kind, "release_upload_failed");
  EXPECT_EQ(evs[0].message.rfind("github upload tool.bin: 502 Bad Gateway", 0), 0u)
      << evs[0].message;
  EXPECT_EQ(evs[1], (Ev{"info", "release_upload", "streamed 0 asset(s) to fork-bot, 1 failed"}));
  EXPECT_EQ(evs[2], (Ev{"info", "release_upload", "streamed 1 asset(s) to fork-bot, 0 failed"}));
}

// Three releases; the second upload of the run is refused, and so is every
// later one. A rate limit (403, 429) ends the release it happened in, any
// other refusal only its asset.
TEST_F(ReleasesTest, ARateLimitEndsTheUploadsOfItsReleaseOnly) {
  struct Case {
    int status;
    std::vector<std::string> tried;
  };
  const Case cases[] = {
      {429, {"a1", "a2", "b1", "c1"}},
      {403, {"a1", "a2", "b1", "c1"}},
      {500, {"a1", "a2", "a3", "b1", "b2", "c1", "c2"}},
  };
  Engine e(streaming());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string repo = "r" + std::to_string(c.status);
    addRepos(repo);
    addReleases("octo", repo,
                {{0, "v3", "v3", {asset("c1", "c"), asset("c2", "c")}},
                 {0, "v2", "v2", {asset("b1", "b"), asset("b2", "b")}},
                 {0, "v1", "v1", {asset("a1", "a"), asset("a2", "a"), asset("a3", "a")}}});
    const size_t before = github_.Uploads().size();
    github_.ForceStatusAfter(Route::kUpload, 1, c.status);
    store::Mirror m = create(e, repo, true);
    e.Sync(bg_, m);
    github_.ForceStatus(Route::kUpload, 0);

    auto uploads = github_.Uploads();
    std::vector<std::string> tried;
    for (size_t i = before; i < uploads.size(); ++i) tried.push_back(uploads[i].name);
    EXPECT_EQ(tried, c.tried);
    auto evs = releaseEvents(m.ID);
    ASSERT_EQ(evs.size(), c.tried.size());
    for (size_t i = 0; i + 1 < evs.size(); ++i) {
      EXPECT_EQ(evs[i].kind, "release_upload_failed");
      EXPECT_NE(evs[i].message.find(std::to_string(c.status)), std::string::npos);
    }
    EXPECT_EQ(evs.back(), (Ev{"info", "release_upload",
                              "streamed 1 asset(s) to fork-bot, " +
                                  std::to_string(c.tried.size() - 1) + " failed"}));
  }
}

TEST_F(ReleasesTest, AFailedReleaseCreationFailsEachOfItsAssets) {
  addRepos("hello");
  addReleases("octo", "hello", {{0, "v1", "v1", {asset("a", "1"), asset("b", "2")}}});
  github_.ForceStatus(Route::kCreateRelease, 422, R"({"message":"Validation Failed"})");
  Engine e(streaming());
  store::Mirror m = create(e, "hello", true);
  e.Sync(bg_, m);

  const std::string msg =
      R"(github create release hello@v1: 422 Unprocessable Entity {"message":"Validation Failed"})";
  EXPECT_EQ(
      releaseEvents(m.ID),
      (std::vector<Ev>{{"error", "release_create_failed", msg},
                       {"error", "release_create_failed", msg},
                       {"info", "release_upload", "streamed 0 asset(s) to fork-bot, 2 failed"}}));
  EXPECT_EQ(apiRequests("POST", "/repos/fork-bot/hello/releases").size(), 2u);
  EXPECT_TRUE(github_.Uploads().empty());
  EXPECT_TRUE(ledger(m.ID).empty());
}

// A window of 3: the source's newest are 3.0, 4.0 and 5.0/rc.
// On a database that nodes share, a ledger path names the data directory
// of the node that downloaded the asset; another node uses the same place
// under its own data directory and leaves the first node's file alone.
TEST_F(ReleasesTest, AnotherNodeUsesTheLedgersPathsUnderItsOwnDataDirectory) {
  std::string why;
  auto db = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(db, nullptr) << why;
  auto shared = store::Store::Open(db->setting());
  ASSERT_TRUE(shared.ok()) << shared.status().message();
  store_ = std::move(*shared);
  Node first(*store_, {.name = "a"}), second(*store_, {.name = "b"});
  addRepos("hello");
  addReleases("octo", "hello", {{0, "v1", "v1", {asset("tool.tar.gz", "source bytes")}}});

  EngineOptions o = downloading();
  o.dataDir = dir_.Sub("a");
  o.node = &first;
  store::Mirror m;
  {
    Engine e(o);
    m = create(e, "hello", true);
    e.Sync(bg_, m);
  }
  const std::string file = dir_.Sub("a/releases/octo/hello/v1/tool.tar.gz");
  ASSERT_EQ(readFile(file), "source bytes");
  ASSERT_EQ(ledger(m.ID).at(0).Path, file);

  o = streaming();
  o.dataDir = dir_.Sub("b");
  o.node = &second;
  Engine e(o);
  e.Sync(bg_, reload(m.ID));
  EXPECT_EQ(github_.storage().Requests().size(), 2u) << "read from the source, not a's file";
  ASSERT_EQ(github_.Uploads().size(), 1u);
  EXPECT_EQ(github_.Uploads()[0].kept, "source bytes");
  EXPECT_TRUE(ledger(m.ID).at(0).UploadedAt.has_value());
  EXPECT_EQ(readFile(file), "source bytes") << "a's file stays";
  EXPECT_EQ(reload(m.ID).LastNode, "b");
}

TEST_F(ReleasesTest, PruningRemovesWhatLiesOutsideAFullWindow) {
  addRepos("hello");
  addReleases("octo", "hello",
              {{0, "1.0", "1.0", {}},
               {0, "2.0", "2.0", {}},
               {0, "3.0", "3.0", {}},
               {0, "4.0", "4.0", {}},
               {0, "5.0/rc", "5.0/rc", {asset("keep.bin", "window")}}});
  addReleases(kForkOwner, "hello",
              {{0, "1.0", "1.0", {}},
               {0, "2.0", "2.0", {}},
               {0, "3.0", "3.0", {}},
               {0, "4.0", "4.0", {}},
               {0, "5.0/rc", "5.0/rc", {}}});
  Engine e(downloading());
  store::Mirror m = create(e, "hello", true);
  // Left from runs when 1.0 and 2.0 were in the window: a file of 2.0, a
  // row of a streamed 1.0 asset, a directory of a tag no row knows.
  const std::string old = releaseDir() + "/2.0/old.bin";
  writeFile(old, "old");
  ASSERT_TRUE(store_->AddAsset(m.ID, 1, "2.0", "old.bin", old, 3).ok());
  ASSERT_TRUE(store_->AddAssetUploaded(m.ID, 2, "1.0", "gone.bin", "", 3).ok());
  writeFile(releaseDir() + "/0.9/left.bin", "left");
  writeFile(releaseDir() + "/README", "a plain file stays");
  e.Sync(bg_, m);

  std::vector<std::string> forkTags;
  for (const auto& r : github_.Releases(kForkOwner, "hello")) forkTags.push_back(r.tag);
  EXPECT_EQ(forkTags, (std::vector<std::string>{"5.0/rc", "4.0", "3.0"}));
  EXPECT_EQ(filesBelow(releaseDir()), (std::set<std::string>{"5.0-rc/keep.bin", "README"}));
  auto rows = ledger(m.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Tag, "5.0/rc");
  EXPECT_EQ(releaseEvents(m.ID),
            (std::vector<Ev>{
                {"info", "release_assets", "downloaded 1 release asset(s)"},
                {"info", "release_pruned", "removed 2 stale fork release(s), keeping newest 3"},
                {"info", "release_pruned_local",
                 "pruned 1 asset row(s), 1 local file(s) outside newest 3 releases"}}));
}

TEST_F(ReleasesTest, NothingIsPrunedWhenTheListingFallsShortOrFails) {
  struct Case {
    std::string repo;
    bool listingFails;
    std::vector<Ev> want;
  };
  const Case cases[] = {
      {"short", false, {}},
      {"failing",
       true,
       {{"error", "release_list_failed",
         "github releases octo/failing: 500 Internal Server Error"}}},
  };
  Engine e(downloading());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    addRepos(c.repo);
    addReleases("octo", c.repo, {{0, "1.0", "1.0", {}}, {0, "2.0", "2.0", {}}});
    addReleases(kForkOwner, c.repo, {{0, "0.1", "0.1", {}}});
    writeFile(releaseDir(c.repo) + "/0.1/left.bin", "left");
    store::Mirror m = create(e, c.repo, true);
    ASSERT_TRUE(
        store_->AddAsset(m.ID, 1, "0.1", "left.bin", releaseDir(c.repo) + "/0.1/left.bin", 4).ok());
    if (c.listingFails) github_.ForceStatus(Route::kListReleases, 500);
    e.Sync(bg_, m);
    github_.ForceStatus(Route::kListReleases, 0);

    EXPECT_EQ(releaseEvents(m.ID), c.want);
    EXPECT_EQ(github_.Releases(kForkOwner, c.repo).size(), 1u);
    EXPECT_EQ(filesBelow(releaseDir(c.repo)), std::set<std::string>{"0.1/left.bin"});
    EXPECT_EQ(ledger(m.ID).size(), 1u);
  }
}

// "a b.zip" and "a-b.zip" sanitise alike, and so do the tags v1/beta and
// v1-beta: each asset still gets a file of its own, the same one on every
// run, and its own bytes go up under its own name.
TEST_F(ReleasesTest, AssetsWhoseNamesSanitiseAlikeKeepTheirOwnFiles) {
  addRepos("hello");
  addReleases("octo", "hello",
              {{0, "v1-beta", "v1-beta", {asset("a b.zip", "third")}},
               {0, "v1/beta", "v1/beta", {asset("a b.zip", "first"), asset("a-b.zip", "second")}}});
  const auto& rel = github_.Releases("octo", "hello");
  const std::string second = std::to_string(rel[0].assets[1].id) + "-a-b.zip";
  const std::string third = std::to_string(rel[1].assets[0].id) + "-a-b.zip";
  const std::set<std::string> files = {"v1-beta/a-b.zip", "v1-beta/" + second, "v1-beta/" + third};
  store::Mirror m;
  {
    Engine e(downloading());
    m = create(e, "hello", true);
    e.Sync(bg_, m);
    e.Sync(bg_, reload(m.ID));
  }
  EXPECT_EQ(filesBelow(releaseDir()), files);
  EXPECT_EQ(readFile(releaseDir() + "/v1-beta/a-b.zip"), "first");
  EXPECT_EQ(readFile(releaseDir() + "/v1-beta/" + second), "second");
  EXPECT_EQ(readFile(releaseDir() + "/v1-beta/" + third), "third");

  Engine e(streaming());
  e.Sync(bg_, reload(m.ID));
  EXPECT_EQ(forkAssets("hello", "v1/beta"),
            (std::map<std::string, std::string>{{"a b.zip", "first"}, {"a-b.zip", "second"}}));
  EXPECT_EQ(forkAssets("hello", "v1-beta"),
            (std::map<std::string, std::string>{{"a b.zip", "third"}}));
  EXPECT_EQ(github_.storage().Requests().size(), 6u);  // two download runs, none since
  EXPECT_FALSE(fs::exists(releaseDir() + "/v1-beta"));
}

// keepLocal downloads even with a fork account; a download that fails
// raises its own event, and the run's recovery comes after them all.
TEST_F(ReleasesTest, DownloadModePublishesNothingAndReportsItsFailures) {
  addRepos("hello");
  fake::GitHubAsset cut = asset("cut.bin", "cut off midway");
  cut.cutAfter = 3;
  addReleases("octo", "hello", {{0, "v1", "v1", {asset("ok.bin", "fine"), cut}}});
  const int64_t cutID = github_.Releases("octo", "hello")[0].assets[1].id;
  Engine e(downloading());
  store::Mirror m = create(e, "hello", true);
  m.LastError = "an earlier failure";
  e.Sync(bg_, m);

  EXPECT_EQ(filesBelow(releaseDir()), std::set<std::string>{"v1/ok.bin"});
  auto evs = releaseEvents(m.ID);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].kind, "release_download_failed");
  EXPECT_NE(evs[0].message.find(std::to_string(cutID)), std::string::npos) << evs[0].message;
  EXPECT_EQ(evs[1], (Ev{"info", "release_assets", "downloaded 1 release asset(s)"}));
  EXPECT_EQ(evs[2], (Ev{"info", "recovered", "mirror sync recovered"}));
  EXPECT_TRUE(github_.Uploads().empty());
  EXPECT_TRUE(apiRequests("POST", "/repos/fork-bot/hello/releases").empty());
}

// The service stopping during a transfer: the step ends there, raising no
// failure for what the stop broke off, and prunes nothing.
TEST_F(ReleasesTest, AStopDuringTheBackupEndsItQuietly) {
  addRepos("hello");
  fake::GitHubAsset stalls = asset("stalls.bin", "never arrives whole");
  stalls.stallAfter = 2;
  addReleases("octo", "hello",
              {{0, "1.0", "1.0", {}}, {0, "2.0", "2.0", {}}, {0, "3.0", "3.0", {stalls}}});
  writeFile(releaseDir() + "/0.1/left.bin", "left");
  Engine e(downloading());
  store::Mirror m = create(e, "hello", true);
  auto stop = core::Context::WithCancel(bg_);
  std::thread stopper([&] {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (github_.storage().Requests().empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    stop.second();
  });
  e.Sync(stop.first, m);
  stopper.join();

  EXPECT_TRUE(releaseEvents(m.ID).empty());
  EXPECT_EQ(filesBelow(releaseDir()), std::set<std::string>{"0.1/left.bin"});
  store::Mirror got = reload(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_TRUE(got.LastOKAt.has_value());
}

}  // namespace
}  // namespace mirror
