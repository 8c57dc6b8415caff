// Releases and assets against the fake GitHub: its API, its uploads host and
// the storage host that downloads are redirected to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "github/client.h"
#include "support/fake_bytes.h"
#include "support/fake_github.h"
#include "support/git_fixtures.h"

namespace {

using namespace std::chrono_literals;
using fake::FakeGitHub;
using fake::GitHubAsset;
using fake::GitHubRelease;
using Route = fake::FakeGitHub::Route;
namespace fs = std::filesystem;

const core::Context bg = core::Context::Background();

GitHubRelease release(std::string tag, std::vector<GitHubAsset> assets = {}) {
  GitHubRelease r;
  r.tag = std::move(tag);
  r.assets = std::move(assets);
  return r;
}

GitHubAsset asset(std::string name, std::string data) {
  GitHubAsset a;
  a.name = std::move(name);
  a.data = std::move(data);
  return a;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The targets of the API requests made since the last call.
std::vector<std::string> targets(FakeGitHub& gh) {
  std::vector<std::string> out;
  for (const auto& r : gh.Requests()) out.push_back(r.method + " " + r.target);
  gh.server().ClearRequests();
  return out;
}

class GitHubReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::GitHubRepo fork;
    fork.owner = "forker";
    fork.name = "tool";
    fake_.AddRepo(fork);
    client_->SetUploadsURL(fake_.UploadsURL());
  }
  // Releases v1 .. vN of up/tool, vN the newest.
  void addReleases(int n) {
    for (int i = 1; i <= n; ++i) fake_.AddRelease("up", "tool", release("v" + std::to_string(i)));
  }

  FakeGitHub fake_{"gh-secret", "forker"};
  std::unique_ptr<github::Client> client_ = github::Client::New(fake_.URL(), "gh-secret");
};

TEST_F(GitHubReleases, ListReleasesAsksForNoMoreThanItNeeds) {
  struct Case {
    int inRepo;
    int64_t limit;
    std::vector<std::string> want;  // request targets
    size_t wantCount;
  } cases[] = {
      {10, 0, {"/repos/up/tool/releases?per_page=3&page=1"}, 3},
      {10, -5, {"/repos/up/tool/releases?per_page=3&page=1"}, 3},
      {3, 3, {"/repos/up/tool/releases?per_page=3&page=1"}, 3},
      {60,
       45,
       {"/repos/up/tool/releases?per_page=30&page=1", "/repos/up/tool/releases?per_page=30&page=2"},
       45},
      {70,
       100,
       {"/repos/up/tool/releases?per_page=30&page=1", "/repos/up/tool/releases?per_page=30&page=2",
        "/repos/up/tool/releases?per_page=30&page=3"},
       70},
      {0, 3, {"/repos/up/tool/releases?per_page=3&page=1"}, 0},
  };
  for (const auto& c : cases) {
    FakeGitHub gh;
    fake::GitHubRepo up;
    up.owner = "up";
    up.name = "tool";
    gh.AddRepo(up);
    for (int i = 1; i <= c.inRepo; ++i)
      gh.AddRelease("up", "tool", release("v" + std::to_string(i)));
    auto client = github::Client::New(gh.URL(), "");
    auto r = client->ListReleases(bg, "up", "tool", c.limit);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->size(), c.wantCount) << c.inRepo << "/" << c.limit;
    std::vector<std::string> got;
    for (const auto& q : gh.Requests()) got.push_back(q.target);
    EXPECT_EQ(got, c.want) << c.inRepo << "/" << c.limit;
    // Newest first, across pages.
    for (size_t i = 0; i < r->size(); ++i)
      EXPECT_EQ((*r)[i].TagName, "v" + std::to_string(c.inRepo - static_cast<int>(i)));
  }
}

