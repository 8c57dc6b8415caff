// Mirror records: creation, lookups, the due-mirror query and the writes of
// the scheduler, the sync runs and the API.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace store {
namespace {

constexpr const char* kMirrorSelect =
    "SELECT id, source_url, host, owner, repo, name, interval_seconds, releases_backup, enabled, "
    "local_path, last_fetch_at, last_push_at, last_ok_at, last_error, last_ref_count, next_run_at, "
    "created_at, fork_owner, fork_repo, fork_pushed_at, last_node FROM mirrors";

std::string withSelect(const char* tail) { return std::string(kMirrorSelect) + "\n" + tail; }

// Reads the current row of the mirror select list.
Mirror scanMirror(const sql::Stmt& st) {
  Mirror m;
  m.ID = st.Int(0);
  m.SourceURL = st.Text(1);
  m.Host = st.Text(2);
  m.Owner = st.Text(3);
  m.Repo = st.Text(4);
  m.Name = st.Text(5);
  m.IntervalSeconds = st.Int(6);
  m.ReleasesBackup = st.Bool(7);
  m.Enabled = st.Bool(8);
  m.LocalPath = st.Text(9);
  m.LastFetchAt = parseTS(st.NullableText(10));
  m.LastPushAt = parseTS(st.NullableText(11));
  m.LastOKAt = parseTS(st.NullableText(12));
  m.LastError = st.Text(13);
  m.LastRefCount = st.Int(14);
  m.NextRunAt = parseTS(st.NullableText(15));
  if (auto created = st.NullableText(16)) m.CreatedAt = parseRequiredTS(*created);
  m.ForkOwner = st.Text(17);
  m.ForkRepo = st.Text(18);
  m.ForkPushedAt = parseTS(st.NullableText(19));
  m.LastNode = st.Text(20);
  return m;
}

// The least text above every text that begins with prefix, in byte order:
// prefix with its last byte that can grow grown by one and the rest cut
// off; none when no byte can grow (an empty prefix, or one of 0xFF bytes).
// For a prefix that ends in ASCII the bound is valid UTF-8 too, as
// PostgreSQL wants its texts.
std::optional<std::string> prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// The values of column (name or local_path, each with an index) that equal
// one of exact or begin with prefix. A range on the column, unlike LIKE or
// GLOB, compares bytes exactly as equality does (on PostgreSQL too, where
// texts collate as "C") and needs no escaping.
core::Result<std::vector<std::string>> taken(sql::Pool& db, std::string_view column,
                                             const std::vector<std::string>& exact,
                                             std::string_view prefix) {
  auto lease = db.Read();
  if (!lease.ok()) return lease.status();
  const std::optional<std::string> end = prefixEnd(prefix);
  const std::string col(column);
  std::string q = "SELECT " + col + " FROM mirrors WHERE " + col + " IN (";
  for (size_t i = 0; i < exact.size(); i++) q += i == 0 ? "?" : ",?";
  if (exact.empty()) q += "NULL";
  q += ")\nUNION ALL\nSELECT " + col + " FROM mirrors WHERE " + col + ">=?";
  if (end) q += " AND " + col + "<?";
  auto st = (*lease)->Prepare(q);
  if (!st.ok()) return st.status();
  int i = 1;
  for (const auto& v : exact) {
    if (auto b = st->BindBorrowed(i++, v); !b.ok()) return b;
  }
  if (auto b = st->BindBorrowed(i++, prefix); !b.ok()) return b;
  if (end) {
    if (auto b = st->BindBorrowed(i++, *end); !b.ok()) return b;
  }
  return st->Collect([](const sql::Stmt& row) { return row.Text(0); });
}

}  // namespace

core::Status Store::CreateMirror(Mirror& m) {
  core::Time now = core::Now();
  m.CreatedAt = now;
  m.NextRunAt = now;
  std::string ts = fmtTS(now);

  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  // The id comes back from the insert itself, so a concurrent insert
  // elsewhere cannot change it.
  auto st = (*lease)->Prepare(
      "INSERT INTO mirrors(source_url, host, owner, repo, name, interval_seconds, releases_backup, "
      "enabled, local_path, last_error, last_ref_count, next_run_at, created_at)\n"
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
      "RETURNING id");
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(m.SourceURL, m.Host, m.Owner, m.Repo, m.Name, m.IntervalSeconds,
                        m.ReleasesBackup, m.Enabled, m.LocalPath, "", int64_t{0}, ts, ts);
      !b.ok()) {
    return b;
  }
  auto row = st->Step();
  mirrorsChanged();
  if (!row.ok()) return row.status();
  if (!*row) return sql::NoRows();
  m.ID = st->Int(0);
  return core::OkStatus();
}

