// Store: the one handle on the service's database: an SQLite file (the
// default), or a PostgreSQL database that several nodes may share.
//
// Open creates the file (and its directory) when missing, migrates the
// schema and hands back the Store through which every component reads and
// writes. Every operation borrows a pooled connection for its statements and
// gives it back; the heartbeat and the unbinding are transactions that take
// the database's write lock at once (store/db.h), and heartbeats that
// arrive together share one, each applied entirely or not at all (store/
// group_commit.h). Records are returned as
// fresh copies. Both backends hold the same schema, records and behaviour;
// the statements are written once, in SQLite's words, and the few that
// differ come from the connection's Dialect.
//
// Safe for concurrent use by any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "store/db.h"
#include "store/group_commit.h"
#include "store/records.h"

namespace store {

class Store {
 public:
  // Opens (creating when needed) and migrates the database: a PostgreSQL
  // database when the setting is a connection URI (postgres://... or
  // postgresql://...), otherwise the SQLite file at that path.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& setting);
  ~Store();

  core::Status Close();

  // ---- Mirrors
  // Sets m.CreatedAt and m.NextRunAt to now, inserts, sets m.ID.
  core::Status CreateMirror(Mirror& m);
  // No row gives a kNotFound error.
  core::Result<Mirror> GetMirror(int64_t id);
  core::Result<std::vector<Mirror>> ListMirrors();
  // The mirrors of ListMirrors, in the same order, handed to each() one at
  // a time instead of kept in a list (a listing of ten thousand need not
  // hold them all). The first failed read ends the walk and is returned;
  // what each() was handed until then is the caller's to drop.
  core::Status ForEachMirror(const std::function<void(const Mirror&)>& each);
  core::Result<std::vector<Mirror>> DueMirrors(const core::Time& now, int limit);
  core::Status SetNextRun(int64_t id, const core::Time& t);
  core::Status UpdateMirror(const Mirror& m, MirrorColumns cols = MirrorColumns::kAll);
  core::Status DeleteMirror(int64_t id);
  // The mirrors' names that equal one of exact or begin with prefix
  // (compared byte-wise, as the names are), read through an index: what a
  // new mirror's name has to avoid, without reading every mirror.
  core::Result<std::vector<std::string>> TakenMirrorNames(const std::vector<std::string>& exact,
                                                          std::string_view prefix);
  // The same for local paths.
  core::Result<std::vector<std::string>> TakenLocalPaths(const std::vector<std::string>& exact,
                                                         std::string_view prefix);
  // Grows after every write to the mirrors table or to the kept history
  // made through this Store (whatever its outcome), so a reader may keep
  // something derived from the mirrors and their history counts for as
  // long as the value stays the same. Read it before reading the mirrors.
  // Writes by other processes (other nodes on a shared database) are not
  // counted.
  uint64_t MirrorsVersion() const { return mirrorsVersion_.load(std::memory_order_acquire); }

  // ---- Nodes sharing the database (mirror/node.h, mirror/leases.h)
  //
  // Times here are the database's clock, the one clock all nodes see, so
  // that a lease's end means the same moment to every node whatever their
  // own clocks say. Durations are whole seconds.

  // True when several nodes may share the database (PostgreSQL): then runs
  // take leases and nodes register. An SQLite file has one node.
  bool Shared() const { return dialect_.backend() == sql::Backend::kPostgres; }

  // Registers the node or renews its heartbeat; a new instance of a name
  // takes its row over (and its start time becomes now).
  core::Status BeatNode(const NodeID& node);
  // The nodes whose heartbeat is at most liveSeconds old, by name.
  core::Result<std::vector<Node>> LiveNodes(int64_t liveSeconds);
  core::Status RemoveNode(const NodeID& node);

  // Takes mirror's lease for ttlSeconds when it is free, has expired, or is
  // node's already; false when another node holds it.
  core::Result<bool> TakeLease(int64_t mirrorID, const NodeID& node, int64_t ttlSeconds);
  // Extends every lease node holds to ttlSeconds from now; the mirrors whose
  // leases it still held.
  core::Result<std::vector<int64_t>> RenewLeases(const NodeID& node, int64_t ttlSeconds);
  core::Status ReleaseLease(int64_t mirrorID, const NodeID& node);
  // Removes the leases that have expired (their runs were cut off: the node
  // died or lost the database) and makes their mirrors due by `due`; the
  // ids of those mirrors.
  core::Result<std::vector<int64_t>> ReclaimExpiredLeases(const core::Time& due);

  // The scheduler's hand-over on a shared database: moves the mirror's next
  // run time to next only while it is still due at now, so that of the
  // nodes that found it due one hands it over. True for that one.
  core::Result<bool> ClaimDue(int64_t id, const core::Time& now, const core::Time& next);

  // A run's write-back under its lease: the status columns (as
  // MirrorColumns::kStatus) and last_node, or the next run time alone, each
  // stored only while node holds the mirror's lease. kNotFound when it does
  // not (the lease was lost), and then nothing is written.
  core::Status UpdateMirrorLeased(const Mirror& m, const NodeID& node);
  core::Status SetNextRunLeased(int64_t id, const core::Time& t, const NodeID& node);

