/*
 * Answers requests to the three hosts from in-memory maps of repositories, releases and uploads,
 * which tests fill and read back through the public methods. An API request enters handle(), which
 * serves git paths first, then checks headers, then tries the repository and fork routes,
 * handleReleases, handleAccounts and at last the fallback. An upload takes two steps:
 * receiveUpload logs the head and returns a consumer for the body, then handleUpload answers and
 * turns the log entry into an asset. The maps and settings share mu_, which is not recursive, so
 * code holding it must not call a method that locks. Handlers supplied by a test and the waits for
 * delays run without it.
 */
#include "support/fake_github.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace fake {

namespace {

nlohmann::json repoJSON(const GitHubRepo& r) {
  // The id comes from the length of the name ("tool" gives 1004), so it is the same on each
  // request, but names of equal length share it.
  nlohmann::json j = {
      {"id", 1000 + r.name.size()},
      {"name", r.name},
      {"full_name", r.owner + "/" + r.name},
      {"owner", {{"login", r.owner}, {"type", "User"}}},
      {"html_url", "https://github.com/" + r.owner + "/" + r.name},
      {"clone_url",
       r.cloneURL.empty() ? "https://github.com/" + r.owner + "/" + r.name + ".git" : r.cloneURL},
      {"fork", r.fork},
      {"archived", r.archived},
      {"default_branch", r.defaultBranch},
      {"private", r.isPrivate},
      {"size", r.size},
      {"topics", nlohmann::json::array()}};
  // The key is left out, not null, for a repository without a parent.
  if (!r.parent.empty()) j["parent"] = {{"full_name", r.parent}};
  return j;
}

void message(FakeResponse& w, int status, std::string_view text) {
  w.JSON(status, nlohmann::json{{"message", text}}.dump());
}

void validationFailed(FakeResponse& w, std::string_view resource, std::string_view code,
                      std::string_view field) {
  // The extra braces make "errors" an array that holds one object.
  w.JSON(422,
         nlohmann::json{{"message", "Validation Failed"},
                        {"errors", {{{"resource", resource}, {"code", code}, {"field", field}}}}}
             .dump());
}

// The decoded value of key in a query ("a=1&b=x+y"), or empty.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest of the query is cut off before the key is compared, so the continue below moves on
    // to the next pair. In "a=1&b=x" with key "b", the first pass skips "a=1" and leaves "b=x".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Without a '=' eq is npos and the whole pair counts as the key. Keys are compared undecoded,
    // and the first match decides.
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    // A key without a value and a value that cannot be decoded both look like a missing key to the
    // caller.
    if (eq == std::string_view::npos || !core::PercentDecode(pair.substr(eq + 1), out, true))
      return "";
    return out;
  }
  return "";
}

int64_t queryInt(std::string_view query, std::string_view key, int64_t def) {
  int64_t v = 0;
  // A missing, malformed, zero or negative number gives def, so "page=0" means page 1 and the
  // offsets computed in page() cannot be negative.
  if (!core::ParseInt64(queryValue(query, key), v) || v <= 0) return def;
  return v;
}

bool parseID(const std::string& s, int64_t& id) { return core::ParseInt64(s, id) && id > 0; }

// The items of page `page` (from 1) with per_page items each, as GitHub
// pages its lists: per_page defaults to 30 and is at most 100.
template <typename T, typename ToJSON>
nlohmann::json page(const std::vector<T>& items, std::string_view query, ToJSON toJSON) {
  // With per_page=2 and page=2 on five items, from is 2 and items 2 and 3 are returned. Page 4
  // starts at 6, past the end, and gives an empty array instead of an error. A per_page of 500 is
  // cut to 100.
  int64_t per = std::min<int64_t>(queryInt(query, "per_page", 30), 100);
  int64_t from = (queryInt(query, "page", 1) - 1) * per;
  nlohmann::json out = nlohmann::json::array();
  for (int64_t i = from; i < from + per && i < static_cast<int64_t>(items.size()); ++i)
    out.push_back(toJSON(items[static_cast<size_t>(i)]));
  return out;
}

}  // namespace