TEST_F(GitHubReleases, ListReleasesDecodesAssetsAndFailsWhole) {
  GitHubAsset bin = asset("tool.tar.gz", "abc");
  bin.state = "starter";
  fake_.AddRelease("up", "tool", release("v1", {bin, asset("notes.txt", "hello")}));
  auto r = client_->ListReleases(bg, "up", "tool", 3);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 1u);
  ASSERT_EQ((*r)[0].Assets.size(), 2u);
  const github::Asset& a = (*r)[0].Assets[0];
  EXPECT_GT(a.ID, 0);
  EXPECT_EQ(a.Name, "tool.tar.gz");
  EXPECT_EQ(a.Size, 3);
  EXPECT_EQ(a.State, "starter");
  EXPECT_EQ((*r)[0].Assets[1].Name, "notes.txt");

  addReleases(40);
  fake_.ForceStatusAfter(Route::kListReleases, 1, 403);
  r = client_->ListReleases(bg, "up", "tool", 45);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "github releases up/tool: 403 Forbidden");

  fake_.ForceStatus(Route::kListReleases, 200, R"({"not":"a list"})");
  r = client_->ListReleases(bg, "up", "tool", 3);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("json"), std::string::npos) << r.status().message();
}

TEST_F(GitHubReleases, GetReleaseByTagEscapesTheTag) {
  int64_t slash = fake_.AddRelease("up", "tool", release("1.0/beta"));
  int64_t blank = fake_.AddRelease("up", "tool", release("v 2"));
  targets(fake_);
  struct Case {
    std::string tag;
    std::string wantTarget;
    int64_t wantID;  // 0: absent
  } cases[] = {
      {"1.0/beta", "GET /repos/up/tool/releases/tags/1.0%2Fbeta", slash},
      {"v 2", "GET /repos/up/tool/releases/tags/v%202", blank},
      {"v3+rc:1", "GET /repos/up/tool/releases/tags/v3+rc:1", 0},
  };
  for (const auto& c : cases) {
    auto r = client_->GetReleaseByTag(bg, "up", "tool", c.tag);
    ASSERT_TRUE(r.ok()) << c.tag << ": " << r.status().message();
    EXPECT_EQ(targets(fake_), std::vector<std::string>{c.wantTarget});
    if (c.wantID == 0) {
      EXPECT_FALSE(r->has_value()) << c.tag;
    } else {
      ASSERT_TRUE(r->has_value()) << c.tag;
      EXPECT_EQ((*r)->ID, c.wantID);
      EXPECT_EQ((*r)->TagName, c.tag);
    }
  }
  fake_.ForceStatus(Route::kReleaseByTag, 500);
  auto r = client_->GetReleaseByTag(bg, "up", "tool", "1.0/beta");
  EXPECT_EQ(r.status().message(), "github release up/tool@1.0/beta: 500 Internal Server Error");
}

TEST_F(GitHubReleases, EnsureReleaseFindsOrCreates) {
  int64_t have = fake_.AddRelease("forker", "tool", release("v1"));
  targets(fake_);
  auto id = client_->EnsureRelease(bg, "forker", "tool", "v1", "v1");
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(*id, have);
  EXPECT_EQ(targets(fake_), std::vector<std::string>{"GET /repos/forker/tool/releases/tags/v1"});

  id = client_->EnsureRelease(bg, "forker", "tool", "v2", "Second");
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].method + " " + log[1].target, "POST /repos/forker/tool/releases");
  EXPECT_EQ(log[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(log[1].body),
            nlohmann::json(
                {{"tag_name", "v2"}, {"name", "Second"}, {"draft", false}, {"prerelease", false}}));
  auto fork = fake_.Releases("forker", "tool");
  ASSERT_EQ(fork.size(), 2u);
  EXPECT_EQ(fork[0].id, *id);
  EXPECT_EQ(fork[0].name, "Second");

  // The error carries the repository (not the owner), the tag, the status
  // and the trimmed start of the reply, at most 512 bytes of it.
  std::string longBody = "  " + std::string(600, 'x') + "  ";
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {422, "\n {\"message\":\"Validation Failed\"} \n",
       "github create release tool@v3: 422 Unprocessable Entity {\"message\":\"Validation "
       "Failed\"}"},
      {403, longBody, "github create release tool@v3: 403 Forbidden " + std::string(510, 'x')},
      {201, "not json", ""},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kCreateRelease, c.status, c.body);
    id = client_->EnsureRelease(bg, "forker", "tool", "v3", "v3");
    ASSERT_FALSE(id.ok()) << c.status;
    if (!c.want.empty()) {
      EXPECT_EQ(id.status().message(), c.want);
    } else {
      EXPECT_NE(id.status().message().find("parse"), std::string::npos) << id.status().message();
    }
  }
  // A failed lookup is returned as it is, and nothing is created.
  fake_.ForceStatus(Route::kCreateRelease, 0);
  fake_.ForceStatus(Route::kReleaseByTag, 401);
  id = client_->EnsureRelease(bg, "forker", "tool", "v4", "v4");
  EXPECT_EQ(id.status().message(), "github release forker/tool@v4: 401 Unauthorized");
  EXPECT_EQ(fake_.Releases("forker", "tool").size(), 2u);
}

