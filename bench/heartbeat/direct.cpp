// The heartbeat transaction without the service around it.
//
//   bench_heartbeat_direct DB_DIR [seconds=10]
//   bench_heartbeat_direct --pg URI_DIRECT URI_STORE [seconds=10]
//
// Runs, for the given time each and on fresh databases (files in DB_DIR, or
// the two empty PostgreSQL databases named by the URIs), the transaction of
// one heartbeat (device upsert, status rows replaced, every project
// upserted, its id read and its binding upserted, commit), rotating through
// the devices of workload.h:
//   sqlite: straight on the SQLite C API, statements prepared once, the
//           store's pragmas (busy_timeout 5000, WAL) and schema;
//   libpq:  straight on libpq, statements prepared once, one round trip
//           each, the store's schema and the same statements the store
//           sends (its transaction begins with the write lock, an advisory
//           lock, in the same round trip as BEGIN);
//   store:  through store::Store::UpsertHeartbeat (pool, lease, key
//           normalisation, statement cache, the writer's group commit) on
//           the same backend; one caller at a time, so every heartbeat is a
//           batch of its own and waits for its own sync.
// Prints "<mode> <heartbeats/s> <p99 ms>" per mode.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts the three success codes so that one helper serves sqlite3_exec and prepare, which give
// SQLITE_OK, and sqlite3_step, which gives SQLITE_ROW or SQLITE_DONE. Anything else prints the
// connection's last message and ends the process, so callers carry on without testing for errors.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

struct Figure {
  double perSec;
  double p99ms;
};

