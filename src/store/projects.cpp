// Projects and bindings: the statements heartbeats share, the project
// operations of the API, and the listing with bindings and statuses.
#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_map>

#include "store/multi_row.h"
#include "store/projects_internal.h"
#include "store/store.h"

namespace store {
namespace {

constexpr const char* kProjectSelect =
    "SELECT id, project_key, name, created_by, created_at, archived_at FROM projects ";

Project scanProject(const sql::Stmt& st) {
  Project p;
  p.ID = st.Int(0);
  p.Key = st.Text(1);
  p.Name = st.Text(2);
  p.CreatedBy = st.Text(3);
  p.CreatedAt = parseRequiredTS(st.Text(4));
  p.ArchivedAt = parseTS(st.NullableText(5));
  return p;
}

// Columns: device_id, local_path, created_at.
ProjectBinding scanBinding(const sql::Stmt& st, int first) {
  ProjectBinding b;
  b.DeviceID = st.Text(first);
  b.LocalPath = st.Text(first + 1);
  b.CreatedAt = parseRequiredTS(st.Text(first + 2));
  return b;
}

// Columns: device_id at device; branch, ahead, behind, dirty, last_fetch_at,
// updated_at from branch on.
ProjectSnapshot scanSnapshot(const sql::Stmt& st, int device, int branch) {
  ProjectSnapshot s;
  s.DeviceID = st.Text(device);
  s.Branch = st.Text(branch);
  s.Ahead = st.Int(branch + 1);
  s.Behind = st.Int(branch + 2);
  s.Dirty = st.Bool(branch + 3);
  s.LastFetchAt = parseTS(st.NullableText(branch + 4));
  s.UpdatedAt = parseRequiredTS(st.Text(branch + 5));
  return s;
}

using Names = std::unordered_map<std::string, std::string>;

std::string nameOf(const Names& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

// Device names for the listing; a failing device listing leaves every name
// empty rather than failing the projects.
Names allDeviceNames(sql::Conn& c) {
  Names names;
  auto devices = listDevices(c);
  if (!devices.ok()) return names;
  for (auto& d : *devices) names.emplace(std::move(d.ID), std::move(d.Name));
  return names;
}

// The names of just these devices, with the same tolerance: one failed
// lookup empties them all, as a failed listing would.
Names someDeviceNames(sql::Conn& c, const Project& p) {
  Names names;
  auto lookup = [&](const std::string& id) -> bool {
    if (names.contains(id)) return true;
    auto st = c.Prepare("SELECT name FROM devices WHERE id=?");
    if (!st.ok() || !st->Bind(id).ok()) return false;
    auto row = st->Step();
    if (!row.ok()) return false;
    if (*row) names.emplace(id, st->Text(0));
    return true;
  };
  for (const auto& b : p.Bindings) {
    if (!lookup(b.DeviceID)) return {};
  }
  for (const auto& s : p.Statuses) {
    if (!lookup(s.DeviceID)) return {};
  }
  return names;
}

}  // namespace

namespace {

// The project and binding upserts, and the id lookup, for a heartbeat's
// whole list of projects at once (store/multi_row.h); for one row they are
// the plain statements that EnsureProject and UpsertBinding run.
const sql::MultiRow& projectUpsert() {
  static const sql::MultiRow m(
      "INSERT INTO projects(project_key, name, created_by, created_at) VALUES", "(?,?,?,?)",
      "\nON CONFLICT(project_key) DO UPDATE SET\n"
      "name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE projects.name END,\n"
      "archived_at=NULL");
  return m;
}

const sql::MultiRow& bindingUpsert() {
  static const sql::MultiRow m(
      "INSERT INTO project_bindings(project_id, device_id, local_path, created_at) VALUES",
      "(?,?,?,?)",
      "\nON CONFLICT(project_id, device_id) DO UPDATE SET local_path=excluded.local_path");
  return m;
}

// What the upserts of a heartbeat's projects would find, for a list of
// keys: each project's key, id, name, whether it is active, and the local
// path of its binding to the device (NULL with none).
const sql::MultiRow& projectLookup() {
  static const sql::MultiRow m(
      "WITH k(key) AS (VALUES ", "(?)",
      ")\n"
      "SELECT p.project_key, p.id, p.name, p.archived_at IS NULL, b.local_path FROM k\n"
      "JOIN projects p ON p.project_key = k.key\n"
      "LEFT JOIN project_bindings b ON b.project_id = p.id AND b.device_id = ?");
  return m;
}

// The id of the project with this key; no project gives the no-rows error.
core::Result<int64_t> projectID(sql::Conn& c, std::string_view key) {
  auto st = c.Prepare("SELECT id FROM projects WHERE project_key=?");
  if (!st.ok()) return st.status();
  if (auto b = st->BindBorrowed(1, key); !b.ok()) return b;
  auto row = st->Step();
  if (!row.ok()) return row.status();
  if (!*row) return sql::NoRows();
  return st->Int(0);
}

// Creates the project (recording deviceID as its creator) or un-archives it,
// taking name when it is not empty; then reads its id.
core::Result<int64_t> upsertProject(sql::Conn& c, std::string_view key, std::string_view name,
                                    std::string_view deviceID, std::string_view ts) {
  if (auto st = c.Run(projectUpsert().Text(1), key, name, deviceID, ts); !st.ok()) return st;
  return projectID(c, key);
}

// Creates the binding or replaces its local path, also by an empty one.
core::Status upsertBinding(sql::Conn& c, int64_t projectID, std::string_view deviceID,
                           std::string_view localPath, std::string_view ts) {
  return c.Run(bindingUpsert().Text(1), projectID, deviceID, localPath, ts);
}

}  // namespace

core::Status upsertProjectTx(sql::Tx& tx, const std::vector<ProjectReport>& reports,
                             std::string_view deviceID, std::string_view ts) {
  sql::Conn& c = tx.conn();
  // A heartbeat mostly reports what is stored already, and an upsert
  // rewrites its row even when nothing in it changes (a project's also
  // draws an id it then leaves unused), so what each report would change is
  // read first and only those rows are written: the same rows in the end.
  std::vector<std::optional<int64_t>> ids(reports.size());
  std::vector<bool> bound(reports.size());    // a binding to the device as reported
  std::vector<bool> current(reports.size());  // a project that stays as it is
  // The rows come back in no particular order: each finds its report by key.
  std::vector<std::pair<std::string_view, size_t>> byKey;
  byKey.reserve(reports.size());
  for (size_t i = 0; i < reports.size(); i++) byKey.emplace_back(reports[i].key, i);
  std::sort(byKey.begin(), byKey.end());
  // The lookup takes the keys in slots of a power of two, one statement
  // for up to kMaxRows of them: the slots past the last key are NULL, which
  // matches no project, so a list is read in as few statements as can be.
  for (size_t first = 0; first < reports.size(); first += sql::MultiRow::kMaxRows) {
    const size_t n = std::min(reports.size() - first, sql::MultiRow::kMaxRows);
    const size_t slots = std::bit_ceil(n);
    auto st = c.Prepare(projectLookup().Text(slots));
    if (!st.ok()) return st.status();
    for (size_t i = 0; i < slots; i++) {
      auto b = i < n ? st->BindBorrowed(static_cast<int>(1 + i), reports[first + i].key)
                     : st->BindBorrowed(static_cast<int>(1 + i), std::nullopt);
      if (!b.ok()) return b;
    }
    if (auto b = st->BindBorrowed(static_cast<int>(1 + slots), deviceID); !b.ok()) return b;
    auto read = st->EachRow([&] {
      const std::string key = st->Text(0);
      auto it =
          std::lower_bound(byKey.begin(), byKey.end(), std::pair<std::string_view, size_t>(key, 0));
      if (it == byKey.end() || it->first != key) return;
      const size_t i = it->second;
      const ProjectReport& r = reports[i];
      ids[i] = st->Int(1);
      // Not archived, and not renamed by a name that is not empty.
      current[i] = st->Bool(3) && (r.name.empty() || st->Text(2) == r.name);
      // The local path, also an empty one.
      bound[i] = !st->IsNull(4) && st->Text(4) == r.localPath;
    });
    if (!read.ok()) return read;
  }
  std::vector<size_t> projects, bindings;  // the reports whose rows need writing
  for (size_t i = 0; i < reports.size(); i++) {
    if (!current[i]) projects.push_back(i);
    if (!bound[i]) bindings.push_back(i);
  }

  auto st = projectUpsert().Exec(c, projects.size(), [&](sql::Stmt& up, int first, size_t i) {
    const ProjectReport& r = reports[projects[i]];
    return up.BindBorrowed(first, r.key, r.name, deviceID, ts);
  });
  if (!st.ok()) return st;
  for (size_t i : projects) {
    if (ids[i]) continue;
    auto id = projectID(c, reports[i].key);
    if (!id.ok()) return id.status();
    ids[i] = *id;
  }

  return bindingUpsert().Exec(c, bindings.size(), [&](sql::Stmt& up, int first, size_t i) {
    const size_t at = bindings[i];
    return up.BindBorrowed(first, *ids[at], deviceID, reports[at].localPath, ts);
  });
}

core::Result<int64_t> Store::EnsureProject(std::string_view key, std::string_view name,
                                           std::string_view deviceID) {
  const std::string now = fmtTS(core::Now());
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  return upsertProject(lease->conn(), key, name, deviceID, now);
}

core::Status Store::UpsertBinding(int64_t projectID, std::string_view deviceID,
                                  std::string_view localPath) {
  const std::string now = fmtTS(core::Now());
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  return upsertBinding(lease->conn(), projectID, deviceID, localPath, now);
}

core::Result<bool> Store::DeleteBinding(int64_t projectID, std::string_view deviceID) {
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  auto tx = sql::Tx::Begin(*lease);
  if (!tx.ok()) return tx.status();
  sql::Conn& c = tx->conn();
  if (auto st = c.Run("DELETE FROM project_bindings WHERE project_id=? AND device_id=?", projectID,
                      deviceID);
      !st.ok()) {
    return st;
  }
  int64_t left = 0;
  {
    auto st = c.Prepare("SELECT COUNT(1) FROM project_bindings WHERE project_id=?");
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(projectID); !b.ok()) return b;
    auto row = st->Step();
    if (!row.ok()) return row.status();
    if (!*row) return sql::NoRows();
    left = st->Int(0);
  }
  bool archived = false;
  if (left == 0) {
    if (auto st =
            c.Run("UPDATE projects SET archived_at=? WHERE id=?", fmtTS(core::Now()), projectID);
        !st.ok()) {
      return st;
    }
    archived = true;
  }
  if (auto st = tx->Commit(); !st.ok()) return st;
  return archived;
}

core::Status Store::RestoreProject(int64_t projectID) {
  return write("UPDATE projects SET archived_at=NULL WHERE id=?", projectID);
}

core::Status Store::RenameProject(int64_t projectID, std::string_view name) {
  return write("UPDATE projects SET name=? WHERE id=?", name, projectID);
}

// The queries of one listing run one after another outside a transaction,
// so a change committed in between shows only in the later ones. Bindings
// and statuses come in the order their rows were written (rowid order, the
// order of SQLite's table scans, given explicitly so that every backend
// keeps it).
core::Result<std::vector<Project>> Store::ListProjects(bool includeArchived) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  sql::Conn& c = lease->conn();