TEST_F(GitHubReleases, AssetListingShowsStatesSizesAndNoMoreThanOnePage) {
  std::vector<GitHubAsset> many;
  for (int i = 0; i < 120; ++i) many.push_back(asset("a" + std::to_string(i), "x"));
  int64_t big = fake_.AddRelease("forker", "tool", release("v1", many));
  GitHubAsset broken = asset("tool.zip", "12");
  broken.state = "starter";
  broken.listedSize = 2;
  int64_t small =
      fake_.AddRelease("forker", "tool", release("v2", {asset("tool.zip", "x"), broken}));
  targets(fake_);

  auto names = client_->AssetNames(bg, "forker", "tool", big);
  ASSERT_TRUE(names.ok()) << names.status().message();
  EXPECT_EQ(names->size(), 100u);
  EXPECT_EQ(targets(fake_), std::vector<std::string>{"GET /repos/forker/tool/releases/" +
                                                     std::to_string(big) + "/assets?per_page=100"});

  // Equal names collapse in the set; the listing keeps both, with states.
  names = client_->AssetNames(bg, "forker", "tool", small);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::set<std::string>{"tool.zip"});
  auto assets = client_->ListReleaseAssets(bg, "forker", "tool", small);
  ASSERT_TRUE(assets.ok()) << assets.status().message();
  ASSERT_EQ(assets->size(), 2u);
  EXPECT_EQ((*assets)[0].State, "uploaded");
  EXPECT_EQ((*assets)[0].Size, 1);
  EXPECT_EQ((*assets)[1].State, "starter");
  EXPECT_EQ((*assets)[1].Size, 2);

  fake_.ForceStatus(Route::kListAssets, 404);
  EXPECT_EQ(client_->AssetNames(bg, "forker", "tool", 77).status().message(),
            "github list assets 77: 404 Not Found");
}

TEST_F(GitHubReleases, DeletingReleasesAndAssets) {
  int64_t v1 = fake_.AddRelease("forker", "tool", release("v1", {asset("a.zip", "x")}));
  fake_.AddRelease("forker", "tool", release("v2"));
  targets(fake_);

  ASSERT_TRUE(client_->DeleteRelease(bg, "forker", "tool", "v0").ok());
  EXPECT_EQ(targets(fake_), std::vector<std::string>{"GET /repos/forker/tool/releases/tags/v0"});
  ASSERT_TRUE(client_->DeleteRelease(bg, "forker", "tool", "v1").ok());
  EXPECT_EQ(targets(fake_),
            (std::vector<std::string>{"GET /repos/forker/tool/releases/tags/v1",
                                      "DELETE /repos/forker/tool/releases/" + std::to_string(v1)}));
  ASSERT_EQ(fake_.Releases("forker", "tool").size(), 1u);

  struct Case {
    int status;
    std::string want;  // empty: success
  } cases[] = {{404, ""}, {500, "github delete release tool@v2: 500 Internal Server Error"}};
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kDeleteRelease, c.status);
    core::Status s = client_->DeleteRelease(bg, "forker", "tool", "v2");
    EXPECT_EQ(s.message(), c.want) << c.status;
  }
  fake_.ForceStatus(Route::kDeleteRelease, 0);
  fake_.ForceStatus(Route::kReleaseByTag, 403);
  EXPECT_EQ(client_->DeleteRelease(bg, "forker", "tool", "v2").message(),
            "github release forker/tool@v2: 403 Forbidden");
  fake_.ForceStatus(Route::kReleaseByTag, 0);

  fake_.AddRelease("forker", "tool", release("v3", {asset("b.zip", "y")}));
  int64_t assetID = fake_.Releases("forker", "tool")[0].assets[0].id;
  targets(fake_);
  ASSERT_TRUE(client_->DeleteAsset(bg, "forker", "tool", assetID).ok());
  EXPECT_EQ(targets(fake_), std::vector<std::string>{"DELETE /repos/forker/tool/releases/assets/" +
                                                     std::to_string(assetID)});
  EXPECT_FALSE(fake_.FindAsset(assetID).has_value());
  EXPECT_TRUE(client_->DeleteAsset(bg, "forker", "tool", assetID).ok()) << "404 is benign";
  fake_.ForceStatus(Route::kDeleteAsset, 403);
  EXPECT_EQ(client_->DeleteAsset(bg, "forker", "tool", 9).message(),
            "github delete asset 9: 403 Forbidden");
}