// Calls beat back to back from one thread until the time is up, and turns the durations into a
// rate and a 99th percentile. The deadline is looked at only between beats, so the last one runs
// to its end, past the deadline if need be, and still counts.
Figure run(double seconds, const std::function<void(int device)>& beat) {
  std::vector<double> ms;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  int i = 0;
  for (auto now = start; now < end; i++) {
    // Beat 200 is device 0 again. The first rotation inserts the devices, and later ones take the
    // update branch of the upserts.
    beat(i % bench::kDevices);
    auto after = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(after - now).count());
    // The end of one beat is the start of the next, so each beat costs one clock reading and no
    // gap goes unmeasured.
    now = after;
  }
  // The rate divides by the time really spent, not by the requested seconds, because the last beat
  // may overrun.
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  // The index is 99% of the way into the sorted times, held to the last element: 1000 samples give
  // min(999, 990) = 990, and 50 samples give min(49, 49) = 49, the slowest one.
  return {i / total, ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Builds one heartbeat per device before any clock starts, so that the modes replay the same data
// and its construction is not timed.
std::vector<store::Heartbeat> heartbeats() {
  std::vector<store::Heartbeat> out(bench::kDevices);
  for (int d = 0; d < bench::kDevices; d++) {
    store::Heartbeat& hb = out[d];
    hb.DeviceID = bench::deviceID(d);
    hb.Name = "Device " + std::to_string(d);
    hb.OS = "linux";
    for (int j = 0; j < bench::kProjectsPerDevice; j++) {
      int r = bench::repoOf(d, j);
      store::HeartbeatProject p;
      // This is the address as a device reports it. Only the store mode uses this field; the
      // direct modes bind the ready-made keys from bench::key instead.
      p.ProjectKey = bench::remote(r);
      p.Name = "repo-" + std::to_string(r);
      p.Branch = "main";
      p.Ahead = j % 3;
      p.Behind = j % 5;
      p.Dirty = j % 2 == 0;
      // The direct modes dereference LastFetchAt without a test, so every project built here has
      // to carry a time.
      p.LastFetchAt = core::ParseRFC3339("2025-03-01T10:05:09+02:00");
      p.LocalPath = "/home/dev/src/repo-" + std::to_string(r);
      hb.Projects.push_back(std::move(p));
    }
  }
  return out;
}

Figure viaSQLite(const std::string& file, double seconds,
                 const std::vector<store::Heartbeat>& hbs) {
  {
    // The store creates the schema; this run then uses its own connection.
    auto s = store::Store::Open(file);
    if (!s.ok()) {
      std::fprintf(stderr, "open: %s\n", s.status().message().c_str());
      std::exit(1);
    }
    (void)(*s)->Close();
  }
  sqlite3* db = nullptr;
  // There is no SQLITE_OPEN_CREATE: the file must already exist, with the schema made by the store
  // above. NOMUTEX drops SQLite's own locking of the connection, which suits a run that uses it
  // from a single thread.
  check(sqlite3_open_v2(("file:" + file).c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  check(sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr), db, "pragma");
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), db, "pragma");

  // The SQL text doubles as the error label, so a statement that does not compile is printed in
  // full.
  auto prep = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr), db, sql);
    return st;
  };
  // created_at is missing from the update list, so a known device keeps its first value although
  // every beat binds one.
  sqlite3_stmt* device = prep(
      "INSERT INTO devices(id, name, os, last_seen_at, created_at) VALUES(?,?,?,?,?)\n"
      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, os=excluded.os, "
      "last_seen_at=excluded.last_seen_at");
  sqlite3_stmt* clear = prep("DELETE FROM device_projects WHERE device_id=?");
  sqlite3_stmt* status = prep(
      "INSERT INTO device_projects(device_id, project_key, name, branch, ahead, behind, dirty, "
      "last_fetch_at, updated_at)\nVALUES(?,?,?,?,?,?,?,?,?)");
  // An empty name leaves the stored one in place, and a reported project loses its archived mark.
  // created_by and created_at stay as the first insert set them.
  sqlite3_stmt* project = prep(
      "INSERT INTO projects(project_key, name, created_by, created_at) VALUES(?,?,?,?)\n"
      "ON CONFLICT(project_key) DO UPDATE SET\n"
      "name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE projects.name END,\n"
      "archived_at=NULL");
  sqlite3_stmt* id = prep("SELECT id FROM projects WHERE project_key=?");
  sqlite3_stmt* binding = prep(
      "INSERT INTO project_bindings(project_id, device_id, local_path, created_at) "
      "VALUES(?,?,?,?)\n"
      "ON CONFLICT(project_id, device_id) DO UPDATE SET local_path=excluded.local_path");

  // Keys come normalised, as the service hands them to the store.
  std::vector<std::vector<std::string>> keys(hbs.size());
  // Keys are laid out by device and project index, in the same order as hb.Projects, so keys[d][j]
  // belongs to hb.Projects[j]. Device 60 starts at (60 * 7 + 0) % 400 = 20, so keys[60][0] is the
  // key of repo-20.
  for (size_t d = 0; d < hbs.size(); d++) {
    for (int j = 0; j < bench::kProjectsPerDevice; j++)
      keys[d].push_back(bench::key(bench::repoOf(d, j)));
  }
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying. The string must therefore
  // outlive the step that reads it, which is why the formatted times below are named locals and
  // not temporaries.
  auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  // The reset straight after the step is what allows new values to be bound for the next row;
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  auto step = [&](sqlite3_stmt* st, const char* what) {
    check(sqlite3_step(st), db, what);
    sqlite3_reset(st);
  };

  Figure f = run(seconds, [&](int d) {
    const store::Heartbeat& hb = hbs[d];
    const std::string now = store::fmtTS(core::Now());
    // IMMEDIATE takes the write lock at the start, so any wait for it happens here and not at the
    // first write.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    text(device, 1, hb.DeviceID);
    text(device, 2, hb.Name);
    text(device, 3, hb.OS);
    text(device, 4, now);
    text(device, 5, now);
    step(device, "device");
    // The old rows go first because the status insert has no conflict clause; this also drops
    // projects that the device no longer reports.
    text(clear, 1, hb.DeviceID);
    step(clear, "delete");
    for (size_t j = 0; j < hb.Projects.size(); j++) {
      const store::HeartbeatProject& p = hb.Projects[j];
      const std::string& k = keys[d][j];
      const std::string fetched = store::fmtTS(*p.LastFetchAt);
      text(status, 1, hb.DeviceID);
      text(status, 2, k);
      text(status, 3, p.Name);
      text(status, 4, p.Branch);
      sqlite3_bind_int64(status, 5, p.Ahead);
      sqlite3_bind_int64(status, 6, p.Behind);
      sqlite3_bind_int64(status, 7, p.Dirty ? 1 : 0);
      text(status, 8, fetched);
      text(status, 9, now);
      step(status, "status");
      text(project, 1, k);
      text(project, 2, p.Name);
      text(project, 3, hb.DeviceID);
      text(project, 4, now);
      step(project, "project");
      text(id, 1, k);
      // The upsert just above guarantees a row, whether it inserted or updated. The id has to be
      // read before the reset, which ends access to the row.
      check(sqlite3_step(id), db, "id");
      int64_t pid = sqlite3_column_int64(id, 0);
      sqlite3_reset(id);
      sqlite3_bind_int64(binding, 1, pid);
      text(binding, 2, hb.DeviceID);
      text(binding, 3, p.LocalPath);
      text(binding, 4, now);
      step(binding, "binding");
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  });
  // Statements are finalized before the close, since sqlite3_close_v2 keeps a connection alive
  // while it still has some.
  for (sqlite3_stmt* st : {device, clear, status, project, id, binding}) sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return f;
}

