/*
 * Turns store records into JSON objects, written field by field straight to the caller's writer,
 * so the keys appear in the order of the calls. Every overload here opens and closes its own
 * object, and the caller must have the writer where a value may stand, such as after a key or
 * inside an array. Lists inside a record go through the vector template in wire.h, which calls
 * back the overload for the element type. Nothing is kept between calls.
 */
#include "api/wire.h"

namespace api {

namespace {

// Writes the fields without the braces, so that Mirror and MirrorView share one list and the view
// can append a key of its own. The caller opens the object before and closes it after.
void mirrorFields(core::JsonWriter& w, const store::Mirror& m) {
  w.Field("id", m.ID);
  w.Field("source_url", m.SourceURL);
  w.Field("host", m.Host);
  w.Field("owner", m.Owner);
  w.Field("repo", m.Repo);
  w.Field("name", m.Name);
  w.Field("interval_seconds", m.IntervalSeconds);
  w.Field("releases_backup", m.ReleasesBackup);
  w.Field("enabled", m.Enabled);
  w.Field("local_path", m.LocalPath);
  w.FieldOmitEmpty("last_fetch_at", m.LastFetchAt);
  w.FieldOmitEmpty("last_push_at", m.LastPushAt);
  w.FieldOmitEmpty("last_ok_at", m.LastOKAt);
  w.FieldOmitEmpty("last_error", m.LastError);
  w.Field("last_ref_count", m.LastRefCount);
  w.FieldOmitEmpty("next_run_at", m.NextRunAt);
  w.Field("created_at", m.CreatedAt);
  w.FieldOmitEmpty("fork_owner", m.ForkOwner);
  w.FieldOmitEmpty("fork_repo", m.ForkRepo);
  w.FieldOmitEmpty("fork_pushed_at", m.ForkPushedAt);
  w.FieldOmitEmpty("last_node", m.LastNode);
}

}  // namespace

void WriteJSON(core::JsonWriter& w, const store::Mirror& m) {
  w.BeginObject();
  mirrorFields(w, m);
  w.EndObject();
}

// m.mirror must point to a record that lives through the call: it is dereferenced without a test,
// and the struct's default is null.
void WriteJSON(core::JsonWriter& w, const MirrorView& m) {
  w.BeginObject();
  mirrorFields(w, *m.mirror);
  w.Field("kept_refs", m.keptRefs);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::HistoryEntry& h) {
  w.BeginObject();
  w.Field("ref", h.Ref);
  w.Field("kept_ref", h.KeptRef);
  w.Field("old", h.Old);
  w.Field("new", h.New);
  w.Field("at", h.At);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::Event& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("ts", e.TS);
  w.Field("level", e.Level);
  w.Field("kind", e.Kind);
  // An event with an empty MirrorID has no such key, so readers must expect it to be missing.
  w.FieldOmitEmpty("mirror_id", e.MirrorID);
  w.Field("message", e.Message);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::ReleaseAsset& a) {
  w.BeginObject();
  w.Field("id", a.ID);
  w.Field("mirror_id", a.MirrorID);
  w.Field("asset_id", a.AssetID);
  w.Field("tag", a.Tag);
  w.Field("name", a.Name);
  w.Field("path", a.Path);
  w.Field("size", a.Size);
  w.Field("downloaded_at", a.DownloadedAt);
  w.FieldOmitEmpty("uploaded_at", a.UploadedAt);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::HeartbeatProject& p) {
  w.BeginObject();
  w.Field("project_key", p.ProjectKey);
  w.Field("name", p.Name);
  w.Field("branch", p.Branch);
  w.Field("ahead", p.Ahead);
  w.Field("behind", p.Behind);
  w.Field("dirty", p.Dirty);
  // The key stays when the time is absent, whereas DeviceProject and ProjectSnapshot drop theirs.
  w.FieldOrNull("last_fetch_at", p.LastFetchAt);
  w.FieldOmitEmpty("local_path", p.LocalPath);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::Heartbeat& h) {
  w.BeginObject();
  w.Field("device_id", h.DeviceID);
  w.Field("name", h.Name);
  w.Field("os", h.OS);
  w.Key("projects");
  // Resolves to the vector template. The element overloads live in api while their arguments come
  // from core and store, so argument-dependent lookup does not find them: an overload for a new
  // record type has to be declared in wire.h above the template.
  WriteJSON(w, h.Projects);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::Device& d) {
  w.BeginObject();
  w.Field("id", d.ID);
  w.Field("name", d.Name);
  w.Field("os", d.OS);
  w.Field("last_seen_at", d.LastSeenAt);
  w.Field("created_at", d.CreatedAt);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::DeviceProject& d) {
  w.BeginObject();
  w.Field("device_id", d.DeviceID);
  w.Field("project_key", d.ProjectKey);
  w.Field("name", d.Name);
  w.Field("branch", d.Branch);
  w.Field("ahead", d.Ahead);
  w.Field("behind", d.Behind);
  w.Field("dirty", d.Dirty);
  w.FieldOmitEmpty("last_fetch_at", d.LastFetchAt);
  w.Field("updated_at", d.UpdatedAt);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::ProjectBinding& b) {
  w.BeginObject();
  w.Field("device_id", b.DeviceID);
  w.Field("device_name", b.DeviceName);
  w.Field("local_path", b.LocalPath);
  w.Field("created_at", b.CreatedAt);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::ProjectSnapshot& s) {
  w.BeginObject();
  w.Field("device_id", s.DeviceID);
  w.Field("device_name", s.DeviceName);
  w.Field("branch", s.Branch);
  w.Field("ahead", s.Ahead);
  w.Field("behind", s.Behind);
  w.Field("dirty", s.Dirty);
  w.FieldOmitEmpty("last_fetch_at", s.LastFetchAt);
  w.Field("updated_at", s.UpdatedAt);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const store::Project& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  // Key goes out as project_key, the name the heartbeat and device forms use too.
  w.Field("project_key", p.Key);
  w.Field("name", p.Name);
  w.Field("created_by", p.CreatedBy);
  w.Field("created_at", p.CreatedAt);
  w.FieldOmitEmpty("archived_at", p.ArchivedAt);
  w.Key("bindings");
  WriteJSON(w, p.Bindings);
  w.Key("statuses");
  WriteJSON(w, p.Statuses);
  w.EndObject();
}

}  // namespace api
