// What the nodes that share a database keep there to share the mirrors:
// their registrations and heartbeats, the leases that let one node at a time
// run a mirror, and the runs asked for through the API that wait for a
// lease. Every time of these tables is taken from the database's clock in
// the statement itself (dbTime), never from a node's.
#include <fmt/format.h>

#include <utility>

#include "store/store.h"

namespace store {
namespace {

// The database's current time, moved by offset seconds, in the stored form
// (UTC, whole seconds, "Z"), as an SQL expression. Each use in a statement
// reads the same instant: PostgreSQL's statement start, SQLite's "now" of
// the statement's step.
std::string dbTime(const sql::Dialect& d, int64_t offset) {
  if (d.backend() == sql::Backend::kSQLite) {
    return fmt::format("strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '{:+d} seconds')", offset);
  }
  return fmt::format(
      "to_char((statement_timestamp() AT TIME ZONE 'UTC') + interval '{} seconds', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
      offset);
}

std::vector<int64_t> noIDs() { return {}; }

int64_t firstInt(const sql::Stmt& st) { return st.Int(0); }

core::Status leaseLost() { return core::Status::Error("lease lost", core::Code::kNotFound); }

// Runs a statement with RETURNING to its end under the write lease; the
// rows it gave, each read by scan.
template <typename Scan, typename... Args>
auto writeRows(sql::Pool& db, const std::string& sql, Scan scan, const Args&... args)
    -> core::Result<std::vector<decltype(scan(std::declval<const sql::Stmt&>()))>> {
  auto lease = db.Write();
  if (!lease.ok()) return lease.status();
  auto st = lease->conn().Prepare(sql);
  if (!st.ok()) return st.status();
  if (auto b = st->Bind(args...); !b.ok()) return b;
  return st->Collect(scan);
}

// writeRows, true when the statement gave a row.
template <typename... Args>
core::Result<bool> changedRow(sql::Pool& db, const std::string& sql, const Args&... args) {
  auto rows = writeRows(db, sql, firstInt, args...);
  if (!rows.ok()) return rows.status();
  return !rows->empty();
}

}  // namespace

core::Status Store::BeatNode(const NodeID& node) {
  const std::string now = dbTime(dialect_, 0);
  return write(
      "INSERT INTO nodes(name, instance, started_at, heartbeat_at) VALUES(?, ?, " + now + ", " +
          now +
          ")\n"
          "ON CONFLICT(name) DO UPDATE SET\n"
          "started_at = CASE WHEN nodes.instance = excluded.instance THEN nodes.started_at "
          "ELSE excluded.started_at END,\n"
          "instance = excluded.instance, heartbeat_at = excluded.heartbeat_at",
      node.Name, node.Instance);
}

core::Result<std::vector<Node>> Store::LiveNodes(int64_t liveSeconds) {
  auto lease = db_->Read();
  if (!lease.ok()) return lease.status();
  auto st = (*lease)->Prepare(
      "SELECT name, instance, started_at, heartbeat_at FROM nodes WHERE heartbeat_at >= " +
      dbTime(dialect_, -liveSeconds) + " ORDER BY name");
  if (!st.ok()) return st.status();
  return st->Collect([](const sql::Stmt& row) {
    Node n;
    n.Name = row.Text(0);
    n.Instance = row.Text(1);
    n.StartedAt = parseRequiredTS(row.Text(2));
    n.HeartbeatAt = parseRequiredTS(row.Text(3));
    return n;
  });
}

core::Status Store::RemoveNode(const NodeID& node) {
  return write("DELETE FROM nodes WHERE name=? AND instance=?", node.Name, node.Instance);
}

core::Result<bool> Store::TakeLease(int64_t mirrorID, const NodeID& node, int64_t ttlSeconds) {
  return changedRow(
      *db_,
      "INSERT INTO mirror_leases(mirror_id, node, instance, expires_at) VALUES(?, ?, ?, " +
          dbTime(dialect_, ttlSeconds) +
          ")\n"
          "ON CONFLICT(mirror_id) DO UPDATE SET node = excluded.node, "
          "instance = excluded.instance, expires_at = excluded.expires_at\n"
          "WHERE mirror_leases.expires_at < " +
          dbTime(dialect_, 0) +
          " OR (mirror_leases.node = excluded.node AND mirror_leases.instance = "
          "excluded.instance)\n"
          "RETURNING mirror_id",
      mirrorID, node.Name, node.Instance);
}

core::Result<std::vector<int64_t>> Store::RenewLeases(const NodeID& node, int64_t ttlSeconds) {
  return writeRows(*db_,
                   "UPDATE mirror_leases SET expires_at = " + dbTime(dialect_, ttlSeconds) +
                       " WHERE node=? AND instance=?\nRETURNING mirror_id",
                   firstInt, node.Name, node.Instance);
}

core::Status Store::ReleaseLease(int64_t mirrorID, const NodeID& node) {
  return write("DELETE FROM mirror_leases WHERE mirror_id=? AND node=? AND instance=?", mirrorID,
               node.Name, node.Instance);
}

core::Result<std::vector<int64_t>> Store::ReclaimExpiredLeases(const core::Time& due) {
  const std::string expired = "expires_at < " + dbTime(dialect_, 0);
  {
    // Nearly always there is none: look before taking the write lock.
    auto lease = db_->Read();
    if (!lease.ok()) return lease.status();
    auto any = (*lease)->Prepare("SELECT 1 FROM mirror_leases WHERE " + expired + " LIMIT 1");
    if (!any.ok()) return any.status();
    auto row = any->Step();
    if (!row.ok()) return row.status();
    if (!*row) return noIDs();
  }
  auto lease = db_->Write();
  if (!lease.ok()) return lease.status();
  // One transaction: a lease is gone only together with its mirror made due.
  auto tx = sql::Tx::Begin(*lease);
  if (!tx.ok()) return tx.status();
  std::vector<int64_t> ids;
  {
    auto st =
        tx->conn().Prepare("DELETE FROM mirror_leases WHERE " + expired + "\nRETURNING mirror_id");
    if (!st.ok()) return st.status();
    auto got = st->Collect(firstInt);
    if (!got.ok()) return got.status();
    ids = std::move(*got);
  }
  const std::string at = fmtTS(due);
  for (int64_t id : ids) {
    if (auto st = tx->conn().Run("UPDATE mirrors SET next_run_at=? WHERE id=? AND next_run_at>?",
                                 at, id, at);
        !st.ok()) {
      return st;
    }
  }
  if (auto st = tx->Commit(); !st.ok()) return st;
  if (!ids.empty()) mirrorsChanged();
  return ids;
}

core::Result<bool> Store::ClaimDue(int64_t id, const core::Time& now, const core::Time& next) {
  auto claimed = changedRow(*db_,
                            "UPDATE mirrors SET next_run_at=? WHERE id=? AND next_run_at<=?\n"
                            "RETURNING id",
                            fmtTS(next), id, fmtTS(now));
  mirrorsChanged();
  return claimed;
}

core::Status Store::UpdateMirrorLeased(const Mirror& m, const NodeID& node) {
  auto stored = changedRow(
      *db_,
      "UPDATE mirrors SET last_fetch_at=?, last_push_at=?, last_ok_at=?, last_error=?, "
      "last_ref_count=?, next_run_at=?,\n"
      "fork_owner=?, fork_repo=?, fork_pushed_at=?, last_node=?\n"
      "WHERE id=? AND EXISTS (SELECT 1 FROM mirror_leases WHERE mirror_id=? AND node=? AND "
      "instance=?)\n"
      "RETURNING id",
      fmtTSOrNull(m.LastFetchAt), fmtTSOrNull(m.LastPushAt), fmtTSOrNull(m.LastOKAt), m.LastError,
      m.LastRefCount, fmtTSOrNull(m.NextRunAt), m.ForkOwner, m.ForkRepo,
      fmtTSOrNull(m.ForkPushedAt), node.Name, m.ID, m.ID, node.Name, node.Instance);
  mirrorsChanged();
  if (!stored.ok()) return stored.status();
  return *stored ? core::OkStatus() : leaseLost();
}

core::Status Store::SetNextRunLeased(int64_t id, const core::Time& t, const NodeID& node) {
  auto stored = changedRow(*db_,
                           "UPDATE mirrors SET next_run_at=?\n"
                           "WHERE id=? AND EXISTS (SELECT 1 FROM mirror_leases WHERE "
                           "mirror_id=? AND node=? AND instance=?)\n"
                           "RETURNING id",
                           fmtTS(t), id, id, node.Name, node.Instance);
  mirrorsChanged();
  if (!stored.ok()) return stored.status();
  return *stored ? core::OkStatus() : leaseLost();
}

core::Result<bool> Store::RequestSync(int64_t mirrorID, bool force, const NodeID& waiter,
                                      std::string_view token, int64_t liveSeconds) {
  // The waiter's node has stopped beating (it died, or lost the database):
  // its waiting run will never take the row, so this request's node does.
  const std::string stale =
      "NOT EXISTS (SELECT 1 FROM nodes n WHERE n.name = sync_requests.node AND "
      "n.instance = sync_requests.instance AND n.heartbeat_at >= " +
      dbTime(dialect_, -liveSeconds) + ")";
  auto pick = [&](const char* col) {
    return fmt::format("{0} = CASE WHEN {1} THEN excluded.{0} ELSE sync_requests.{0} END", col,
                       stale);
  };
  auto tokens = writeRows(
      *db_,
      "INSERT INTO sync_requests(mirror_id, forced, node, instance, token, requested_at)\n"
      "VALUES(?, ?, ?, ?, ?, " +
          dbTime(dialect_, 0) +
          ")\n"
          "ON CONFLICT(mirror_id) DO UPDATE SET\n"
          "forced = CASE WHEN excluded.forced = 1 THEN 1 ELSE sync_requests.forced END,\n" +
          pick("node") + ",\n" + pick("instance") + ",\n" + pick("token") + ",\n" +
          pick("requested_at") + "\nRETURNING token",
      [](const sql::Stmt& row) { return row.Text(0); }, mirrorID, force, waiter.Name,
      waiter.Instance, token);
  if (!tokens.ok()) return tokens.status();
  return !tokens->empty() && (*tokens)[0] == token;
}

core::Result<std::optional<bool>> Store::TakeSyncRequest(int64_t mirrorID, std::string_view token) {
  auto forced = writeRows(
      *db_, "DELETE FROM sync_requests WHERE mirror_id=? AND token=?\nRETURNING forced",
      [](const sql::Stmt& row) { return row.Int(0) != 0; }, mirrorID, token);
  if (!forced.ok()) return forced.status();
  if (forced->empty()) return std::optional<bool>();
  return std::optional<bool>((*forced)[0]);
}

}  // namespace store
