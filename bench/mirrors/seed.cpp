// Fills a fresh database with N mirrors for the listing benchmark. Their
// next run lies a day ahead, so the service's scheduler leaves them alone
// while wrk runs.
//
//   bench_mirrors_seed DB_PATH [N]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/time.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_PATH [N]\n", argv[0]);
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 100;
  auto st = store::Store::Open(argv[1]);
  if (!st.ok()) {
    std::fprintf(stderr, "open: %s\n", st.status().message().c_str());
    return 1;
  }
  auto later = core::Now().AddSeconds(86400);
  for (int i = 1; i <= n; ++i) {
    store::Mirror m;
    m.Owner = "owner" + std::to_string(i % 17);
    m.Repo = "project-" + std::to_string(i);
    m.Host = "github.com";
    m.SourceURL = "https://github.com/" + m.Owner + "/" + m.Repo + ".git";
    m.Name = m.Repo;
    m.IntervalSeconds = 1800;
    m.ReleasesBackup = i % 3 == 0;
    m.Enabled = true;
    m.LocalPath = "data/mirrors/" + m.Owner + "/" + m.Repo + ".git";
    if (auto s = (*st)->CreateMirror(m); !s.ok()) {
      std::fprintf(stderr, "create: %s\n", s.message().c_str());
      return 1;
    }
    // A realistic record: one earlier success and a later failure.
    m.LastFetchAt = core::Now();
    m.LastPushAt = m.LastFetchAt;
    m.LastOKAt = m.LastFetchAt;
    m.LastRefCount = 40 + i;
    if (i % 10 == 0)
      m.LastError = "git: fatal: unable to access 'https://github.com/': Could not resolve host";
    m.NextRunAt = later;
    if (auto s = (*st)->UpdateMirror(m, store::MirrorColumns::kStatus); !s.ok()) {
      std::fprintf(stderr, "update: %s\n", s.message().c_str());
      return 1;
    }
  }
  return (*st)->Close().ok() ? 0 : 1;
}
