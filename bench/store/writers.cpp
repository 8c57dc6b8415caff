// Writer contention on the store's database.
//
//   bench_store_writers [seconds=5] [writers=16] [readers=4] [rounds=3]
//
// Each writer thread loops over the two writes a busy service makes most:
// an event insert and a sync run's status update of its own mirror. Reader
// threads list the newest 100 events meanwhile. Every round runs on a fresh
// database in a temporary directory, once with the pool's writer lock and
// once with the writers left to SQLite's busy handler (busy_timeout 5000),
// and prints throughput and latency of both; rounds alternate the two modes
// so that a noisy disk weighs on both alike.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/sqlite_db.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// One per thread. Each worker touches only its own Tally, so counting needs no lock; Run adds them
// up after the threads are joined.
struct Tally {
  int64_t ok = 0, failed = 0;
  std::vector<double> micros;  // latency of each successful operation
};

// Rates cover successful operations only, and latencies are in microseconds.
struct Figures {
  double writesPerSec, readsPerSec;
  int64_t failedWrites, failedReads;
  double writeP50, writeP99, writeMax, readP50, readP99;
};

// Picks the value at index p * size, capped at the last element: 200 samples at 0.99 give index
// 198. An empty list gives 0. The vector is reordered, which later calls can bear because each
// selects afresh.
double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

// The write access from the pool is asked for inside the timed call, so waiting for it counts as
// latency. st is declared after l and is therefore destroyed first, while l still holds the
// connection.
bool insertEvent(store::sql::Pool& pool, int64_t mirror, int n) {
  auto l = pool.Write();
  if (!l.ok()) return false;
  auto st =
      (*l)->Prepare("INSERT INTO events(ts, level, kind, mirror_id, message) VALUES(?,?,?,?,?)");
  if (!st.ok()) return false;
  if (!st->Bind(store::fmtTS(core::Now()), "info", "bench", mirror, std::to_string(n)).ok())
    return false;
  return st->Exec().ok();
}

bool updateStatus(store::sql::Pool& pool, int64_t mirror, int n) {
  auto l = pool.Write();
  if (!l.ok()) return false;
  auto st = (*l)->Prepare(
      "UPDATE mirrors SET last_fetch_at=?, last_push_at=?, last_ok_at=?, last_error=?, "
      "last_ref_count=?, next_run_at=?,\nfork_owner=?, fork_repo=?, fork_pushed_at=?\nWHERE id=?");
  if (!st.ok()) return false;
  std::string now = store::fmtTS(core::Now());
  // The values follow the ten placeholders in order: nullopt goes to fork_pushed_at and mirror to
  // the WHERE clause.
  if (!st->Bind(now, now, now, "", int64_t{n}, now, "", "", std::nullopt, mirror).ok())
    return false;
  return st->Exec().ok();
}

bool listEvents(store::sql::Pool& pool) {
  auto l = pool.Read();
  if (!l.ok()) return false;
  auto st = (*l)->Prepare(
      "SELECT id, ts, level, kind, mirror_id, message FROM events ORDER BY id DESC LIMIT ?");
  if (!st.ok() || !st->Bind(100).ok()) return false;
  // Steps to the end of the result, so that the whole query is paid for. A false value means no
  // more rows, and fewer than 100 events is still a success.
  for (;;) {
    auto r = st->Step();
    if (!r.ok()) return false;
    if (!*r) return true;
  }
}