// Asset downloads: GitHub redirects them to its storage, on another host.
class GitHubAssets : public GitHubReleases {
 protected:
  void SetUp() override {
    GitHubReleases::SetUp();
    GitHubAsset a = asset("tool.tar.gz", "the contents of the asset");
    fake_.AddRelease("up", "tool", release("v1", {a}));
    id_ = fake_.Releases("up", "tool")[0].assets[0].id;
  }
  int64_t addAsset(GitHubAsset a) {
    fake_.AddRelease("up", "tool", release("t" + std::to_string(++tags_), {std::move(a)}));
    return fake_.Releases("up", "tool")[0].assets[0].id;
  }
  // The API saw the token; the storage host, another host, did not.
  void expectTokenStayedWithGitHub() {
    auto api = fake_.Requests();
    ASSERT_FALSE(api.empty());
    EXPECT_EQ(api.back().Header("Authorization"), "Bearer gh-secret");
    EXPECT_EQ(api.back().Header("Accept"), "application/octet-stream");
    auto storage = fake_.storage().Requests();
    ASSERT_FALSE(storage.empty());
    for (const auto& r : storage) {
      EXPECT_FALSE(r.HasHeader("Authorization")) << r.target;
      EXPECT_EQ(r.Header("Host").rfind("localhost:", 0), 0u) << r.Header("Host");
    }
  }
  int64_t id_ = 0;
  int tags_ = 0;
  fake::TempDir dir_;
};

TEST_F(GitHubAssets, OpenAssetFollowsTheRedirectWithoutTheToken) {
  auto s = client_->OpenAsset(bg, "up", "tool", id_);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->length, 25);
  char buf[100];
  auto got = s->body->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(std::string(buf, *got), "the contents of the asset");
  s->body->Close();
  EXPECT_EQ(fake_.Requests().back().target,
            "/repos/up/tool/releases/assets/" + std::to_string(id_));
  expectTokenStayedWithGitHub();

  GitHubAsset chunked = asset("c.bin", "abc");
  chunked.declareLength = false;
  s = client_->OpenAsset(bg, "up", "tool", addAsset(chunked));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->length, -1);

  auto missing = client_->OpenAsset(bg, "up", "tool", 424242);
  EXPECT_EQ(missing.status().message(), "github asset 424242: 404 Not Found");
  fake_.ForceStatus(Route::kGetAsset, 403);
  EXPECT_EQ(client_->OpenAsset(bg, "up", "tool", id_).status().message(),
            "github asset " + std::to_string(id_) + ": 403 Forbidden");
}

