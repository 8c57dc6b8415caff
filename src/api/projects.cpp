// The device and project endpoints: heartbeats, the overview of the latest
// reports, and the project registry with its bindings.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "core/text.h"
#include "domain/project_key.h"
#include "metrics/service.h"
#include "store/store.h"

namespace api {

namespace {

const Fields<store::HeartbeatProject>& heartbeatProjectFields() {
  using P = store::HeartbeatProject;
  // The table is a function-local static: the first call builds it, under the language's
  // thread-safe initialisation, and later calls return a reference to the same object. The other
  // field tables here follow the same pattern.
  static const Fields<P> f = Fields<P>()
                                 .Field("project_key", &P::ProjectKey)
                                 .Field("name", &P::Name)
                                 .Field("branch", &P::Branch)
                                 .Field("ahead", &P::Ahead)
                                 .Field("behind", &P::Behind)
                                 .Field("dirty", &P::Dirty)
                                 .Field("last_fetch_at", &P::LastFetchAt)
                                 .Field("local_path", &P::LocalPath);
  return f;
}

const Fields<store::Heartbeat>& heartbeatFields() {
  using H = store::Heartbeat;
  // Initialising this table calls heartbeatProjectFields(), so the nested table exists before the
  // "projects" list refers to it.
  static const Fields<H> f = Fields<H>()
                                 .Field("device_id", &H::DeviceID)
                                 .Field("name", &H::Name)
                                 .Field("os", &H::OS)
                                 .List("projects", &H::Projects, heartbeatProjectFields());
  return f;
}

// A field missing from the body stays an empty string, so createProject treats missing and blank
// values alike.
struct CreateProjectReq {
  std::string projectKey;
  std::string name;
  std::string deviceID;
  std::string localPath;
};

const Fields<CreateProjectReq>& createProjectFields() {
  using C = CreateProjectReq;
  static const Fields<C> f = Fields<C>()
                                 .Field("project_key", &C::projectKey)
                                 .Field("name", &C::name)
                                 .Field("device_id", &C::deviceID)
                                 .Field("local_path", &C::localPath);
  return f;
}

// The optionals separate a field that was not sent from one sent empty: without "name" the project
// keeps its name, while "name": "" reaches RenameProject. deviceID needs no such distinction,
// because it is read only when localPath is set.
struct UpdateProjectReq {
  std::optional<std::string> name;
  std::optional<bool> restore;
  std::string deviceID;
  std::optional<std::string> localPath;
};

const Fields<UpdateProjectReq>& updateProjectFields() {
  using U = UpdateProjectReq;
  static const Fields<U> f = Fields<U>()
                                 .Field("name", &U::name)
                                 .Field("restore", &U::restore)
                                 .Field("device_id", &U::deviceID)
                                 .Field("local_path", &U::localPath);
  return f;
}

// One device's report of one project in the overview: the same fields, and
// the same JSON form, as a project's status snapshot.
using OverviewDeviceProject = store::ProjectSnapshot;

// One group of the overview: all rows that share a project key, with one Devices entry per row.
struct OverviewProject {
  std::string Key;
  std::string Name;
  std::vector<OverviewDeviceProject> Devices;
};

void WriteJSON(core::JsonWriter& w, const OverviewProject& p) {
  w.BeginObject();
  w.Field("key", p.Key);
  w.Field("name", p.Name);
  w.Key("devices");
  // The api:: prefix matters: the WriteJSON being defined here hides the enclosing namespace's
  // overloads from ordinary unqualified lookup.
  api::WriteJSON(w, p.Devices);
  w.EndObject();
}

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// A created project's name when none is given: the last path segment of the
// key without ".git", or the whole key when it has no such segment.
std::string nameFromKey(const std::string& key) {
  size_t slash = key.rfind('/');
  // "host/team/" has nothing after its last slash and "app" has no slash, so both come back whole.
  if (slash == std::string::npos || slash + 1 == key.size()) return key;
  std::string_view last = std::string_view(key).substr(slash + 1);
  // For "host/team/app.git" the segment "app.git" becomes "app". The size test must come first:
  // with a shorter segment, size() - 4 would wrap around and substr would throw.
  if (last.size() >= 4 && last.substr(last.size() - 4) == ".git") last.remove_suffix(4);
  return std::string(last);
}

}  // namespace

void Server::heartbeat(const Request& req, Response& resp) const {
  store::Heartbeat hb;
  if (!decode(req, heartbeatFields(), hb).ok()) return fail(resp, 400, "invalid json");
  if (core::TrimSpace(hb.DeviceID).empty()) return fail(resp, 400, "device_id is required");
  // A blank name falls back to the device id, so the stored heartbeat has some label to show.
  if (core::TrimSpace(hb.Name).empty()) hb.Name = hb.DeviceID;
  if (auto st = store.UpsertHeartbeat(hb); !st.ok()) return failStore(resp, st);
  // Counted only after the store accepted the heartbeat, so rejected and failed ones are left out.
  // A null serviceMetrics just skips the count.
  if (serviceMetrics != nullptr) serviceMetrics->heartbeats().Inc();
  writeJSON(resp, 200, [](core::JsonWriter& w) { w.BeginObject().Field("ok", true).EndObject(); });
}

void Server::overview(const Request&, Response& resp) const {
  auto devices = store.ListDevices();
  if (!devices.ok()) return failStore(resp, devices.status());
  auto rows = store.ListDeviceProjects();
  if (!rows.ok()) return failStore(resp, rows.status());

  // The views point into the strings of *devices, which must stay alive and unmodified while names
  // is in use.
  std::unordered_map<std::string_view, std::string_view> names;
  for (const auto& d : *devices) names.emplace(d.ID, d.Name);

  // Rows come ordered by key, then device: groups in order of first sight.
  std::vector<OverviewProject> groups;
  // Maps a project key to its index in groups. The keys view the strings in *rows, not those in
  // groups, whose elements move when the vector grows; indexes survive that growth, pointers would
  // not.
  std::unordered_map<std::string_view, size_t> groupOf;
  for (const auto& r : *rows) {
    // groups.size() is the index a new group is about to get. Rows (a, d1), (a, d2), (b, d1) give
    // a index 0, find 0 again, then give b index 1.
    auto [it, fresh] = groupOf.try_emplace(r.ProjectKey, groups.size());
    if (fresh) groups.push_back(OverviewProject{r.ProjectKey, r.Name, {}});
    // Taken after the push_back above, which may reallocate, and valid only for this pass of the
    // loop.
    OverviewProject& g = groups[it->second];
    // The first non-empty name among a project's rows becomes the group's name.
    if (g.Name.empty()) g.Name = r.Name;
    auto n = names.find(r.DeviceID);
    // A row whose device is not in the device list is kept, with an empty device name.
    g.Devices.push_back(
        OverviewDeviceProject{r.DeviceID, n == names.end() ? "" : std::string(n->second), r.Branch,
                              r.Ahead, r.Behind, r.Dirty, r.LastFetchAt, r.UpdatedAt});
  }

  writeJSON(resp, 200, [&](core::JsonWriter& w) {
    w.BeginObject().Key("devices");
    WriteJSON(w, *devices);
    w.Key("projects").BeginArray();
    for (const auto& g : groups) WriteJSON(w, g);
    w.EndArray().EndObject();
  });
}

void Server::listProjects(const Request& req, Response& resp) const {
  // Only the exact value "1" asks for archived projects; "true" or a missing parameter counts as
  // false.
  auto list = store.ListProjects(req.Query("archived") == "1");
  if (!list.ok()) return failStore(resp, list.status());
  writeJSON(resp, 200, [&](core::JsonWriter& w) {
    w.BeginObject().Key("projects");
    WriteJSON(w, *list);
    w.EndObject();
  });
}

void Server::createProject(const Request& req, Response& resp) const {
  CreateProjectReq body;
  if (!decode(req, createProjectFields(), body).ok()) return fail(resp, 400, "invalid json");
  // The rule the store applies to heartbeats, so a project created by hand
  // meets the reports of its working copies.
  std::string key = domain::NormalizeProjectKey(body.projectKey);
  // Tested after normalisation, so input that normalises to nothing is refused too.
  if (key.empty()) return fail(resp, 400, "project_key is required");
  std::string device = trimmed(body.deviceID);
  if (device.empty()) return fail(resp, 400, "device_id is required");
  std::string name = trimmed(body.name);
  // The fallback works on the normalised key, not on the text as posted.
  if (name.empty()) name = nameFromKey(key);

  auto id = store.EnsureProject(key, name, device);
  if (!id.ok()) return failStore(resp, id.status());
  if (auto st = store.UpsertBinding(*id, device, trimmed(body.localPath)); !st.ok()) {
    return failStore(resp, st);
  }
  // Read back so that the response shows the record as stored rather than an echo of the request.
  auto p = store.GetProject(*id);
  if (!p.ok()) return failStore(resp, p.status());
  writeJSON(resp, 201, *p);
}

// Each change is written as it comes; a later failure leaves the earlier
// ones in place.
void Server::updateProject(const Request& req, Response& resp) const {
  auto id = parseID(req);
  if (!id.ok()) return fail(resp, 400, "invalid id");
  // Looked up before the body is decoded, so an unknown id is reported as such even when the JSON
  // is malformed.
  if (auto p = store.GetProject(*id); !p.ok()) {
    return failStore(resp, p.status(), {.notFound = "project not found"});
  }
  UpdateProjectReq body;
  if (!decode(req, updateProjectFields(), body).ok()) return fail(resp, 400, "invalid json");

  if (body.name) {
    if (auto st = store.RenameProject(*id, trimmed(*body.name)); !st.ok()) {
      return failStore(resp, st);
    }
  }
  // False and missing both mean no change; this field cannot archive a project.
  if (body.restore.value_or(false)) {
    if (auto st = store.RestoreProject(*id); !st.ok()) return failStore(resp, st);
  }
  if (body.localPath) {
    // Reached after the name and restore steps: a body with "name" and "local_path" but no
    // "device_id" renames the project and then answers 400.
    if (core::TrimSpace(body.deviceID).empty()) {
      return fail(resp, 400, "device_id is required to set local_path");
    }
    if (auto st = store.UpsertBinding(*id, body.deviceID, trimmed(*body.localPath)); !st.ok()) {
      return failStore(resp, st);
    }
  }
  // Read after all the changes, so the response reflects each of them; a body with no fields
  // simply returns the current project.
  auto p = store.GetProject(*id);
  if (!p.ok()) return failStore(resp, p.status());
  writeJSON(resp, 200, *p);
}

void Server::unbindProject(const Request& req, Response& resp) const {
  auto id = parseID(req);
  if (!id.ok()) return fail(resp, 400, "invalid id");
  std::string device = trimmed(req.PathValue("device"));
  if (device.empty()) return fail(resp, 400, "device is required");
  // Checked first so that an unknown project gets its own message instead of going on to
  // DeleteBinding.
  if (auto p = store.GetProject(*id); !p.ok()) {
    return failStore(resp, p.status(), {.notFound = "project not found"});
  }
  auto archived = store.DeleteBinding(*id, device);
  if (!archived.ok()) return failStore(resp, archived.status());
  // Copied into a plain bool so that the lambda can capture the value itself, independent of the
  // result object.
  const bool a = *archived;
  writeJSON(resp, 200, [a](core::JsonWriter& w) {
    w.BeginObject().Field("archived", a).Field("ok", true).EndObject();
  });
}

}  // namespace api