FakeGitHub::FakeGitHub(std::string token, std::string forkOwner)
    : token_(std::move(token)),
      forkOwner_(std::move(forkOwner)),
      storage_([this](const FakeRequest& r, FakeResponse& w) { handleDownload(r, w); }),
      uploads_([this](const FakeRequest& r, FakeResponse& w) { handleUpload(r, w); }),
      server_([this](const FakeRequest& r, FakeResponse& w) { handle(r, w); }) {
  // The consumer has to be in place before an upload arrives, as handleUpload answers 500 when
  // receiveUpload left no entry for the request.
  uploads_.SetBodyConsumer([this](const FakeRequest& head) { return receiveUpload(head); });
}

void FakeGitHub::AddAccount(std::string login, std::string type) {
  std::lock_guard lk(mu_);
  accounts_[std::move(login)] = std::move(type);
}

void FakeGitHub::SetListDelay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  listDelay_ = d;
}

void FakeGitHub::AddRepo(GitHubRepo r) {
  std::lock_guard lk(mu_);
  // The key is copied out before r is moved into the map. Dropping the pending entry keeps a key
  // in at most one of repos_ and pending_, which the fork and GET routes rely on.
  Key k{r.owner, r.name};
  pending_.erase(k);
  repos_[k] = std::move(r);
}

void FakeGitHub::RemoveRepo(std::string_view owner, std::string_view name) {
  std::lock_guard lk(mu_);
  Key k{std::string(owner), std::string(name)};
  // Releases stay in releases_, so the release routes can go on answering for a repository removed
  // here (see repoKnown).
  repos_.erase(k);
  pending_.erase(k);
}

std::optional<GitHubRepo> FakeGitHub::Repo(std::string_view owner, std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find({std::string(owner), std::string(name)});
  if (it == repos_.end()) return std::nullopt;
  return it->second;
}

void FakeGitHub::SetForkDelay(int polls) {
  std::lock_guard lk(mu_);
  // Taken over when a fork is created; forks already pending keep the count they started with.
  forkDelay_ = polls;
}

void FakeGitHub::SetMergeReply(int status, std::string body) {
  std::lock_guard lk(mu_);
  mergeStatus_ = status;
  mergeBody_ = std::move(body);
}

void FakeGitHub::ForceStatus(Route route, int status, std::string body, std::string reason) {
  std::lock_guard lk(mu_);
  if (status == 0) {
    forced_.erase(route);
  } else {
    // One entry per route: a new call replaces the earlier one, including its remaining passes.
    forced_[route] = Forced{status, std::move(body), std::move(reason), 0};
  }
}

void FakeGitHub::ForceStatusAfter(Route route, int passes, int status, std::string body) {
  std::lock_guard lk(mu_);
  forced_[route] = Forced{status, std::move(body), "", passes};
}

void FakeGitHub::SetFallback(FakeHttpServer::Handler h) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(h);
}

void FakeGitHub::SetGitHandler(FakeHttpServer::Handler h) {
  std::lock_guard lk(mu_);
  git_ = std::move(h);
}

bool FakeGitHub::takeForced(Route route, FakeResponse& w) {
  std::lock_guard lk(mu_);
  return takeForcedLocked(route, w);
}

// For callers that already hold mu_, such as handleUpload; takeForced would deadlock there.
bool FakeGitHub::takeForcedLocked(Route route, FakeResponse& w) {
  auto it = forced_.find(route);
  if (it == forced_.end()) return false;
  // With passes 2, the first two requests count down and are answered as usual, and the third gets
  // the forced status. The entry is not removed, so later requests get it too.
  if (it->second.passes > 0) {
    --it->second.passes;
    return false;
  }
  if (it->second.body.empty()) {
    message(w, it->second.status, "forced by the test");
  } else {
    w.JSON(it->second.status, it->second.body);
  }
  w.reason = it->second.reason;
  return true;
}

