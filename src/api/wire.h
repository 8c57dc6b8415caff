// The records' wire forms: each store record as the JSON object the API
// sends, its fields in declaration order under their snake-case keys.
//
// Which optional fields are left out when empty or absent is each record's
// own (wire.cpp, FieldOmitEmpty); HeartbeatProject's absent LastFetchAt
// prints null instead. Lists are JSON arrays, [] when empty, never null.
// Times print in core::FormatRFC3339's form, so a record just made in memory
// keeps its sub-second digits and one read from the database shows whole
// seconds.
//
// Pure functions of their arguments; the writer is the caller's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/json_writer.h"
#include "store/records.h"

namespace api {

void WriteJSON(core::JsonWriter& w, const store::Mirror& m);
// A mirror as the mirror endpoints answer it: the record's form with one
// more key, "kept_refs", the number of refs its runs kept from being
// overwritten (the entries of its history).
struct MirrorView {
  const store::Mirror* mirror = nullptr;
  int64_t keptRefs = 0;
};
void WriteJSON(core::JsonWriter& w, const MirrorView& m);
// One kept ref: {"ref","kept_ref","old","new","at"}.
void WriteJSON(core::JsonWriter& w, const store::HistoryEntry& h);
void WriteJSON(core::JsonWriter& w, const store::Event& e);
void WriteJSON(core::JsonWriter& w, const store::ReleaseAsset& a);
void WriteJSON(core::JsonWriter& w, const store::HeartbeatProject& p);
void WriteJSON(core::JsonWriter& w, const store::Heartbeat& h);
void WriteJSON(core::JsonWriter& w, const store::Device& d);
void WriteJSON(core::JsonWriter& w, const store::DeviceProject& d);
void WriteJSON(core::JsonWriter& w, const store::ProjectBinding& b);
void WriteJSON(core::JsonWriter& w, const store::ProjectSnapshot& s);
void WriteJSON(core::JsonWriter& w, const store::Project& p);

// A list as a JSON array ([] when empty).
template <typename T>
void WriteJSON(core::JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& x : list) WriteJSON(w, x);
  w.EndArray();
}

}  // namespace api
