// The mirror endpoints: list, create, change and delete mirrors, request a
// sync run, and read the asset ledger and the event log.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/source.h"
#include "core/text.h"
#include "mirror/engine.h"
#include "store/store.h"

namespace api {

namespace {

// Every refresh interval these endpoints store lies within [kMinInterval,
// kMaxInterval]: one outside is moved to the nearer bound, on creation (the
// server's default interval included) and on update alike, as the floor has
// always been applied. Clamping, not refusing, keeps the answers of both
// endpoints what clients know.
constexpr int64_t kMinInterval = 300;
// A year: far beyond any useful refresh interval (a mirror that should not
// refresh is disabled instead), and small enough that a run's next run time,
// now plus the interval, stays well inside the years the stored time form
// can hold.
constexpr int64_t kMaxInterval = 365 * 24 * 3600;

constexpr int kDefaultEventLimit = 100;
constexpr int kMaxEventLimit = 500;

int64_t clampInterval(int64_t seconds) { return std::clamp(seconds, kMinInterval, kMaxInterval); }

struct CreateReq {
  std::string sourceURL;
  std::string name;
  int64_t intervalSeconds = 0;
  bool releasesBackup = false;
};

const Fields<CreateReq>& createFields() {
  static const Fields<CreateReq> f = Fields<CreateReq>()
                                         .Field("source_url", &CreateReq::sourceURL)
                                         .Field("name", &CreateReq::name)
                                         .Field("interval_seconds", &CreateReq::intervalSeconds)
                                         .Field("releases_backup", &CreateReq::releasesBackup);
  return f;
}

struct UpdateReq {
  std::optional<bool> enabled;
  std::optional<int64_t> intervalSeconds;
  std::optional<bool> releasesBackup;
};

const Fields<UpdateReq>& updateFields() {
  static const Fields<UpdateReq> f = Fields<UpdateReq>()
                                         .Field("enabled", &UpdateReq::enabled)
                                         .Field("interval_seconds", &UpdateReq::intervalSeconds)
                                         .Field("releases_backup", &UpdateReq::releasesBackup);
  return f;
}

}  // namespace

core::Result<std::shared_ptr<const std::string>> MirrorList::Body(store::Store& st) {
  // Read before the mirrors: a write that lands while they are read leaves
  // a version behind it, so the body kept below is replaced on the next call.
  const uint64_t version = st.MirrorsVersion();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    if (body_ && version_ == version && now - renderedAt_ < kMaxAge) return body_;
  }
  auto list = st.ListMirrors();
  if (!list.ok()) return list.status();
  auto counts = st.CountHistory();
  if (!counts.ok()) return counts.status();
  std::vector<MirrorView> views;
  views.reserve(list->size());
  for (const auto& m : *list) {
    auto c = counts->find(m.ID);
    views.push_back({&m, c == counts->end() ? 0 : c->second});
  }
  Response r;
  writeList(r, "mirrors", views);
  auto body = std::make_shared<const std::string>(std::move(r.body));
  std::lock_guard lk(mu_);
  if (!body_ || version >= version_) {
    body_ = body;
    version_ = version;
    renderedAt_ = now;
  }
  return body;
}

void Server::listMirrors(const Request&, Response& resp) const {
  auto body = mirrorList.Body(store);
  if (!body.ok()) return failStore(resp, body.status());
  resp.status = 200;
  resp.Set("Content-Type", "application/json; charset=utf-8");
  resp.body = **body;
}

void Server::createMirror(const Request& req, Response& resp) const {
  CreateReq body;
  if (!decode(req, createFields(), body).ok()) return fail(resp, 400, "invalid json");

  auto src = parseSource(body.sourceURL);
  if (!src.ok()) return fail(resp, 400, "invalid source url: " + body.sourceURL);

  auto m = addMirror(*src, body.name, body.intervalSeconds, body.releasesBackup);
  if (!m.ok()) {
    return failStore(resp, m.status(),
                     {.alreadyExists = "mirror already exists: " + src->sourceURL});
  }
  // Ids are never given out twice, so a new mirror has no history.
  writeJSON(resp, 201, MirrorView{&*m, 0});
}