void FakeGitHub::handle(const FakeRequest& r, FakeResponse& w) {
  std::vector<std::string> seg = PathSegments(r.path);
  constexpr std::string_view kGit = ".git";
  // Matches paths such as /o/r.git/info/refs. The size test keeps the substring offset from
  // wrapping below zero and rules out a repository called just ".git".
  if (seg.size() >= 3 && seg[0] != "repos" && seg[1].size() > kGit.size() &&
      seg[1].compare(seg[1].size() - kGit.size(), kGit.size(), kGit) == 0) {
    // The handler is copied under the lock and called after its release, so it may call methods of
    // this object and does not block other requests.
    FakeHttpServer::Handler git;
    {
      std::lock_guard lk(mu_);
      git = git_;
    }
    if (git) {
      git(r, w);
    } else {
      w.status = 404;
    }
    return;
  }
  if (r.Header("User-Agent").empty()) {
    message(w, 403,
            "Request forbidden by administrative rules. Please make sure your request has a "
            "User-Agent header");
    return;
  }
  // A request without the header goes on as anonymous; routes that need a token test for that
  // themselves. A header that is present must match exactly, even on public routes.
  bool authed = r.HasHeader("Authorization");
  if (authed && r.Header("Authorization") != "Bearer " + token_) {
    message(w, 401, "Bad credentials");
    return;
  }
  bool repoPath = seg.size() >= 3 && seg[0] == "repos";

  if (repoPath && seg.size() == 3 && r.method == "GET") {
    // Comes before the lock because takeForced locks mu_ itself. A forced reply returns here and
    // so does not use up one of a pending fork's polls.
    if (takeForced(Route::kGetRepo, w)) return;
    std::lock_guard lk(mu_);
    Key k{seg[1], seg[2]};
    auto it = repos_.find(k);
    if (it == repos_.end()) {
      auto p = pending_.find(k);
      // With a delay of 2, the first GET sees 2 and the second sees 1, both answered 404; the
      // third sees 0 and makes the fork visible.
      if (p == pending_.end() || p->second.pollsLeft-- > 0) {
        message(w, 404, "Not Found");
        return;
      }
      // The fork moves from pending_ to repos_, from where Repo(), the account listings and the
      // release routes can see it.
      it = repos_.emplace(k, std::move(p->second.repo)).first;
      pending_.erase(p);
    }
    w.JSON(200, repoJSON(it->second).dump());
    return;
  }

  if (repoPath && seg.size() == 4 && r.method == "POST" &&
      (seg[3] == "forks" || seg[3] == "merge-upstream")) {
    if (!authed) {
      message(w, 401, "Requires authentication");
      return;
    }
    bool fork = seg[3] == "forks";
    if (takeForced(fork ? Route::kFork : Route::kMergeUpstream, w)) return;
    // The false argument makes a parse error yield a discarded value instead of an exception. That
    // value is not an object, so an empty or broken body ends in the 400 below; send at least
    // "{}".
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) {
      message(w, 400, "Problems parsing JSON");
      return;
    }
    std::lock_guard lk(mu_);
    // Searches visible repositories, so a fork still waiting for its polls cannot be an upstream.
    auto up = repos_.find({seg[1], seg[2]});
    if (up == repos_.end()) {
      message(w, 404, "Not Found");
      return;
    }
    if (!fork) {
      if (body.contains("branch") && !body["branch"].is_string()) {
        message(w, 422, "Invalid request.");
        return;
      }
      // The reply is canned: no repository changes, and the branch is checked for its type but not
      // looked up.
      w.JSON(mergeStatus_, mergeBody_);
      return;
    }
    // The fork takes the upstream's name; the request body has no say in it. Anything already
    // stored under this key is returned as it is, so asking again neither makes a second fork nor
    // restarts the count of polls.
    Key k{forkOwner_, seg[2]};
    GitHubRepo f;
    if (auto have = repos_.find(k); have != repos_.end()) {
      f = have->second;
    } else if (auto p = pending_.find(k); p != pending_.end()) {
      f = p->second.repo;
    } else {
      f.owner = forkOwner_;
      f.name = seg[2];
      f.fork = true;
      f.defaultBranch = up->second.defaultBranch;
      f.size = up->second.size;
      f.parent = up->second.owner + "/" + up->second.name;
      if (forkDelay_ > 0) {
        // The reply below is 202 with the fork's data either way; the delay shows in later GETs.
        pending_[k] = Pending{f, forkDelay_};
      } else {
        repos_[k] = f;
      }
    }
    w.JSON(202, repoJSON(f).dump());
    return;
  }

  // Both helpers return false for requests that are not theirs, and those end up at the fallback.
  // True means that w is settled.
  if (repoPath && handleReleases(r, seg, w)) return;
  if (handleAccounts(r, seg, w)) return;

  FakeHttpServer::Handler fb;
  {
    std::lock_guard lk(mu_);
    fb = fallback_;
  }
  if (fb) {
    fb(r, w);
    return;
  }
  message(w, 404, "Not Found");
}

