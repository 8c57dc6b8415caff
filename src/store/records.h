// The records of the store: plain values, copied freely. Each has a JSON
// form (WriteJSON) with its fields in declaration order under their wire
// keys; "omit" fields are left out when empty or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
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
  OptTime LastFetchAt;    // omit
  OptTime LastPushAt;     // omit
  OptTime LastOKAt;       // omit
  std::string LastError;  // omit
  int64_t LastRefCount = 0;
  OptTime NextRunAt;  // omit
  Time CreatedAt;
  std::string ForkOwner;  // omit
  std::string ForkRepo;   // omit
  OptTime ForkPushedAt;   // omit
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

// One row of the event log.
struct Event {
  int64_t ID = 0;
  Time TS;
  std::string Level;
  std::string Kind;
  std::optional<int64_t> MirrorID;  // omit
  std::string Message;
};

// One ledger row of a backed-up release asset.
struct ReleaseAsset {
  int64_t ID = 0;
  int64_t MirrorID = 0;
  int64_t AssetID = 0;
  std::string Tag;
  std::string Name;
  std::string Path;  // printed also when empty
  int64_t Size = 0;
  Time DownloadedAt;
  OptTime UploadedAt;  // omit
};

// One working copy as a device reports it.
struct HeartbeatProject {
  std::string ProjectKey;
  std::string Name;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Dirty = false;
  OptTime LastFetchAt;    // printed as null when absent
  std::string LocalPath;  // omit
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
  OptTime LastFetchAt;  // omit
  Time UpdatedAt;
};

struct ProjectBinding {
  std::string DeviceID;
  std::string DeviceName;
  std::string LocalPath;
  Time CreatedAt;
};

struct ProjectSnapshot {
  std::string DeviceID;
  std::string DeviceName;
  std::string Branch;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Dirty = false;
  OptTime LastFetchAt;  // omit
  Time UpdatedAt;
};

// A project with the devices bound to it and their latest status.
struct Project {
  int64_t ID = 0;
  std::string Key;  // JSON key "project_key"
  std::string Name;
  std::string CreatedBy;
  Time CreatedAt;
  OptTime ArchivedAt;                     // omit
  std::vector<ProjectBinding> Bindings;   // [] when empty
  std::vector<ProjectSnapshot> Statuses;  // [] when empty
};

void WriteJSON(core::JsonWriter& w, const Mirror& m);
void WriteJSON(core::JsonWriter& w, const Event& e);
void WriteJSON(core::JsonWriter& w, const ReleaseAsset& a);
void WriteJSON(core::JsonWriter& w, const HeartbeatProject& p);
void WriteJSON(core::JsonWriter& w, const Heartbeat& h);
void WriteJSON(core::JsonWriter& w, const Device& d);
void WriteJSON(core::JsonWriter& w, const DeviceProject& d);
void WriteJSON(core::JsonWriter& w, const ProjectBinding& b);
void WriteJSON(core::JsonWriter& w, const ProjectSnapshot& s);
void WriteJSON(core::JsonWriter& w, const Project& p);

// A list as a JSON array ([] when empty).
template <typename T>
void WriteJSON(core::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& x : list) WriteJSON(w, x);
  w.EndArray();
}

}  // namespace store
