// Fills a fresh database with N mirrors for the scale benchmark, in one
// transaction (N inserts committed one by one would take minutes on a
// disk). The schema is the store's own: Store::Open creates it first. The
// records look like those of a node that has run a while: owners shared by
// many mirrors, earlier successes, a failure in every tenth; their next run
// lies a day ahead, so the service's scheduler leaves them alone. Local
// paths lie under DATA_DIR as the service would choose them, so that new
// mirrors of the same repositories meet them.
//
//   bench_scale_seed DB_PATH N DATA_DIR
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/time.h"
#include "store/store.h"

namespace {

sqlite3* db = nullptr;

void check(int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DB_PATH N DATA_DIR\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int n = std::atoi(argv[2]);
  const std::string dataDir = argv[3];
  {
    auto s = store::Store::Open(file);
    if (!s.ok()) {
      std::fprintf(stderr, "open: %s\n", s.status().message().c_str());
      return 1;
    }
    (void)(*s)->Close();
  }
  check(sqlite3_open(file.c_str(), &db), "open");
  const core::Time now = core::Now();
  const std::string created = store::fmtTS(now.AddSeconds(-86400));
  const std::string ok = store::fmtTS(now.AddSeconds(-600));
  const std::string next = store::fmtTS(now.AddSeconds(86400));
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO mirrors(source_url, host, owner, repo, name, interval_seconds, "
            "releases_backup, enabled, local_path, last_fetch_at, last_push_at, last_ok_at, "
            "last_error, last_ref_count, next_run_at, created_at) "
            "VALUES(?,?,?,?,?,1800,?,1,?,?,?,?,?,?,?,?)",
            -1, &st, nullptr),
        "prepare");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  for (int i = 1; i <= n; i++) {
    const std::string owner = "owner" + std::to_string(i % 97);
    const std::string repo = "project-" + std::to_string(i);
    const std::string url = "https://github.com/" + owner + "/" + repo + ".git";
    const std::string path = dataDir + "/mirrors/" + owner + "/" + repo + ".git";
    const std::string err =
        i % 10 == 0 ? "git: fatal: unable to access 'https://github.com/': Could not resolve host"
                    : "";
    auto text = [&](int col, const std::string& v) {
      sqlite3_bind_text(st, col, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    text(1, url);
    text(2, "github.com");
    text(3, owner);
    text(4, repo);
    text(5, repo);
    sqlite3_bind_int(st, 6, i % 3 == 0);
    text(7, path);
    text(8, ok);
    text(9, ok);
    text(10, ok);
    text(11, err);
    sqlite3_bind_int(st, 12, 40 + i % 500);
    text(13, next);
    text(14, created);
    check(sqlite3_step(st), "insert");
    sqlite3_reset(st);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}