TEST_F(GitHubAssets, DownloadAssetWritesThroughATemporaryFile) {
  const std::string dest = dir_.Sub("releases/up/tool/v1/tool.tar.gz");
  auto n = client_->DownloadAsset(bg, "up", "tool", id_, dest);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 25);
  EXPECT_EQ(readFile(dest), "the contents of the asset");
  EXPECT_FALSE(fs::exists(dest + ".part"));
  struct stat st;
  ASSERT_EQ(::stat(dir_.Sub("releases/up").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  expectTokenStayedWithGitHub();

  // An older file of the same name is replaced.
  writeFile(dest, "an older, longer version of the asset");
  n = client_->DownloadAsset(bg, "up", "tool", id_, dest);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(readFile(dest), "the contents of the asset");
}

TEST_F(GitHubAssets, AFailedDownloadLeavesNothingOfItsOwn) {
  GitHubAsset stalls;
  stalls.name = "stalls.bin";
  stalls.generated = 1 << 20;
  stalls.stallAfter = 300000;
  GitHubAsset cut = stalls;
  cut.name = "cut.bin";
  cut.stallAfter = -1;
  cut.cutAfter = 300000;
  const int64_t stallsID = addAsset(stalls), cutID = addAsset(cut);

  writeFile(dir_.Sub("kept.bin"), "older");
  struct Case {
    const char* name;
    int64_t id;
    std::string dest;
    std::string wantPrefix;
  } cases[] = {
      {"status", 424242, dir_.Sub("new/dir/a.bin"), "github asset 424242: 404 Not Found"},
      {"time limit", stallsID, dir_.Sub("new/dir/b.bin"), "Get \""},
      {"connection cut", cutID, dir_.Sub("new/dir/c.bin"), "Get \""},
      {"time limit over an older file", stallsID, dir_.Sub("kept.bin"), "Get \""},
      {"unwritable place", id_, dir_.Sub("kept.bin/below/d.bin"), "mkdir "},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = core::Context::WithTimeout(bg, 500ms);
    auto n = client_->DownloadAsset(ctx, "up", "tool", c.id, c.dest);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.status().message().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << n.status().message();
    EXPECT_FALSE(fs::exists(dir_.Sub("new"))) << c.name;
    EXPECT_FALSE(fs::exists(c.dest + ".part")) << c.name;
    EXPECT_EQ(readFile(dir_.Sub("kept.bin")), "older") << c.name;
  }
  // Nothing else is left in the directory but the older file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"kept.bin"});
}

TEST_F(GitHubAssets, UploadAssetStreamSendsTheDeclaredBytesOnce) {
  int64_t rel = fake_.AddRelease("forker", "tool", release("v1"));
  const std::string data = "zip contents\n";
  writeFile(dir_.Sub("local.zip"), data);
  auto file = http::FileReader::Open(dir_.Sub("local.zip"));
  ASSERT_TRUE(file.ok()) << file.status().message();

  auto id = client_->UploadAssetStream(bg, "forker", "tool", rel, (*file)->size(), "my file+1.zip",
                                       **file);
  ASSERT_TRUE(id.ok()) << id.status().message();
  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  const fake::GitHubUpload& up = ups[0];
  EXPECT_EQ(up.head.target,
            "/repos/forker/tool/releases/" + std::to_string(rel) + "/assets?name=my+file%2B1.zip");
  EXPECT_EQ(up.name, "my file+1.zip");
  EXPECT_EQ(up.head.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(up.head.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(up.head.Header("User-Agent"), "ferncot");
  EXPECT_EQ(up.head.Header("Authorization"), "Bearer gh-secret");
  EXPECT_EQ(up.declared, static_cast<int64_t>(data.size()));
  EXPECT_EQ(up.kept, data);
  EXPECT_TRUE(up.complete);
  auto fork = fake_.Releases("forker", "tool");
  ASSERT_EQ(fork[0].assets.size(), 1u);
  EXPECT_EQ(fork[0].assets[0].id, *id);

  // Statuses: the error text carries the name, the status and the start of
  // the reply; a 201 whose reply says no id is still a success.
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success with id 0
  } cases[] = {
      {403, R"({"message":"rate limited"})",
       "github upload my file+1.zip: 403 Forbidden {\"message\":\"rate limited\"}"},
      {429, "",
       "github upload my file+1.zip: 429 Too Many Requests {\"message\":\"forced by the test\"}"},
      {500, " \n", "github upload my file+1.zip: 500 Internal Server Error "},
      {201, "not json", ""},
  };
  for (const auto& c : cases) {
    fake_.ForceStatus(Route::kUpload, c.status, c.body);
    std::string bytes = "abc";
    size_t off = 0;
    struct Mem : http::Reader {
      std::string& s;
      size_t& off;
      Mem(std::string& s, size_t& off) : s(s), off(off) {}
      core::Result<size_t> Read(char* buf, size_t n) override {
        size_t k = std::min(n, s.size() - off);
        std::copy_n(s.data() + off, k, buf);
        off += k;
        return k;
      }
    } mem(bytes, off);
    id = client_->UploadAssetStream(bg, "forker", "tool", rel, 3, "my file+1.zip", mem);
    if (c.want.empty()) {
      ASSERT_TRUE(id.ok()) << id.status().message();
      EXPECT_EQ(*id, 0);
    } else {
      EXPECT_EQ(id.status().message(), c.want);
    }
  }

  // Without a token no Authorization header goes out at all.
  fake_.ForceStatus(Route::kUpload, 0);
  auto anon = github::Client::New(fake_.URL(), "");
  anon->SetUploadsURL(fake_.UploadsURL() + "/");
  auto again = http::FileReader::Open(dir_.Sub("local.zip"));
  ASSERT_TRUE(again.ok());
  id = anon->UploadAssetStream(bg, "forker", "tool", rel, (*again)->size(), "x.zip", **again);
  EXPECT_EQ(id.status().message().rfind("github upload x.zip: 401 Unauthorized", 0), 0u);
  EXPECT_FALSE(fake_.Uploads().back().head.HasHeader("Authorization"));
}

TEST_F(GitHubAssets, ABrokenUploadIsSeenInTheListingAndCanBeRemoved) {
  int64_t rel = fake_.AddRelease("forker", "tool", release("v1"));
  auto upload = [&] {
    auto s = client_->OpenAsset(bg, "up", "tool", id_);
    if (!s.ok()) return core::Result<int64_t>(s.status());
    return client_->UploadAssetStream(bg, "forker", "tool", rel, s->length, "tool.tar.gz",
                                      *s->body);
  };
  fake_.SetIncompleteUploads(true);
  auto up = upload();
  EXPECT_EQ(up.status().message().rfind("github upload tool.tar.gz: 502 Bad Gateway", 0), 0u)
      << up.status().message();
  fake_.SetIncompleteUploads(false);

  // The name is there, but the asset is not complete.
  auto names = client_->AssetNames(bg, "forker", "tool", rel);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->count("tool.tar.gz"), 1u);
  auto assets = client_->ListReleaseAssets(bg, "forker", "tool", rel);
  ASSERT_TRUE(assets.ok() && assets->size() == 1u);
  EXPECT_NE((*assets)[0].State, "uploaded");

  // An upload of the same name is refused until the broken one is deleted.
  EXPECT_EQ(upload().status().message().rfind("github upload tool.tar.gz: 422", 0), 0u);
  ASSERT_TRUE(client_->DeleteAsset(bg, "forker", "tool", (*assets)[0].ID).ok());
  up = upload();
  ASSERT_TRUE(up.ok()) << up.status().message();
  assets = client_->ListReleaseAssets(bg, "forker", "tool", rel);
  ASSERT_TRUE(assets.ok() && assets->size() == 1u);
  EXPECT_EQ((*assets)[0].State, "uploaded");
  EXPECT_EQ((*assets)[0].Size, 25);
}

long rssKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

TEST_F(GitHubAssets, AnAssetStreamsFromDownloadIntoUploadInBoundedMemory) {
  constexpr int64_t kSize = 256ll << 20;
  GitHubAsset big;
  big.name = "big.bin";
  big.generated = kSize;
  big.declareLength = false;  // so the listed size is what the upload declares
  const int64_t bigID = addAsset(big);
  int64_t rel = fake_.AddRelease("forker", "tool", release("v1"));
  fake_.SetUploadKeep(0);

  // Peak RSS from here on (the stand-ins in this process count as well).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = rssKB("VmRSS:");
  auto s = client_->OpenAsset(bg, "up", "tool", bigID);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_EQ(s->length, -1);
  auto id = client_->UploadAssetStream(bg, "forker", "tool", rel, kSize, "big.bin", *s->body);
  s->body->Close();
  ASSERT_TRUE(id.ok()) << id.status().message();
  const long grew = rssKB("VmHWM:") - before;

  auto up = fake_.Uploads().back();
  EXPECT_EQ(up.declared, kSize);
  EXPECT_EQ(up.received, static_cast<uint64_t>(kSize));
  EXPECT_EQ(up.digest, fake::PatternDigest(static_cast<uint64_t>(bigID), kSize));
  expectTokenStayedWithGitHub();
#if !defined(__SANITIZE_ADDRESS__)
  // Far below the asset's 256 MiB: nothing on either side holds it whole.
  EXPECT_LT(grew, 48 * 1024) << "peak RSS grew by " << grew << " kB";
#else
  (void)grew;  // the sanitizer's own bookkeeping makes RSS meaningless here
#endif
}

}  // namespace