bool FakeGitHub::handleAccounts(const FakeRequest& r, const std::vector<std::string>& seg,
                                FakeResponse& w) {
  if (r.method != "GET" || seg.empty() || (seg[0] != "users" && seg[0] != "orgs")) return false;
  const bool account = seg.size() == 2 && seg[0] == "users";
  const bool list = seg.size() == 3 && seg[2] == "repos";
  if (!account && !list) return false;
  // Checked before the delay, so a forced listing reply comes at once.
  if (takeForced(account ? Route::kGetAccount : Route::kListRepos, w)) return true;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lk(mu_);
    delay = listDelay_;
  }
  // Waits without mu_, so other requests and the test's own calls carry on meanwhile. When the
  // server stops during the wait, the request ends with no reply filled in.
  if (list && delay.count() > 0 && server_.WaitForStop(delay)) return true;

  std::lock_guard lk(mu_);
  const std::string& login = seg[1];
  std::string type;
  // A type set with AddAccount wins over the "User" inferred from owning a repository. Pending
  // forks do not count as owned here.
  if (auto it = accounts_.find(login); it != accounts_.end()) {
    type = it->second;
  } else if (std::any_of(repos_.begin(), repos_.end(),
                         [&](const auto& kv) { return kv.first.first == login; })) {
    type = "User";
  }
  // An organisation is found under both /users and /orgs, a user under /users alone.
  if (type.empty() || (seg[0] == "orgs" && type != "Organization")) {
    message(w, 404, "Not Found");
    return true;
  }
  if (account) {
    w.JSON(200, nlohmann::json{{"login", login}, {"id", 1}, {"type", type}}.dump());
    return true;
  }
  // What GitHub shows of someone else's repositories: the public ones,
  // except to a token on an organisation's own listing.
  const bool showPrivate = seg[0] == "orgs" && r.HasHeader("Authorization");
  std::vector<GitHubRepo> owned;
  // The map is ordered by owner and then name, which gives the listing its order by name and keeps
  // the pages consistent with each other.
  for (const auto& [k, repo] : repos_) {
    if (k.first == login && (showPrivate || !repo.isPrivate)) owned.push_back(repo);
  }
  w.JSON(200, page(owned, r.query, repoJSON).dump());
  return true;
}

nlohmann::json FakeGitHub::assetJSON(const std::string& owner, const std::string& repo,
                                     const GitHubAsset& a) const {
  // The listed size may differ on purpose from what a download sends: listedSize 5 on 3 bytes of
  // data lists 5 but serves 3.
  return {{"id", a.id},
          {"name", a.name},
          {"label", ""},
          {"state", a.state},
          {"size", a.listedSize >= 0 ? a.listedSize : a.size()},
          {"content_type", "application/octet-stream"},
          {"url", server_.URL() + "/repos/" + owner + "/" + repo + "/releases/assets/" +
                      std::to_string(a.id)},
          {"browser_download_url",
           "https://github.com/" + owner + "/" + repo + "/releases/download/" + a.name}};
}

nlohmann::json FakeGitHub::releaseJSON(const std::string& owner, const std::string& repo,
                                       const GitHubRelease& r) const {
  nlohmann::json assets = nlohmann::json::array();
  for (const auto& a : r.assets) assets.push_back(assetJSON(owner, repo, a));
  std::string base = "/repos/" + owner + "/" + repo + "/releases/" + std::to_string(r.id);
  // The upload_url ends in a URI template, so a client has to expand or cut off "{?name,label}"
  // before posting to it.
  return {{"id", r.id},
          {"tag_name", r.tag},
          {"name", r.name},
          {"draft", false},
          {"prerelease", false},
          {"url", server_.URL() + base},
          {"upload_url", uploads_.URL() + base + "/assets{?name,label}"},
          {"assets", assets}};
}

