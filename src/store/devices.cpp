// Devices and heartbeats: a heartbeat stores the device, replaces its status
// rows and registers each reported project with its binding, all or nothing
// and committed before its caller hears; the device and status listings.
#include <chrono>
#include <memory>
#include <unordered_map>

#include "domain/project_key.h"
#include "store/multi_row.h"
#include "store/projects_internal.h"
#include "store/store.h"

namespace store {
namespace {

// One status row to write: the entry as reported, under its key.
struct Entry {
  std::string key;
  const HeartbeatProject* p;
  std::string_view name;
  std::optional<std::string> fetched;  // stored form of p->LastFetchAt
};

// What a heartbeat writes besides its device row.
struct Reported {
  std::vector<Entry> rows;
  std::vector<ProjectReport> projects;  // views into rows, in the same order
};

// The reported entries with a non-empty key, in list order. Entries whose
// addresses normalise to the same key (a clone listed under two remotes)
// would collide on the status table's key and fail the whole heartbeat;
// they merge instead, in the place of the first: the later entry's status
// and local path win, and its name only when it is not empty, just as the
// project upsert would have let the later one win.
Reported entries(const std::vector<HeartbeatProject>& projects) {
  Reported out;
  out.rows.reserve(projects.size());
  std::unordered_map<std::string, size_t> at;
  for (const auto& p : projects) {
    std::string key = domain::NormalizeProjectKey(p.ProjectKey);
    if (key.empty()) continue;
    auto [it, fresh] = at.try_emplace(key, out.rows.size());
    if (fresh) {
      out.rows.push_back(Entry{std::move(key), &p, p.Name, fmtTSOrNull(p.LastFetchAt)});
      continue;
    }
    Entry& e = out.rows[it->second];
    e.p = &p;
    if (!p.Name.empty()) e.name = p.Name;
    e.fetched = fmtTSOrNull(p.LastFetchAt);
  }
  out.projects.reserve(out.rows.size());
  for (const Entry& e : out.rows) out.projects.push_back({e.key, e.name, e.p->LocalPath});
  return out;
}

// The status insert for a whole list of rows at once (store/multi_row.h).
const sql::MultiRow& statusInsert() {
  static const sql::MultiRow m(
      "INSERT INTO device_projects(device_id, project_key, name, branch, ahead, behind, dirty, "
      "last_fetch_at, updated_at)\n"
      "VALUES",
      "(?,?,?,?,?,?,?,?,?)", "");
  return m;
}

// One heartbeat's writes, inside the transaction it shares with the
// heartbeats committed together with it.
core::Status applyHeartbeat(sql::Tx& tx, const Heartbeat& hb, const Reported& reported) {
  sql::Conn& c = tx.conn();
  const std::string now = fmtTS(core::Now());

  if (auto st =
          c.Run("INSERT INTO devices(id, name, os, last_seen_at, created_at) VALUES(?,?,?,?,?)\n"
                "ON CONFLICT(id) DO UPDATE SET name=excluded.name, os=excluded.os, "
                "last_seen_at=excluded.last_seen_at",
                hb.DeviceID, hb.Name, hb.OS, now, now);
      !st.ok()) {
    return st;
  }
  if (auto st = c.Run("DELETE FROM device_projects WHERE device_id=?", hb.DeviceID); !st.ok()) {
    return st;
  }

  // The texts bound are the heartbeat's and the entries', alive until the
  // statements are done.
  const std::vector<Entry>& rows = reported.rows;
  auto st = statusInsert().Exec(c, rows.size(), [&](sql::Stmt& insert, int first, size_t i) {
    const Entry& e = rows[i];
    const HeartbeatProject& p = *e.p;
    return insert.BindBorrowed(first, hb.DeviceID, e.key, e.name, p.Branch, p.Ahead, p.Behind,
                               p.Dirty, e.fetched, now);
  });
  if (!st.ok()) return st;
  return upsertProjectTx(tx, reported.projects, hb.DeviceID, now);
}

}  // namespace

// Heartbeats arrive in bursts from many devices, and on disk each commit's
// sync costs more than all the statements of a heartbeat; so the store's
// writer thread commits the heartbeats queued together in one transaction
// (store/group_commit.h), while the sync of the transaction before goes on.
// A batch takes the heartbeats queued when it begins, and ends after about
// as long as a sync takes at most, so that the callers of the first ones
// do not wait for many more; other writers get their turn in between.
constexpr int kHeartbeatBatch = 32;
constexpr std::chrono::microseconds kHeartbeatBudget{2000};

std::unique_ptr<sql::GroupCommit> Store::newHeartbeatQueue(sql::Pool& pool) {
  return std::make_unique<sql::GroupCommit>(pool, kHeartbeatBatch, kHeartbeatBudget);
}

core::Status Store::UpsertHeartbeat(const Heartbeat& hb) {
  // Whatever needs no database is done before queueing.
  const Reported reported = entries(hb.Projects);
  return heartbeats_->Run([&](sql::Tx& tx) { return applyHeartbeat(tx, hb, reported); });
}

void Store::QueueHeartbeat(Heartbeat hb, std::function<void(core::Status)> done) {
  // The entries point into the heartbeat, so both live together, in one
  // place, until the writer is done with them.
  struct Pending {
    Heartbeat hb;
    Reported reported;
  };
  auto p = std::make_shared<Pending>();
  p->hb = std::move(hb);
  p->reported = entries(p->hb.Projects);
  heartbeats_->Submit([p](sql::Tx& tx) { return applyHeartbeat(tx, p->hb, p->reported); },
                      std::move(done));
}

core::Result<std::vector<Device>> listDevices(sql::Conn& c) {
  auto st = c.Prepare("SELECT id, name, os, last_seen_at, created_at FROM devices ORDER BY name");
  if (!st.ok()) return st.status();
  return st->Collect([](const sql::Stmt& row) {
    Device d;
    d.ID = row.Text(0);
    d.Name = row.Text(1);
    d.OS = row.Text(2);
    d.LastSeenAt = parseRequiredTS(row.Text(3));
    d.CreatedAt = parseRequiredTS(row.Text(4));
    return d;
  });
}

core::Result<std::vector<Device>> Store::ListDevices() {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  return listDevices(lease->conn());
}

core::Result<std::vector<DeviceProject>> Store::ListDeviceProjects() {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(
      "SELECT device_id, project_key, name, branch, ahead, behind, dirty, last_fetch_at, "
      "updated_at\n"
      "FROM device_projects ORDER BY project_key, device_id");
  if (!st.ok()) return st.status();
  return st->Collect([](const sql::Stmt& row) {
    DeviceProject d;
    d.DeviceID = row.Text(0);
    d.ProjectKey = row.Text(1);
    d.Name = row.Text(2);
    d.Branch = row.Text(3);
    d.Ahead = row.Int(4);
    d.Behind = row.Int(5);
    d.Dirty = row.Bool(6);
    d.LastFetchAt = parseTS(row.NullableText(7));
    d.UpdatedAt = parseRequiredTS(row.Text(8));
    return d;
  });
}

}  // namespace store