// Commands without rows report PGRES_COMMAND_OK and queries PGRES_TUPLES_OK. A null result reads
// as a fatal error and ends the process too. The result is not freed here; that stays with the
// caller.
void checkPG(PGresult* res, PGconn* pg, const char* what) {
  ExecStatusType rc = PQresultStatus(res);
  if (rc != PGRES_COMMAND_OK && rc != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", what, PQerrorMessage(pg));
    std::exit(1);
  }
}

Figure viaLibpq(const std::string& uri, double seconds, const std::vector<store::Heartbeat>& hbs) {
  {
    // The store creates the schema; this run then uses its own connection.
    auto s = store::Store::Open(uri);
    if (!s.ok()) {
      std::fprintf(stderr, "open: %s\n", s.status().message().c_str());
      std::exit(1);
    }
    (void)(*s)->Close();
  }
  PGconn* pg = PQconnectdb(uri.c_str());
  if (PQstatus(pg) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s\n", PQerrorMessage(pg));
    std::exit(1);
  }
  auto prep = [&](const char* name, const char* sql) {
    // No parameter types are given, so the server infers them from the columns, and every value
    // can be sent as text.
    PGresult* r = PQprepare(pg, name, sql, 0, nullptr);
    checkPG(r, pg, sql);
    PQclear(r);
  };
  prep("device",
       "INSERT INTO devices(id, name, os, last_seen_at, created_at) VALUES($1,$2,$3,$4,$5)\n"
       "ON CONFLICT(id) DO UPDATE SET name=excluded.name, os=excluded.os, "
       "last_seen_at=excluded.last_seen_at");
  prep("clear", "DELETE FROM device_projects WHERE device_id=$1");
  prep("status",
       "INSERT INTO device_projects(device_id, project_key, name, branch, ahead, behind, dirty, "
       "last_fetch_at, updated_at)\nVALUES($1,$2,$3,$4,$5,$6,$7,$8,$9)");
  prep("project",
       "INSERT INTO projects(project_key, name, created_by, created_at) VALUES($1,$2,$3,$4)\n"
       "ON CONFLICT(project_key) DO UPDATE SET\n"
       "name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE projects.name END,\n"
       "archived_at=NULL");
  prep("id", "SELECT id FROM projects WHERE project_key=$1");
  prep("binding",
       "INSERT INTO project_bindings(project_id, device_id, local_path, created_at) "
       "VALUES($1,$2,$3,$4)\n"
       "ON CONFLICT(project_id, device_id) DO UPDATE SET local_path=excluded.local_path");

  std::vector<std::vector<std::string>> keys(hbs.size());
  for (size_t d = 0; d < hbs.size(); d++) {
    for (int j = 0; j < bench::kProjectsPerDevice; j++)
      keys[d].push_back(bench::key(bench::repoOf(d, j)));
  }
  // Sends all parameters as null-terminated text and asks for text back. The caller owns the
  // returned result and must PQclear it, even when it has no use for the rows.
  auto call = [&](const char* name, std::initializer_list<const char*> params) {
    PGresult* r = PQexecPrepared(pg, name, static_cast<int>(params.size()), params.begin(), nullptr,
                                 nullptr, 0);
    checkPG(r, pg, name);
    return r;
  };
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(pg, sql);
    checkPG(r, pg, sql);
    PQclear(r);
  };

  Figure f = run(seconds, [&](int d) {
    const store::Heartbeat& hb = hbs[d];
    const std::string now = store::fmtTS(core::Now());
    // PQexec returns the result of the last statement, here the SELECT. The explicit BEGIN keeps
    // the transaction open for the calls that follow, and the advisory lock is released when it
    // ends.
    exec("BEGIN; SELECT pg_advisory_xact_lock(28549237493620596)");
    PQclear(call("device",
                 {hb.DeviceID.c_str(), hb.Name.c_str(), hb.OS.c_str(), now.c_str(), now.c_str()}));
    PQclear(call("clear", {hb.DeviceID.c_str()}));
    for (size_t j = 0; j < hb.Projects.size(); j++) {
      const store::HeartbeatProject& p = hb.Projects[j];
      const std::string& k = keys[d][j];
      const std::string fetched = store::fmtTS(*p.LastFetchAt);
      // Named strings keep the text alive while call uses the pointers.
      const std::string ahead = std::to_string(p.Ahead), behind = std::to_string(p.Behind);
      PQclear(call("status",
                   {hb.DeviceID.c_str(), k.c_str(), p.Name.c_str(), p.Branch.c_str(), ahead.c_str(),
                    behind.c_str(), p.Dirty ? "1" : "0", fetched.c_str(), now.c_str()}));
      PQclear(call("project", {k.c_str(), p.Name.c_str(), hb.DeviceID.c_str(), now.c_str()}));
      PGresult* id = call("id", {k.c_str()});
      // PQgetvalue points into the result, so the id is copied before PQclear frees it. It stays
      // text and goes back as a parameter without conversion.
      const std::string pid = PQgetvalue(id, 0, 0);
      PQclear(id);
      PQclear(
          call("binding", {pid.c_str(), hb.DeviceID.c_str(), p.LocalPath.c_str(), now.c_str()}));
    }
    exec("COMMIT");
  });
  PQfinish(pg);
  return f;
}

