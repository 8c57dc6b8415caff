// The service binary's stop while a sync run is busy: the run is cancelled
// and waited for, the store closed, status 0, and the next start syncs the
// mirror that the stop interrupted. And while an import waits on GitHub.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <regex>

#include "process.h"
#include "support/fake_github.h"
#include "support/fake_http.h"
#include "support/git_backend.h"
#include "support/git_fixtures.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// Read-only queries on the service's database file, between or during runs.
class Database {
 public:
  explicit Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }

  // The first column of every row, as text ("" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string Value(const std::string& sql) {
    auto col = Column(sql);
    return col.empty() ? "<no row>" : col[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string utcNow() {
  char buf[32];
  time_t t = time(nullptr);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
  return buf;
}

TEST(Shutdown, SigtermDuringAHungFetchEndsCleanlyAndTheNextStartSyncsTheMirror) {
  TempDir dir;
  fake::TempDir sources;
  const std::string bare = sources.Sub("o/r.git");
  fake::MakeBareRepo(bare, 3, 1, 1);
  // The source answers git only once `hang` is off; until then a fetch
  // stays in flight.
  std::atomic<bool> hang{true};
  std::atomic<int> hungRequests{0};
  fake::FakeHttpServer source([&](const fake::FakeRequest& r, fake::FakeResponse& w) {
    if (hang) {
      hungRequests++;
      source.WaitForStop(120s);
      return;
    }
    fake::ServeGit(sources.path(), r, w);
  });
  const std::string url = source.URL() + "/o/r.git";
  const int port = FreePort();
  const std::map<std::string, std::string> env = {
      {"FERNCOT_DB", dir.path() + "/ferncot.db"},
      {"FERNCOT_DATA_DIR", dir.path() + "/data"},
      {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"FERNCOT_AUTH_TOKEN", "t0ken"},
  };

  std::string id;
  {
    ServiceProcess p(dir.path(), env);
    ASSERT_TRUE(p.WaitForLine("ferncot: listening on", 10s));
    HttpAnswer created =
        HttpCall(port, "POST", "/api/v1/mirrors", "t0ken", R"({"source_url":")" + url + R"("})");
    ASSERT_EQ(created.status, 201) << created.body;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(created.body, found, std::regex(R"("id":(\d+))")));
    id = found[1];
    // The scheduler's first poll, 15 seconds after the start, hands it over.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         hungRequests == 0 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(hungRequests.load(), 0) << "no run reached the source";
    ASSERT_FALSE(fake::ProcessesWith(url).empty()) << "no git is fetching";

    auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto st = p.Wait(15s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(p.WaitForLine("ferncot: mirror o/r: sync stopped, due again", 0ms));
    for (const auto& l : p.Lines()) EXPECT_EQ(l.find("fetch_failed"), std::string::npos) << l;
  }
  EXPECT_TRUE(fake::ProcessesWith(url).empty()) << "git outlived the service";

  {
    Database db(dir.path() + "/ferncot.db");
    EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
    const std::string row = "FROM mirrors WHERE id=" + id;
    EXPECT_EQ(db.Value("SELECT last_error " + row), "");
    EXPECT_EQ(db.Value("SELECT last_fetch_at " + row), "");
    EXPECT_LE(db.Value("SELECT next_run_at " + row), utcNow()) << "not due again";
    EXPECT_EQ(db.Value("SELECT count(*) FROM events WHERE mirror_id=" + id), "0");
  }

  hang = false;
  ServiceProcess again(dir.path(), env);
  Database db(dir.path() + "/ferncot.db");
  const std::string okAt = "SELECT last_ok_at FROM mirrors WHERE id=" + id;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       db.Value(okAt).empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(db.Value(okAt), "") << "the next start did not sync the mirror";
  EXPECT_EQ(db.Value("SELECT last_ref_count FROM mirrors WHERE id=" + id), "3");
  EXPECT_EQ(fake::Refs(dir.path() + "/data/mirrors/o/r.git"), fake::Refs(bare));
  again.Signal(SIGTERM);
  auto st = again.Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

// An import whose GitHub listing hangs holds the stop no longer than the
// listener's 5 seconds: then the import is abandoned, no mirror is made,
// and the service still ends as usual, with the store closed.
TEST(Shutdown, SigtermDuringAnImportAbandonsItAtTheListenersDeadline) {
  TempDir dir;
  fake::FakeGitHub gh("gh-secret");
  gh.AddAccount("acme", "Organization");
  fake::GitHubRepo r;
  r.owner = "acme";
  r.name = "tool";
  gh.AddRepo(r);
  gh.SetListDelay(120s);
  const int port = FreePort();
  ServiceProcess p(dir.path(), {
                                   {"FERNCOT_DB", dir.path() + "/ferncot.db"},
                                   {"FERNCOT_DATA_DIR", dir.path() + "/data"},
                                   {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(port)},
                                   {"FERNCOT_AUTH_TOKEN", "t0ken"},
                                   {"FERNCOT_GITHUB_API", gh.URL()},
                                   {"FERNCOT_GITHUB_TOKEN", "gh-secret"},
                               });
  ASSERT_TRUE(p.WaitForLine("ferncot: listening on", 10s));
  HttpAnswer answer;
  std::thread importer([&] {
    answer = HttpCall(port, "POST", "/api/v1/imports", "t0ken",
                      R"({"source_url":"https://github.com/acme"})");
  });
  for (auto end = std::chrono::steady_clock::now() + 10s;
       gh.Requests().size() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(gh.Requests().size(), 2u) << "the import did not reach the listing";

  auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto st = p.Wait(15s);
  auto took = std::chrono::steady_clock::now() - start;
  importer.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_GT(took, 4s);  // the listener waited for the import's answer
  EXPECT_LT(took, 8s);  // and not for the hung listing
  EXPECT_EQ(answer.status, 0) << answer.body;
  for (const auto& l : p.Lines()) EXPECT_EQ(l.find("still busy"), std::string::npos) << l;
  Database db(dir.path() + "/ferncot.db");
  EXPECT_EQ(db.Value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.Value("SELECT count(*) FROM mirrors"), "0");
}

}  // namespace
}  // namespace service_test