core::Result<Mirror> Store::GetMirror(int64_t id) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(withSelect("WHERE id=?"));
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(id); !b.ok()) return b;
  auto row = st->Step();
  if (!row.ok()) return row.status();
  if (!*row) return sql::NoRows();
  return scanMirror(*st);
}

core::Result<std::vector<Mirror>> Store::ListMirrors() {
  std::vector<Mirror> all;
  if (auto st = ForEachMirror([&](const Mirror& m) { all.push_back(m); }); !st.ok()) return st;
  return all;
}

core::Status Store::ForEachMirror(const std::function<void(const Mirror&)>& each) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(withSelect("ORDER BY id"));
  if (!st.ok()) return st.status();
  return st->EachRow([&] { each(scanMirror(*st)); });
}

core::Result<std::vector<Mirror>> Store::DueMirrors(const core::Time& now, int limit) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(
      withSelect("WHERE enabled=1 AND next_run_at<=? ORDER BY next_run_at LIMIT ?"));
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(fmtTS(now), limit); !b.ok()) return b;
  return st->Collect(scanMirror);
}

core::Status Store::SetNextRun(int64_t id, const core::Time& t) {
  auto st = write("UPDATE mirrors SET next_run_at=? WHERE id=?", fmtTS(t), id);
  mirrorsChanged();
  return st;
}

// A sync run may hold its copy for half an hour while the API changes the
// settings (and the other way round), so each writer stores only the columns
// it owns; kAll is for callers that own the whole record.
core::Status Store::UpdateMirror(const Mirror& m, MirrorColumns cols) {
  core::Status st = core::Errorf("update mirror: unknown column set");
  switch (cols) {
    case MirrorColumns::kAll:
      st = write(
          "UPDATE mirrors SET name=?, interval_seconds=?, releases_backup=?, enabled=?, "
          "local_path=?,\n"
          "last_fetch_at=?, last_push_at=?, last_ok_at=?, last_error=?, last_ref_count=?, "
          "next_run_at=?,\n"
          "fork_owner=?, fork_repo=?, fork_pushed_at=?\n"
          "WHERE id=?",
          m.Name, m.IntervalSeconds, m.ReleasesBackup, m.Enabled, m.LocalPath,
          fmtTSOrNull(m.LastFetchAt), fmtTSOrNull(m.LastPushAt), fmtTSOrNull(m.LastOKAt),
          m.LastError, m.LastRefCount, fmtTSOrNull(m.NextRunAt), m.ForkOwner, m.ForkRepo,
          fmtTSOrNull(m.ForkPushedAt), m.ID);
      break;
    case MirrorColumns::kStatus:
      st = write(
          "UPDATE mirrors SET last_fetch_at=?, last_push_at=?, last_ok_at=?, last_error=?, "
          "last_ref_count=?, next_run_at=?,\n"
          "fork_owner=?, fork_repo=?, fork_pushed_at=?\n"
          "WHERE id=?",
          fmtTSOrNull(m.LastFetchAt), fmtTSOrNull(m.LastPushAt), fmtTSOrNull(m.LastOKAt),
          m.LastError, m.LastRefCount, fmtTSOrNull(m.NextRunAt), m.ForkOwner, m.ForkRepo,
          fmtTSOrNull(m.ForkPushedAt), m.ID);
      break;
    case MirrorColumns::kSettings:
      st = write("UPDATE mirrors SET enabled=?, interval_seconds=?, releases_backup=?\nWHERE id=?",
                 m.Enabled, m.IntervalSeconds, m.ReleasesBackup, m.ID);
      break;
  }
  mirrorsChanged();
  return st;
}

core::Status Store::DeleteMirror(int64_t id) {
  auto st = write("DELETE FROM mirrors WHERE id=?", id);
  mirrorsChanged();
  return st;
}

core::Result<std::vector<std::string>> Store::TakenMirrorNames(
    const std::vector<std::string>& exact, std::string_view prefix) {
  return taken(*db_, "name", exact, prefix);
}

core::Result<std::vector<std::string>> Store::TakenLocalPaths(const std::vector<std::string>& exact,
                                                              std::string_view prefix) {
  return taken(*db_, "local_path", exact, prefix);
}

}  // namespace store