// Takes a file path or a PostgreSQL URI, as main passes either one to Store::Open. Opening and
// closing lie outside the timed run.
Figure viaStore(const std::string& file, double seconds, const std::vector<store::Heartbeat>& hbs) {
  auto s = store::Store::Open(file);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.status().message().c_str());
    std::exit(1);
  }
  Figure f = run(seconds, [&](int d) {
    if (auto st = (*s)->UpsertHeartbeat(hbs[d]); !st.ok()) {
      std::fprintf(stderr, "heartbeat: %s\n", st.message().c_str());
      std::exit(1);
    }
  });
  (void)(*s)->Close();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--pg") {
    const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
    const auto hbs = heartbeats();
    // Each mode gets a database of its own, so the store does not start on the rows that the libpq
    // run has left.
    Figure a = viaLibpq(argv[2], seconds, hbs);
    std::printf("libpq %.0f %.2f\n", a.perSec, a.p99ms);
    Figure b = viaStore(argv[3], seconds, hbs);
    std::printf("store %.0f %.2f\n", b.perSec, b.p99ms);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB_DIR [seconds] | --pg URI_DIRECT URI_STORE [seconds]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const auto hbs = heartbeats();
  // Neither file is removed before or after, so DB_DIR must not hold them from an earlier run if
  // the figures are to start from empty tables.
  Figure a = viaSQLite(dir + "/direct.db", seconds, hbs);
  std::printf("sqlite %.0f %.2f\n", a.perSec, a.p99ms);
  Figure b = viaStore(dir + "/store.db", seconds, hbs);
  std::printf("store %.0f %.2f\n", b.perSec, b.p99ms);
  return 0;
}