std::string FakeGitHub::StorageURL() const {
  std::lock_guard lk(mu_);
  return "http://" + storageHost_ + ":" + std::to_string(storage_.port());
}

void FakeGitHub::giveIDs(GitHubRelease& r) {
  // Releases and assets draw from one counter: the first release added with two assets gets 1000,
  // and its assets 1001 and 1002. Ids that are already set are kept unchecked, so a test that
  // picks its own must keep them distinct.
  if (r.id == 0) r.id = nextID_++;
  for (auto& a : r.assets) {
    if (a.id == 0) a.id = nextID_++;
  }
}

int64_t FakeGitHub::AddRelease(std::string_view owner, std::string_view repo, GitHubRelease r) {
  std::lock_guard lk(mu_);
  giveIDs(r);
  if (r.name.empty()) r.name = r.tag;
  // Creates the list when needed, so releases can be added for a repository that AddRepo has not
  // been given. The tag is not checked for duplicates here, unlike in the POST route.
  auto& list = releases_[{std::string(owner), std::string(repo)}];
  list.insert(list.begin(), std::move(r));
  return list.front().id;
}

std::vector<GitHubRelease> FakeGitHub::Releases(std::string_view owner,
                                                std::string_view repo) const {
  std::lock_guard lk(mu_);
  auto it = releases_.find({std::string(owner), std::string(repo)});
  if (it == releases_.end()) return {};
  return it->second;
}

std::optional<GitHubAsset> FakeGitHub::FindAsset(int64_t id) const {
  std::lock_guard lk(mu_);
  // findAsset is not const because it hands out a pointer for changing the asset. Nothing is
  // changed here, and the caller gets a copy that outlives the lock.
  auto* self = const_cast<FakeGitHub*>(this);
  GitHubAsset* a = self->findAsset(id, nullptr);
  if (!a) return std::nullopt;
  return *a;
}

void FakeGitHub::SetStorageHost(std::string host) {
  std::lock_guard lk(mu_);
  storageHost_ = std::move(host);
}

std::vector<GitHubUpload> FakeGitHub::Uploads() const {
  std::lock_guard lk(mu_);
  return uploadLog_;
}

void FakeGitHub::SetUploadKeep(size_t bytes) {
  std::lock_guard lk(mu_);
  // Read again for each piece of a body, so a change also affects uploads already under way.
  uploadKeep_ = bytes;
}

void FakeGitHub::SetIncompleteUploads(bool on) {
  std::lock_guard lk(mu_);
  incompleteUploads_ = on;
}

bool FakeGitHub::repoKnown(const Key& k) const {
  // Having an entry in releases_ is enough, even an empty one or one whose repository is not in
  // repos_.
  return repos_.count(k) > 0 || releases_.count(k) > 0;
}

// Searches the releases of all repositories; a caller that cares must compare the key written to
// repo. The pointer goes into a vector, so it holds only while mu_ is held and that vector is not
// changed.
GitHubAsset* FakeGitHub::findAsset(int64_t id, Key* repo) {
  for (auto& [k, list] : releases_) {
    for (auto& r : list) {
      for (auto& a : r.assets) {
        if (a.id != id) continue;
        if (repo) *repo = k;
        return &a;
      }
    }
  }
  return nullptr;
}