core::Result<store::Mirror> Server::addMirror(const Source& src, std::string_view name,
                                              int64_t intervalSeconds, bool releasesBackup) const {
  int64_t interval = intervalSeconds;
  if (interval <= 0) {
    interval = std::chrono::duration_cast<std::chrono::seconds>(defaultInterval).count();
  }
  interval = clampInterval(interval);

  std::string base(core::TrimSpace(name));
  if (base.empty()) base = src.repo;

  // One listing serves both the name and the path choice. When it fails,
  // both stay as computed and the insert reports the store's trouble.
  std::vector<std::string> names, paths;
  if (auto all = store.ListMirrors(); all.ok()) {
    for (const auto& m : *all) {
      names.push_back(m.Name);
      paths.push_back(m.LocalPath);
    }
  }

  store::Mirror m;
  m.SourceURL = src.sourceURL;
  m.Host = src.host;
  m.Owner = src.owner;
  m.Repo = src.repo;
  m.Name = uniqueName(base, src.owner, names);
  m.IntervalSeconds = interval;
  m.ReleasesBackup = releasesBackup;
  m.Enabled = true;
  // Compared where they lie on this node: mirrors made through other nodes
  // name their own data directories.
  for (auto& p : paths) p = engine.LocalPathOf(p);
  m.LocalPath = uniqueLocalPath(engine.LocalPath(src.owner, src.repo), paths);

  if (auto st = store.CreateMirror(m); !st.ok()) return st;
  return m;
}

void Server::updateMirror(const Request& req, Response& resp) const {
  store::Mirror m;
  if (!loadMirror(*this, req, resp, m)) return;

  UpdateReq body;
  if (!decode(req, updateFields(), body).ok()) return fail(resp, 400, "invalid json");

  if (body.enabled) m.Enabled = *body.enabled;
  if (body.intervalSeconds) m.IntervalSeconds = clampInterval(*body.intervalSeconds);
  if (body.releasesBackup) m.ReleasesBackup = *body.releasesBackup;

  // Only the settings: a run of this mirror may be storing its outcome
  // meanwhile, and the status columns read above would undo it.
  if (auto st = store.UpdateMirror(m, store::MirrorColumns::kSettings); !st.ok()) {
    return failStore(resp, st);
  }
  auto kept = store.CountHistory(m.ID);
  if (!kept.ok()) return failStore(resp, kept.status());
  writeJSON(resp, 200, MirrorView{&m, *kept});
}

void Server::deleteMirror(const Request& req, Response& resp) const {
  store::Mirror m;
  if (!loadMirror(*this, req, resp, m)) return;
  if (auto st = store.DeleteMirror(m.ID); !st.ok()) return failStore(resp, st);
  resp.status = 204;
}

void Server::syncMirror(const Request& req, Response& resp) const {
  store::Mirror m;
  if (!loadMirror(*this, req, resp, m)) return;
  const bool force = req.Query("force") == "1";
  if (auto st = engine.Queue(std::move(m), force); !st.ok()) return failStore(resp, st);
  writeJSON(resp, 202,
            [](core::JsonWriter& w) { w.BeginObject().Field("status", "queued").EndObject(); });
}

void Server::listAssets(const Request& req, Response& resp) const {
  store::Mirror m;
  if (!loadMirror(*this, req, resp, m)) return;
  auto list = store.ListAssets(m.ID);
  if (!list.ok()) return failStore(resp, list.status());
  writeList(resp, "assets", *list);
}

void Server::listEvents(const Request& req, Response& resp) const {
  int limit = kDefaultEventLimit;
  int64_t n = 0;
  if (core::ParseInt64(req.Query("limit"), n) && n > 0) {
    limit = static_cast<int>(std::min<int64_t>(n, kMaxEventLimit));
  }
  auto list = store.ListEvents(limit);
  if (!list.ok()) return failStore(resp, list.status());
  writeList(resp, "events", *list);
}

}  // namespace api
