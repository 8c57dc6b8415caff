/*
 * Writes mirrors, events and release assets as JSON objects, one overload per record type, with
 * the fields in a fixed order under the names of their database columns. Values that may be absent
 * go through FieldOmitEmpty, the rest through Field.
 */
#include "store/records.h"

namespace store {

void WriteJSON(core::JsonWriter& w, const Mirror& m) {
  w.BeginObject();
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
  w.EndObject();
}

// MirrorID is optional, so an event of no mirror is kept apart from one with a mirror id.
void WriteJSON(core::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("ts", e.TS);
  w.Field("level", e.Level);
  w.Field("kind", e.Kind);
  w.FieldOmitEmpty("mirror_id", e.MirrorID);
  w.Field("message", e.Message);
  w.EndObject();
}

// An empty path, meaning no local copy, still goes through Field, while uploaded_at takes the
// omitting call.
void WriteJSON(core::JsonWriter& w, const ReleaseAsset& a) {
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

}  // namespace store