// Measures one mode on a database of its own. The store creates the schema and one mirror per
// writer, then leaves its scope before the measured pool is made on the same file.
Figures Run(bool writerLock, double seconds, int writers, int readers) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferncot-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl names the real directory from here on.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::string file = tmpl + "/ferncot.db";
  std::vector<int64_t> ids;
  {
    auto s = store::Store::Open(file);
    if (!s.ok()) {
      std::fprintf(stderr, "open: %s\n", s.status().message().c_str());
      std::exit(1);
    }
    for (int i = 0; i < writers; i++) {
      store::Mirror m;
      std::string name = std::to_string(i);
      name.insert(0, 1, 'm');
      m.SourceURL = "https://example.invalid/" + name;
      m.Name = name;
      m.Repo = name;
      m.Enabled = true;
      if (auto st = (*s)->CreateMirror(m); !st.ok()) {
        std::fprintf(stderr, "create: %s\n", st.message().c_str());
        std::exit(1);
      }
      // ids[i] belongs to writer i, so no two writers update the same mirror row.
      ids.push_back(m.ID);
    }
  }

  auto pool = store::sqlite::NewPool(
      "file:" + file, {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"}, 4, writerLock);
  std::atomic<bool> stop{false};
  // Sized before any thread starts and not resized later, so the elements the threads refer to
  // stay where they are.
  std::vector<Tally> w(static_cast<size_t>(writers)), r(static_cast<size_t>(readers));
  std::vector<std::thread> ts;
  // A failed operation is counted but leaves no latency sample, so the percentiles describe
  // successes alone.
  auto timed = [](Tally& t, auto&& op) {
    auto t0 = Clock::now();
    if (op()) {
      t.ok++;
      t.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    } else {
      t.failed++;
    }
  };
  for (int i = 0; i < writers; i++) {
    // The index is captured by value because the loop goes on changing i. The other captures are
    // references to locals, which outlive the threads because Run joins them.
    ts.emplace_back([&, i] {
      // The flag is read once per pair of writes, so a pair already begun still finishes and
      // counts after stop is set.
      for (int n = 0; !stop; n++) {
        timed(w[i], [&] { return insertEvent(*pool, ids[i], n); });
        timed(w[i], [&] { return updateStatus(*pool, ids[i], n); });
      }
    });
  }
  for (int i = 0; i < readers; i++) {
    ts.emplace_back([&, i] {
      while (!stop) timed(r[i], [&] { return listEvents(*pool); });
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // All threads must have ended before the pool is closed, the directory removed and the tallies
  // read.
  for (auto& t : ts) t.join();
  (void)pool->Close();
  std::filesystem::remove_all(tmpl);

  Tally wa, ra;
  for (auto& t : w) {
    wa.ok += t.ok;
    wa.failed += t.failed;
    wa.micros.insert(wa.micros.end(), t.micros.begin(), t.micros.end());
  }
  for (auto& t : r) {
    ra.ok += t.ok;
    ra.failed += t.failed;
    ra.micros.insert(ra.micros.end(), t.micros.begin(), t.micros.end());
  }
  double wmax = wa.micros.empty() ? 0 : *std::max_element(wa.micros.begin(), wa.micros.end());
  // The divisor is the requested duration, not the slightly longer time until the last thread
  // ended.
  return Figures{static_cast<double>(wa.ok) / seconds,
                 static_cast<double>(ra.ok) / seconds,
                 wa.failed,
                 ra.failed,
                 Pct(wa.micros, 0.5),
                 Pct(wa.micros, 0.99),
                 wmax,
                 Pct(ra.micros, 0.5),
                 Pct(ra.micros, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int writers = argc > 2 ? std::atoi(argv[2]) : 16;
  int readers = argc > 3 ? std::atoi(argv[3]) : 4;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::printf("%d writers, %d readers, %.1f s per mode and round, pool of 4\n", writers, readers,
              seconds);
  std::printf("%-13s %10s %8s %9s %9s %10s %10s %8s %9s %9s\n", "mode", "writes/s", "w-fail",
              "w-p50 us", "w-p99 us", "w-max us", "reads/s", "r-fail", "r-p50 us", "r-p99 us");
  // Two runs per round, even ones with the writer lock: rounds=3 gives six lines, three for each
  // mode.
  for (int round = 0; round < rounds * 2; round++) {
    bool lock = round % 2 == 0;
    Figures f = Run(lock, seconds, writers, readers);
    std::printf("%-13s %10.0f %8lld %9.0f %9.0f %10.0f %10.0f %8lld %9.0f %9.0f\n",
                lock ? "writer-lock" : "busy-handler", f.writesPerSec,
                static_cast<long long>(f.failedWrites), f.writeP50, f.writeP99, f.writeMax,
                f.readsPerSec, static_cast<long long>(f.failedReads), f.readP50, f.readP99);
  }
  return 0;
}
