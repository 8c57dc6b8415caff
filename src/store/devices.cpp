// Devices and heartbeats: a heartbeat stores the device, replaces its status
// rows and registers each reported project with its binding, in one
// transaction; the device and status listings.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "domain/project_key.h"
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

// The reported entries with a non-empty key, in list order. Entries whose
// addresses normalise to the same key (a clone listed under two remotes)
// would collide on the status table's key and fail the whole heartbeat;
// they merge instead, in the place of the first: the later entry's status
// and local path win, and its name only when it is not empty, just as the
// project upsert would have let the later one win.
std::vector<Entry> entries(const std::vector<HeartbeatProject>& projects) {
  std::vector<Entry> out;
  out.reserve(projects.size());
  std::unordered_map<std::string, size_t> at;
  for (const auto& p : projects) {
    std::string key = domain::NormalizeProjectKey(p.ProjectKey);
    if (key.empty()) continue;
    auto [it, fresh] = at.try_emplace(key, out.size());
    if (fresh) {
      out.push_back(Entry{std::move(key), &p, p.Name, fmtTSOrNull(p.LastFetchAt)});
      continue;
    }
    Entry& e = out[it->second];
    e.p = &p;
    if (!p.Name.empty()) e.name = p.Name;
    e.fetched = fmtTSOrNull(p.LastFetchAt);
  }
  return out;
}

// One heartbeat's transaction on the write lease.
core::Status applyHeartbeat(sql::Lease& lease, const Heartbeat& hb,
                            const std::vector<Entry>& reported) {
  auto tx = sql::Tx::Begin(lease);
  if (!tx.ok()) return tx.status();
  sql::Conn& c = tx->conn();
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

  for (const Entry& e : reported) {
    const HeartbeatProject& p = *e.p;
    // Cached per connection: each entry borrows the same prepared insert,
    // which is reset when dropped on every way out.
    if (auto st = c.Run(
            "INSERT INTO device_projects(device_id, project_key, name, branch, ahead, behind, "
            "dirty, last_fetch_at, updated_at)\n"
            "VALUES(?,?,?,?,?,?,?,?,?)",
            hb.DeviceID, e.key, e.name, p.Branch, p.Ahead, p.Behind, p.Dirty, e.fetched, now);
        !st.ok()) {
      return st;
    }
    if (auto u = upsertProjectTx(*tx, e.key, e.name, hb.DeviceID, p.LocalPath, now); !u.ok()) {
      return u;
    }
  }
  return tx->Commit();
}

// Heartbeats arrive in bursts from many devices and all queue for the one
// write lock. Handing the lock from thread to thread costs each heartbeat a
// wake-up of a sleeping thread and moves the database's hot pages to
// another core; so the caller that holds the lock applies the heartbeats
// queued behind it as well, each in its own transaction with its own
// result, and hands over only when the queue is empty or after kBatch in a
// row, so that other writers get their turn.
constexpr int kBatch = 16;

struct Job {
  const Heartbeat* hb;
  const std::vector<Entry>* reported;
  core::Status result;
  bool done = false;
  std::condition_variable wake;  // done, or the caller's turn to serve
};

}  // namespace

struct Store::HeartbeatQueue {
  std::mutex mu;
  std::deque<Job*> jobs;
  bool serving = false;  // a caller holds the write lease for the queue
};

std::shared_ptr<Store::HeartbeatQueue> Store::newHeartbeatQueue() {
  return std::make_shared<HeartbeatQueue>();
}

core::Status Store::UpsertHeartbeat(const Heartbeat& hb) {
  // Whatever needs no database is done before queueing.
  const std::vector<Entry> reported = entries(hb.Projects);
  Job mine{&hb, &reported, {}, false, {}};
  HeartbeatQueue& q = *heartbeats_;
  std::unique_lock lk(q.mu);
  q.jobs.push_back(&mine);
  while (!mine.done) {
    if (q.serving) {
      mine.wake.wait(lk);
      continue;
    }
    q.serving = true;
    lk.unlock();
    {
      auto lease = db_->Write();
      lk.lock();
      for (int n = 0; n < kBatch && !q.jobs.empty(); n++) {
        Job* job = q.jobs.front();
        q.jobs.pop_front();
        lk.unlock();
        core::Status st =
            lease.ok() ? applyHeartbeat(*lease, *job->hb, *job->reported) : lease.status();
        lk.lock();
        job->result = std::move(st);
        job->done = true;
        // Under the lock, so its caller cannot see done and drop the Job first.
        if (job != &mine) job->wake.notify_one();
      }
      q.serving = false;
      if (!q.jobs.empty()) q.jobs.front()->wake.notify_one();
      lk.unlock();
    }  // the lease goes back here
    lk.lock();
  }
  return mine.result;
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