  std::vector<Project> out;
  std::unordered_map<int64_t, size_t> byID;
  {
    std::string q = kProjectSelect;
    if (!includeArchived) q += "WHERE archived_at IS NULL";
    q += " ORDER BY archived_at IS NOT NULL, name, id";
    auto st = c.Prepare(q);
    if (!st.ok()) return st.status();
    auto rows = st->Collect(scanProject);
    if (!rows.ok()) return rows.status();
    out = std::move(*rows);
    for (size_t i = 0; i < out.size(); i++) byID.emplace(out[i].ID, i);
  }

  const Names names = allDeviceNames(c);

  {
    auto st = c.Prepare(
        "SELECT project_id, device_id, local_path, created_at FROM project_bindings ORDER BY "
        "rowid");
    if (!st.ok()) return st.status();
    auto walked = st->EachRow([&] {
      auto it = byID.find(st->Int(0));
      if (it == byID.end()) return;
      ProjectBinding b = scanBinding(*st, 1);
      b.DeviceName = nameOf(names, b.DeviceID);
      out[it->second].Bindings.push_back(std::move(b));
    });
    if (!walked.ok()) return walked;
  }

  {
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < out.size(); i++) byKey.emplace(out[i].Key, i);
    auto st = c.Prepare(
        "SELECT dp.device_id, dp.project_key, dp.branch, dp.ahead, dp.behind, dp.dirty, "
        "dp.last_fetch_at, dp.updated_at\n"
        "FROM device_projects dp JOIN projects p ON p.project_key = dp.project_key\n"
        "ORDER BY dp.rowid");
    if (!st.ok()) return st.status();
    auto walked = st->EachRow([&] {
      auto it = byKey.find(st->Text(1));
      if (it == byKey.end()) return;
      ProjectSnapshot s = scanSnapshot(*st, 0, 2);
      s.DeviceName = nameOf(names, s.DeviceID);
      out[it->second].Statuses.push_back(std::move(s));
    });
    if (!walked.ok()) return walked;
  }
  return out;
}