  // A run asked for through the API, waiting for the mirror's lease: one
  // row per mirror, which later requests join (force is ORed in). The
  // request that made the row, or took it over from a waiter whose node is
  // no longer live (liveSeconds), has its token stored and gets true: its
  // node runs the waiting run. Every other request gets false.
  core::Result<bool> RequestSync(int64_t mirrorID, bool force, const NodeID& waiter,
                                 std::string_view token, int64_t liveSeconds);
  // Takes the row away when it still carries token: whether the run is
  // forced; nullopt when it has been taken over.
  core::Result<std::optional<bool>> TakeSyncRequest(int64_t mirrorID, std::string_view token);

  // ---- Event log
  // Never fails towards the caller: a failed insert is reported on stderr.
  void AddEvent(int64_t mirrorID, std::string_view level, std::string_view kind,
                std::string_view message);
  core::Result<std::vector<Event>> ListEvents(int limit);

  // ---- Release asset ledger
  core::Result<std::optional<ReleaseAsset>> GetAsset(int64_t mirrorID, int64_t assetID);
  core::Status AddAsset(int64_t mirrorID, int64_t assetID, std::string_view tag,
                        std::string_view name, std::string_view path, int64_t size);
  core::Status AddAssetUploaded(int64_t mirrorID, int64_t assetID, std::string_view tag,
                                std::string_view name, std::string_view path, int64_t size);
  core::Result<std::vector<ReleaseAsset>> ListAssets(int64_t mirrorID);
  core::Status MarkAssetUploaded(int64_t id);
  struct DeletedAssets {
    std::vector<std::string> paths;  // non-empty local paths of the deleted rows
    core::Status status;
  };
  DeletedAssets DeleteAssetsOutsideTags(int64_t mirrorID, const std::vector<std::string>& keep);

  // ---- Kept history (history.cpp)
  // Adds a run's entries (their ID is ignored) in one transaction.
  core::Status AddHistory(int64_t mirrorID, const std::vector<HistoryEntry>& entries);
  // The mirror's entries, newest run first, each run's in the order added.
  core::Result<std::vector<HistoryEntry>> ListHistory(int64_t mirrorID);
  // The number of entries of every mirror that has any, by mirror id.
  core::Result<std::map<int64_t, int64_t>> CountHistory();
  core::Result<int64_t> CountHistory(int64_t mirrorID);
  // Removes the mirror's entries kept before cutoff.
  core::Status DeleteHistoryBefore(int64_t mirrorID, const core::Time& cutoff);

  // ---- Devices and heartbeats
  core::Status UpsertHeartbeat(const Heartbeat& hb);
  // UpsertHeartbeat without waiting: returns at once, and done gets the
  // outcome, on a thread of the store, once the commit that holds the
  // heartbeat is on disk (or has failed). done must be short and must not
  // wait for another heartbeat.
  void QueueHeartbeat(Heartbeat hb, std::function<void(core::Status)> done);
  core::Result<std::vector<Device>> ListDevices();
  core::Result<std::vector<DeviceProject>> ListDeviceProjects();

  // ---- Projects and bindings
  core::Result<int64_t> EnsureProject(std::string_view key, std::string_view name,
                                      std::string_view deviceID);
  core::Status UpsertBinding(int64_t projectID, std::string_view deviceID,
                             std::string_view localPath);
  // True when the project was archived because no binding is left.
  core::Result<bool> DeleteBinding(int64_t projectID, std::string_view deviceID);
  core::Status RestoreProject(int64_t projectID);
  core::Status RenameProject(int64_t projectID, std::string_view name);
  // No project gives a kNotFound error.
  core::Result<Project> GetProject(int64_t projectID);
  core::Result<std::vector<Project>> ListProjects(bool includeArchived);

 private:
  Store(std::unique_ptr<sql::Pool> db, const sql::Dialect& dialect)
      : db_(std::move(db)), dialect_(dialect) {}
  core::Status migrate();

  void mirrorsChanged() { mirrorsVersion_.fetch_add(1, std::memory_order_acq_rel); }

  // One statement that returns no rows, on a write lease of its own.
  template <typename... Args>
  core::Status write(std::string_view sql, const Args&... args) {
    auto lease = db_->Write();
    if (!lease.ok()) return lease.status();
    return (*lease)->Run(sql, args...);
  }

  std::unique_ptr<sql::Pool> db_;
  const sql::Dialect& dialect_;
  std::atomic<uint64_t> mirrorsVersion_{0};

  // Heartbeats committed together (devices.cpp).
  static std::unique_ptr<sql::GroupCommit> newHeartbeatQueue(sql::Pool& pool);
  std::unique_ptr<sql::GroupCommit> heartbeats_ = newHeartbeatQueue(*db_);
};

// Stored timestamp form: UTC, whole seconds, "Z".
std::string fmtTS(const core::Time& t);
// The value of an optional time column: the stored form, or NULL when absent.
std::optional<std::string> fmtTSOrNull(const std::optional<core::Time>& t);
// NULL or empty gives absent; so does text that is not RFC 3339.
std::optional<core::Time> parseTS(const std::optional<std::string>& s);
// A required time column: the zero time when the text does not parse.
core::Time parseRequiredTS(const std::string& s);

}  // namespace store