bool FakeGitHub::handleReleases(const FakeRequest& r, const std::vector<std::string>& seg,
                                FakeResponse& w) {
  if (seg.size() < 4 || seg[3] != "releases") return false;
  const Key k{seg[1], seg[2]};
  const size_t n = seg.size();
  const bool list = n == 4 && r.method == "GET";
  const bool create = n == 4 && r.method == "POST";
  const bool byTag = n == 6 && seg[4] == "tags" && r.method == "GET";
  const bool assetRoute = n == 6 && seg[4] == "assets";
  const bool getAsset = assetRoute && r.method == "GET";
  const bool deleteAsset = assetRoute && r.method == "DELETE";
  const bool deleteRelease = n == 5 && r.method == "DELETE";
  // Also true for a GET of releases/tags/assets, where "assets" is a tag. Both chains below test
  // byTag first, and that order has to stay.
  const bool listAssets = n == 6 && seg[5] == "assets" && r.method == "GET";
  Route route;
  if (list) {
    route = Route::kListReleases;
  } else if (create) {
    route = Route::kCreateRelease;
  } else if (byTag) {
    route = Route::kReleaseByTag;
  } else if (getAsset) {
    route = Route::kGetAsset;
  } else if (deleteAsset) {
    route = Route::kDeleteAsset;
  } else if (deleteRelease) {
    route = Route::kDeleteRelease;
  } else if (listAssets) {
    route = Route::kListAssets;
  } else {
    return false;
  }
  // handle() has already rejected wrong tokens, so the presence of the header is enough. This
  // comes before the forced status, which an anonymous write therefore does not see or use up.
  if ((create || deleteAsset || deleteRelease) && !r.HasHeader("Authorization")) {
    message(w, 401, "Requires authentication");
    return true;
  }
  if (takeForced(route, w)) return true;

  std::lock_guard lk(mu_);
  if (!repoKnown(k)) {
    message(w, 404, "Not Found");
    return true;
  }
  // Makes an empty list for a known repository that has no releases yet, so the routes below need
  // no special case.
  auto& releases = releases_[k];
  auto releaseByID = [&](const std::string& id) -> std::vector<GitHubRelease>::iterator {
    int64_t want = 0;
    // An id that is not a positive number is treated like an unknown one and ends in 404.
    if (!parseID(id, want)) return releases.end();
    return std::find_if(releases.begin(), releases.end(),
                        [&](const GitHubRelease& x) { return x.id == want; });
  };

  if (list) {
    w.JSON(200, page(releases, r.query, [&](const GitHubRelease& x) {
                  return releaseJSON(k.first, k.second, x);
                }).dump());
  } else if (byTag) {
    auto it = std::find_if(releases.begin(), releases.end(),
                           [&](const GitHubRelease& x) { return x.tag == seg[5]; });
    if (it == releases.end()) {
      message(w, 404, "Not Found");
    } else {
      w.JSON(200, releaseJSON(k.first, k.second, *it).dump());
    }
  } else if (create) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) {
      message(w, 400, "Problems parsing JSON");
    } else if (!body.contains("tag_name") || !body["tag_name"].is_string() ||
               body["tag_name"].get<std::string>().empty()) {
      validationFailed(w, "Release", "missing_field", "tag_name");
    } else if (std::any_of(releases.begin(), releases.end(), [&](const GitHubRelease& x) {
                 return x.tag == body["tag_name"].get<std::string>();
               })) {
      validationFailed(w, "Release", "already_exists", "tag_name");
    } else {
      GitHubRelease rel;
      rel.tag = body["tag_name"].get<std::string>();
      rel.name = body.value("name", rel.tag);
      giveIDs(rel);
      // Inserted at the front to keep the list newest first, the order that page() serves.
      releases.insert(releases.begin(), rel);
      w.JSON(201, releaseJSON(k.first, k.second, rel).dump());
    }
  } else if (deleteRelease) {
    auto it = releaseByID(seg[4]);
    if (it == releases.end()) {
      message(w, 404, "Not Found");
    } else {
      // The assets go with their release, so their download links then give 404 as well.
      releases.erase(it);
      w.status = 204;
    }
  } else if (listAssets) {
    auto it = releaseByID(seg[4]);
    if (it == releases.end()) {
      message(w, 404, "Not Found");
    } else {
      w.JSON(200, page(it->assets, r.query, [&](const GitHubAsset& a) {
                    return assetJSON(k.first, k.second, a);
                  }).dump());
    }
  } else {
    int64_t id = 0;
    Key owner;
    GitHubAsset* a = parseID(seg[5], id) ? findAsset(id, &owner) : nullptr;
    // Asset ids are searched across repositories, so one that belongs to another repository must
    // be refused here.
    if (!a || owner != k) {
      message(w, 404, "Not Found");
    } else if (deleteAsset) {
      for (auto& rel : releases) {
        // Compares with id and not a->id: a points into one of these vectors, and erasing shifts
        // the elements under it.
        std::erase_if(rel.assets, [&](const GitHubAsset& x) { return x.id == id; });
      }
      w.status = 204;
    } else if (core::EqualFoldASCII(r.Header("Accept"), "application/octet-stream")) {
      w.status = 302;
      // Built here because StorageURL() would lock mu_ again. Encoding turns a '/' in the name
      // into %2F, so it does not split the path that handleDownload parses.
      w.Set("Location", "http://" + storageHost_ + ":" + std::to_string(storage_.port()) +
                            "/download/" + std::to_string(a->id) + "/" +
                            boost::urls::encode(a->name, boost::urls::pchars));
    } else {
      w.JSON(200, assetJSON(k.first, k.second, *a).dump());
    }
  }
  return true;
}