// Reads the one project with targeted queries instead of picking it from a
// full listing: the same record, in the same order (rows as a table scan
// delivers them, which is rowid order), for a fraction of the cost.
core::Result<Project> Store::GetProject(int64_t projectID) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  sql::Conn& c = lease->conn();

  Project p;
  {
    auto st = c.Prepare(std::string(kProjectSelect) + "WHERE id=?");
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(projectID); !b.ok()) return b;
    auto row = st->Step();
    if (!row.ok()) return row.status();
    if (!*row) return sql::NoRows();
    p = scanProject(*st);
  }
  {
    auto st = c.Prepare(
        "SELECT device_id, local_path, created_at FROM project_bindings WHERE project_id=? "
        "ORDER BY rowid");
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(projectID); !b.ok()) return b;
    auto rows = st->Collect([](const sql::Stmt& row) { return scanBinding(row, 0); });
    if (!rows.ok()) return rows.status();
    p.Bindings = std::move(*rows);
  }
  {
    auto st = c.Prepare(
        "SELECT device_id, branch, ahead, behind, dirty, last_fetch_at, updated_at "
        "FROM device_projects WHERE project_key=? ORDER BY rowid");
    if (!st.ok()) return st.status();
    if (auto b = st->Bind(p.Key); !b.ok()) return b;
    auto rows = st->Collect([](const sql::Stmt& row) { return scanSnapshot(row, 0, 1); });
    if (!rows.ok()) return rows.status();
    p.Statuses = std::move(*rows);
  }
  const Names names = someDeviceNames(c, p);
  for (auto& b : p.Bindings) b.DeviceName = nameOf(names, b.DeviceID);
  for (auto& s : p.Statuses) s.DeviceName = nameOf(names, s.DeviceID);
  return p;
}

}  // namespace store
