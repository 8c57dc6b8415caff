/*
 * Turns the store's records into JSON, one object per record, written straight to the caller's
 * writer in the order of the calls. Nothing is returned or kept here, so the output lives in the
 * writer alone. Records that hold lists write the key first and then hand the list to another
 * WriteJSON call, which supplies the value.
 */
#include "store/records.h"

namespace store {

void WriteJSON(core::JsonWriter& w, const HeartbeatProject& p) {
  w.BeginObject();
  w.Field("project_key", p.ProjectKey);
  w.Field("name", p.Name);
  w.Field("branch", p.Branch);
  w.Field("ahead", p.Ahead);
  w.Field("behind", p.Behind);
  w.Field("dirty", p.Dirty);
  // DeviceProject and ProjectSnapshot write this key with FieldOmitEmpty instead, so a reader must
  // not expect one form for a missing fetch time.
  w.FieldOrNull("last_fetch_at", p.LastFetchAt);
  w.FieldOmitEmpty("local_path", p.LocalPath);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Heartbeat& h) {
  w.BeginObject();
  w.Field("device_id", h.DeviceID);
  w.Field("name", h.Name);
  w.Field("os", h.OS);
  // Key writes no value, so the list must follow directly.
  w.Key("projects");
  WriteJSON(w, h.Projects);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Device& d) {
  w.BeginObject();
  w.Field("id", d.ID);
  w.Field("name", d.Name);
  w.Field("os", d.OS);
  w.Field("last_seen_at", d.LastSeenAt);
  w.Field("created_at", d.CreatedAt);
  w.EndObject();
}

// Has no local_path: a heartbeat's path goes to the project upsert, not into its device_projects
// row.
void WriteJSON(core::JsonWriter& w, const DeviceProject& d) {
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

void WriteJSON(core::JsonWriter& w, const ProjectBinding& b) {
  w.BeginObject();
  w.Field("device_id", b.DeviceID);
  w.Field("device_name", b.DeviceName);
  w.Field("local_path", b.LocalPath);
  w.Field("created_at", b.CreatedAt);
  w.EndObject();
}

// Names the device but not the project, so the object relies on its surroundings for that.
void WriteJSON(core::JsonWriter& w, const ProjectSnapshot& s) {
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

void WriteJSON(core::JsonWriter& w, const Project& p) {
  w.BeginObject();
  w.Field("id", p.ID);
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

}  // namespace store
