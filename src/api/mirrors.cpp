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
  size_t lastSize = 0;
  {
    std::lock_guard lk(mu_);
    if (body_ && version_ == version && now - renderedAt_ < kMaxAge) return body_;
    if (body_) lastSize = body_->size();
  }
  auto counts = st.CountHistory();
  if (!counts.ok()) return counts.status();
  // Rendered row by row into one buffer sized after the last body, so that
  // neither the records nor the buffer's growth steps are held on the way:
  // the same text as writeList's, {"mirrors":[...]} and a newline.
  std::string body;
  body.reserve(lastSize + lastSize / 16 + 64);
  body += "{\"mirrors\":[";
  bool first = true;
  auto walk = st.ForEachMirror([&](const store::Mirror& m) {
    auto c = counts->find(m.ID);
    core::JsonWriter w;
    WriteJSON(w, MirrorView{&m, c == counts->end() ? 0 : c->second});
    if (!first) body += ',';
    first = false;
    body += w.str();
  });
  if (!walk.ok()) return walk;
  body += "]}\n";
  // Kept for a while: not with the room of a much longer last body.
  if (body.capacity() > body.size() + body.size() / 4) body.shrink_to_fit();
  auto kept = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lk(mu_);
  if (!body_ || version >= version_) {
    body_ = kept;
    version_ = version;
    renderedAt_ = now;
  }
  return kept;
}

void Server::listMirrors(const Request&, Response& resp) const {
  auto body = mirrorList.Body(store);
  if (!body.ok()) return failStore(resp, body.status());
  resp.status = 200;
  resp.Set("Content-Type", "application/json; charset=utf-8");
  resp.sharedBody = *body;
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

std::vector<std::string> Server::localPathsHere(const std::vector<store::Mirror>& mirrors) const {
  std::vector<std::string> paths;
  paths.reserve(mirrors.size());
  for (const auto& m : mirrors) paths.push_back(engine.LocalPathOf(m.LocalPath));
  return paths;
}

core::Result<store::Mirror> Server::addMirror(const Source& src, std::string_view name,
                                              int64_t intervalSeconds, bool releasesBackup,
                                              std::vector<std::string>* pathsHere) const {
  int64_t interval = intervalSeconds;
  if (interval <= 0) {
    interval = std::chrono::duration_cast<std::chrono::seconds>(defaultInterval).count();
  }
  interval = clampInterval(interval);

  std::string base(core::TrimSpace(name));
  if (base.empty()) base = src.repo;

  // Only the mirrors whose name or path could stand in the way are read,
  // so a creation costs the same with ten thousand mirrors as with ten.
  // When a lookup fails, its choice stays as computed and the insert
  // reports the store's trouble.
  const std::string path = engine.LocalPath(src.owner, src.repo);
  auto taken = [](core::Result<std::vector<std::string>> r) {
    return r.ok() ? std::move(*r) : std::vector<std::string>{};
  };
  const Candidates nc = nameCandidates(base, src.owner);

  store::Mirror m;
  m.SourceURL = src.sourceURL;
  m.Host = src.host;
  m.Owner = src.owner;
  m.Repo = src.repo;
  m.Name = uniqueName(base, src.owner, taken(store.TakenMirrorNames(nc.exact, nc.prefix)));
  m.IntervalSeconds = interval;
  m.ReleasesBackup = releasesBackup;
  m.Enabled = true;
  std::vector<std::string> read;  // the places here, when the caller has none
  if (store.Shared()) {
    // Mirrors made through other nodes name their own data directories, so
    // every path is compared where it lies on this node.
    if (pathsHere == nullptr) {
      if (auto all = store.ListMirrors(); all.ok()) read = localPathsHere(*all);
      pathsHere = &read;
    }
    m.LocalPath = uniqueLocalPath(path, *pathsHere);
  } else {
    const Candidates pc = localPathCandidates(path);
    m.LocalPath = uniqueLocalPath(path, taken(store.TakenLocalPaths(pc.exact, pc.prefix)));
  }

  if (auto st = store.CreateMirror(m); !st.ok()) return st;
  if (pathsHere != nullptr) pathsHere->push_back(m.LocalPath);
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