// Logs the upload before any check, so refused and broken-off uploads show up in Uploads() too,
// the latter with complete still false.
FakeHttpServer::BodyConsumer FakeGitHub::receiveUpload(const FakeRequest& head) {
  std::lock_guard lk(mu_);
  GitHubUpload up;
  up.head = head;
  int64_t declared = -1;
  // Parsed into a local first, so that a missing or malformed header leaves the record at -1.
  if (core::ParseInt64(head.Header("Content-Length"), declared)) up.declared = declared;
  up.name = queryValue(head.query, "name");
  std::vector<std::string> seg = PathSegments(head.path);
  if (seg.size() == 6) (void)parseID(seg[4], up.releaseID);
  uploadLog_.push_back(std::move(up));
  // Holds an index, not a pointer, because uploadLog_ may reallocate when another upload starts.
  receiving_[head.id] = Receiving{uploadLog_.size() - 1, Digest{}};
  const int id = head.id;
  // The consumer captures the request id and looks its records up again under the lock for each
  // piece. Between pieces the lock is free, so uploads can overlap and a test can watch received
  // grow.
  return [this, id](std::string_view piece) {
    std::lock_guard lk(mu_);
    Receiving& rc = receiving_[id];
    GitHubUpload& u = uploadLog_[rc.index];
    rc.digest.Update(piece);
    u.received = rc.digest.size();
    u.digest = rc.digest.value();
    // With a limit of 10 and 8 bytes kept, a piece of 5 adds 2. The test also prevents the
    // unsigned subtraction from wrapping when SetUploadKeep was lowered below what is already
    // kept.
    if (u.kept.size() < uploadKeep_)
      u.kept.append(piece.substr(0, std::min(piece.size(), uploadKeep_ - u.kept.size())));
  };
}

