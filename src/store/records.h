// The records of the store: plain values, copied freely and safe to use
// from any thread. Field names follow the database columns; an absent
// optional time is a NULL column. The API gives each record its wire form
// (api/wire.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace store {

using core::Time;
using OptTime = std::optional<core::Time>;

// One mirrored source repository with its settings and last outcomes.
struct Mirror {
  int64_t ID = 0;
  std::string SourceURL;
  std::string Host;
  std::string Owner;
  std::string Repo;
  std::string Name;
  int64_t IntervalSeconds = 0;
  bool ReleasesBackup = false;
  bool Enabled = false;
  std::string LocalPath;
  OptTime LastFetchAt;    // absent until the first successful fetch
  OptTime LastPushAt;     // absent until the first successful push
  OptTime LastOKAt;       // absent until the first fully successful run
  std::string LastError;  // empty after a success
  int64_t LastRefCount = 0;
  OptTime NextRunAt;  // always stored; absent only when its text does not parse
  Time CreatedAt;
  std::string ForkOwner;  // empty without a fork
  std::string ForkRepo;   // empty without a fork
  OptTime ForkPushedAt;   // absent until the first push into the fork
  // The node whose run last stored its outcome; empty on a database that is
  // not shared (Store::Shared) and before the first run.
  std::string LastNode;
};

// Which columns UpdateMirror writes. A sync run owns the status columns, the
// mirror-update endpoint owns the settings; each writes only its own so
// neither undoes the other's concurrent change.
enum class MirrorColumns {
  kAll,       // every changeable column
  kStatus,    // last_fetch_at, last_push_at, last_ok_at, last_error, last_ref_count,
              // next_run_at, fork_owner, fork_repo, fork_pushed_at
  kSettings,  // enabled, interval_seconds, releases_backup
};

// One start of a service process among the nodes that share a database:
// the node's name (FERNCOT_NODE_NAME) and what tells this start from the
// earlier ones of the same name, so that a lease of a process that died
// never counts as the restarted one's.
struct NodeID {
  std::string Name;
  std::string Instance;

  bool operator==(const NodeID&) const = default;
};

// A node as registered: its latest start and heartbeat (the database's
// clock).
struct Node {
  std::string Name;
  std::string Instance;
  Time StartedAt;
  Time HeartbeatAt;
};

// One row of the event log.
struct Event {
  int64_t ID = 0;
  Time TS;
  std::string Level;
  std::string Kind;
  std::optional<int64_t> MirrorID;  // absent for events of no mirror
  std::string Message;
};

// One ledger row of a backed-up release asset.
struct ReleaseAsset {
  int64_t ID = 0;
  int64_t MirrorID = 0;
  int64_t AssetID = 0;
  std::string Tag;
  std::string Name;
  std::string Path;  // empty when there is no local copy
  int64_t Size = 0;
  Time DownloadedAt;
  OptTime UploadedAt;  // absent until re-published on the fork
};

// One ref value that a sync run kept because the source overwrote it (a
// branch moved by other than a fast-forward, a tag moved, or either
// deleted): the old value lives on under KeptRef in the mirror's bare
// repository and its Gitea copy.
struct HistoryEntry {
  int64_t ID = 0;
  int64_t MirrorID = 0;
  std::string Ref;      // the original name, "refs/heads/main"
  std::string KeptRef;  // the reserved name that holds Old
  std::string Old;      // the kept object id
  std::string New;      // the object id that replaced it; empty for a deletion
  Time At;              // when it was kept (whole seconds)
};

// One working copy as a device reports it.
struct HeartbeatProject {
  std::string ProjectKey;
  std::string Name;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Dirty = false;
  OptTime LastFetchAt;    // absent when the device does not know it
  std::string LocalPath;  // may be empty
};

// The body a device posts.
struct Heartbeat {
  std::string DeviceID;
  std::string Name;
  std::string OS;
  std::vector<HeartbeatProject> Projects;
};

// One registered device.
struct Device {
  std::string ID;
  std::string Name;
  std::string OS;
  Time LastSeenAt;
  Time CreatedAt;
};

// A device's latest status row for one project key.
struct DeviceProject {
  std::string DeviceID;
  std::string ProjectKey;
  std::string Name;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Dirty = false;
  OptTime LastFetchAt;  // absent when the device did not report it
  Time UpdatedAt;
};

// A device bound to a project; DeviceName is empty for a device without a row.
struct ProjectBinding {
  std::string DeviceID;
  std::string DeviceName;
  std::string LocalPath;
  Time CreatedAt;

  bool operator==(const ProjectBinding&) const = default;
};

// A device's latest status row for a project, with the device's name.
struct ProjectSnapshot {
  std::string DeviceID;
  std::string DeviceName;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Dirty = false;
  OptTime LastFetchAt;  // absent when the device did not report it
  Time UpdatedAt;

  bool operator==(const ProjectSnapshot&) const = default;
};

// A project with the devices bound to it and their latest status.
struct Project {
  int64_t ID = 0;
  std::string Key;  // the normalised project key, column project_key
  std::string Name;
  std::string CreatedBy;  // empty for projects made from older status rows
  Time CreatedAt;
  OptTime ArchivedAt;  // absent while active
  std::vector<ProjectBinding> Bindings;
  std::vector<ProjectSnapshot> Statuses;

  // Field by field; times compare as instants.
  bool operator==(const Project&) const = default;
};

}  // namespace store