void FakeGitHub::handleUpload(const FakeRequest& r, FakeResponse& w) {
  std::lock_guard lk(mu_);
  // Runs once the body has been consumed. Removing the entry below ends the receiving state, while
  // the log entry stays.
  auto rc = receiving_.find(r.id);
  if (rc == receiving_.end()) {
    message(w, 500, "upload without a body record");
    return;
  }
  GitHubUpload& up = uploadLog_[rc->second.index];
  up.complete = true;
  up.digest = rc->second.digest.value();
  receiving_.erase(rc);
  // Whatever the answer, the log shows its status.
  struct Record {
    GitHubUpload& up;
    FakeResponse& w;
    ~Record() { up.status = w.status; }
  } record{up, w};

  std::vector<std::string> seg = PathSegments(r.path);
  // The body has already been read by now, so a refused upload still has its byte count and digest
  // in the log.
  if (r.Header("User-Agent").empty()) {
    return message(w, 403, "Request forbidden by administrative rules");
  }
  if (!r.HasHeader("Authorization")) {
    return message(w, 401, "Requires authentication");
  }
  if (r.Header("Authorization") != "Bearer " + token_) {
    return message(w, 401, "Bad credentials");
  }
  if (takeForcedLocked(Route::kUpload, w)) return;
  if (r.method != "POST" || seg.size() != 6 || seg[0] != "repos" || seg[3] != "releases" ||
      seg[5] != "assets") {
    return message(w, 404, "Not Found");
  }
  auto list = releases_.find({seg[1], seg[2]});
  GitHubRelease* rel = nullptr;
  if (list != releases_.end()) {
    for (auto& x : list->second) {
      if (x.id == up.releaseID) rel = &x;
    }
  }
  if (!rel) return message(w, 404, "Not Found");
  if (up.name.empty()) {
    return validationFailed(w, "ReleaseAsset", "missing_field", "name");
  }
  // An asset left in state "starter" counts too: after an incomplete upload, a retry under the
  // same name gets 422 until that asset is deleted.
  if (std::any_of(rel->assets.begin(), rel->assets.end(),
                  [&](const GitHubAsset& a) { return a.name == up.name; })) {
    return validationFailed(w, "ReleaseAsset", "already_exists", "name");
  }
  GitHubAsset a;
  a.id = nextID_++;
  a.name = up.name;
  // The contents are stored when all of them were kept. At the default limit of 1 MiB, a 3 MiB
  // upload instead gets listedSize 3145728 and empty data.
  if (up.received <= up.kept.size()) {
    a.data = up.kept;
  } else {
    a.listedSize = static_cast<int64_t>(up.received);
  }
  if (incompleteUploads_) {
    a.state = "starter";
    // Stored before the 502 goes out, so the failed upload leaves a visible asset behind.
    rel->assets.push_back(a);
    return message(w, 502, "Server Error");
  }
  rel->assets.push_back(a);
  w.JSON(201, assetJSON(seg[1], seg[2], a).dump());
}

void FakeGitHub::handleDownload(const FakeRequest& r, FakeResponse& w) {
  std::vector<std::string> seg = PathSegments(r.path);
  int64_t id = 0;
  std::optional<GitHubAsset> a;
  // The id alone selects the asset; the name in the last segment is not compared.
  if (r.method == "GET" && seg.size() == 3 && seg[0] == "download" && parseID(seg[1], id)) {
    a = FindAsset(id);
  }
  if (!a) {
    w.status = 404;
    w.body = "no such file";
    return;
  }
  const int64_t size = a->size();
  // cutAfter declares the full size even when declareLength is false, so the client can tell that
  // the body fell short.
  if (a->declareLength || a->cutAfter >= 0) w.Set("Content-Length", std::to_string(size));
  w.Set("Content-Type", "application/octet-stream");
  if (a->cutAfter >= 0) w.close = true;
  // The stream owns its copy of the asset, so deleting the asset or its release during a download
  // does not disturb it.
  w.stream = [this, a = std::move(*a), size](const std::function<bool(std::string_view)>& write) {
    std::optional<Pattern> pattern;
    // Generated contents are computed piece by piece from the asset id and offset, so a huge asset
    // needs no more memory than the buffer.
    if (a.generated >= 0) pattern.emplace(static_cast<uint64_t>(a.id));
    int64_t end = size;
    // The smallest limit wins: size 100 with stallAfter 40 and cutAfter 60 sends 40 bytes.
    if (a.stallAfter >= 0) end = std::min(end, a.stallAfter);
    if (a.cutAfter >= 0) end = std::min(end, a.cutAfter);
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < end;) {
      size_t k =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - off));
      if (pattern) {
        pattern->Fill(static_cast<uint64_t>(off), buf.data(), k);
      } else {
        std::copy_n(a.data.data() + off, k, buf.data());
      }
      // A false result ends the stream at once, without the stall below.
      if (!write(std::string_view(buf.data(), k))) return;
      off += static_cast<int64_t>(k);
    }
    // No stall follows when stallAfter is at or beyond the size, as the whole body has gone out.
    // The wait ends after five minutes even if the server is not stopped.
    if (a.stallAfter >= 0 && a.stallAfter < size) storage_.WaitForStop(std::chrono::minutes(5));
  };
}

}  // namespace fake
