/*
 * Stands in for a Gitea server in tests, with its repositories held in a map. A request goes from
 * handle either to the git handler set by the test or, under /api/, to handleAPI, which checks the
 * token, matches the route, gives a forced answer precedence and then reads or changes the map.
 * The test's thread and the server's handlers share the map, the forced answers, the delay and the
 * git handler, all guarded by mu_.
 */
#include "support/fake_gitea.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace fake {

namespace {

nlohmann::json repoJSON(const GiteaRepo& r) {
  return {{"name", r.name},
          {"full_name", r.org + "/" + r.name},
          {"owner", {{"login", r.org}}},
          {"default_branch", r.defaultBranch},
          {"private", r.isPrivate},
          {"empty", true}};
}

void message(FakeResponse& w, int status, std::string_view text) {
  w.JSON(status, nlohmann::json{{"message", text}}.dump());
}

}  // namespace

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte from 0x80 up would otherwise extend
    // its sign over the other bits.
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

FakeGitea::FakeGitea(std::string user, std::string token, std::string org)
    : user_(std::move(user)),
      token_(std::move(token)),
      org_(std::move(org)),
      server_([this](const FakeRequest& r, FakeResponse& w) { handle(r, w); }) {}

void FakeGitea::AddRepo(std::string org, std::string name) {
  std::lock_guard lk(mu_);
  GiteaRepo r;
  r.org = org;
  r.name = name;
  // The repository took copies of both names above, so the arguments can be moved into the key. An
  // entry with the same key is replaced.
  repos_[{std::move(org), std::move(name)}] = std::move(r);
}

bool FakeGitea::HasRepo(std::string_view org, std::string_view name) const {
  return Repo(org, name).has_value();
}

std::optional<GiteaRepo> FakeGitea::Repo(std::string_view org, std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find({std::string(org), std::string(name)});
  if (it == repos_.end()) return std::nullopt;
  return it->second;
}

std::vector<GiteaRepo> FakeGitea::Repos() const {
  std::lock_guard lk(mu_);
  std::vector<GiteaRepo> out;
  for (const auto& [k, v] : repos_) out.push_back(v);
  return out;
}

void FakeGitea::ForceStatus(Route route, int status, std::string reason, int times) {
  std::lock_guard lk(mu_);
  if (status == 0) {
    forced_.erase(route);
  } else {
    // Replaces an earlier setting for the route along with what was left of its count.
    forced_[route] = Forced{status, std::move(reason), times};
  }
}

void FakeGitea::HangAPI(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  hang_ = d;
}

void FakeGitea::SetGitHandler(FakeHttpServer::Handler h) {
  std::lock_guard lk(mu_);
  git_ = std::move(h);
}

bool FakeGitea::GitAuthorized(const FakeRequest& r) const {
  // Git requests use Basic with user and token, whereas the API expects the header "token"
  // followed by the token.
  return r.Header("Authorization") == "Basic " + Base64(user_ + ":" + token_);
}

std::vector<FakeRequest> FakeGitea::APIRequests() const {
  std::vector<FakeRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.path.rfind("/api/", 0) == 0) out.push_back(std::move(r));
  }
  return out;
}

bool FakeGitea::takeForced(Route route, FakeResponse& w) {
  std::lock_guard lk(mu_);
  auto it = forced_.find(route);
  if (it == forced_.end()) return false;
  // Status and reason are read before the count goes down, because erasing the entry ends their
  // life. With times = 2 two requests get the answer and the third is handled normally; with 0 it
  // stays until ForceStatus is called with status 0.
  message(w, it->second.status, "forced by the test");
  w.reason = it->second.reason;
  if (it->second.times > 0 && --it->second.times == 0) forced_.erase(it);
  return true;
}

void FakeGitea::handle(const FakeRequest& r, FakeResponse& w) {
  if (r.path.rfind("/api/", 0) != 0) {
    FakeHttpServer::Handler git;
    {
      std::lock_guard lk(mu_);
      // The handler is copied and then called without the lock, so it may call methods that take
      // mu_ and doesn't hold up other requests while it runs.
      git = git_;
    }
    if (git) {
      git(r, w);
    } else {
      w.status = 404;
      w.body = "no git handler";
    }
    return;
  }
  std::chrono::milliseconds hang;
  {
    std::lock_guard lk(mu_);
    hang = hang_;
  }
  // The delay applies to API requests alone, as git requests have returned above. If the wait
  // returns true, the response is left unfilled.
  if (hang.count() > 0 && server_.WaitForStop(hang)) return;
  handleAPI(r, w);
}

void FakeGitea::handleAPI(const FakeRequest& r, FakeResponse& w) {
  if (r.Header("Authorization") != "token " + token_) {
    message(w, 401, "token is required");
    return;
  }
  std::vector<std::string> seg = PathSegments(r.path);
  // seg[0] == "api", seg[1] == "v1"
  if (seg.size() < 2 || seg[1] != "v1") {
    message(w, 404, "not found");
    return;
  }
  bool repoRoute = seg.size() == 5 && seg[2] == "repos";
  bool createRoute = seg.size() == 5 && seg[2] == "orgs" && seg[4] == "repos";

  if (repoRoute && r.method == "GET") {
    // Comes after the token check, so a request with a wrong token gets 401 and doesn't use up a
    // forced answer.
    if (takeForced(Route::kGet, w)) return;
    // Repo takes mu_ itself and returns a copy, so no lock is held here.
    auto repo = Repo(seg[3], seg[4]);
    if (!repo) {
      message(w, 404, "repository does not exist");
      return;
    }
    w.JSON(200, repoJSON(*repo).dump());
    return;
  }
  if (repoRoute && r.method == "PATCH") {
    if (takeForced(Route::kEdit, w)) return;
    // With exceptions turned off, malformed JSON gives a discarded value. That is no object, so it
    // ends in the same 422 as a missing field.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("default_branch") ||
        !body["default_branch"].is_string()) {
      message(w, 422, "invalid body");
      return;
    }
    // The entry is changed in place, so the lock covers the search, the change and the rendering
    // of the answer.
    std::lock_guard lk(mu_);
    auto it = repos_.find({seg[3], seg[4]});
    if (it == repos_.end()) {
      message(w, 404, "repository does not exist");
      return;
    }
    it->second.defaultBranch = body["default_branch"].get<std::string>();
    w.JSON(200, repoJSON(it->second).dump());
    return;
  }
  if (createRoute && r.method == "POST") {
    if (takeForced(Route::kCreate, w)) return;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        body["name"].get<std::string>().empty()) {
      message(w, 422, "invalid body");
      return;
    }
    if (seg[3] != org_) {
      message(w, 404, "organization does not exist");
      return;
    }
    GiteaRepo repo;
    repo.org = seg[3];
    repo.name = body["name"].get<std::string>();
    repo.autoInit = body.value("auto_init", false);
    repo.isPrivate = body.value("private", false);
    // One lock spans the check and the insertion. Of two simultaneous requests for the same name,
    // one gets 201 and the other 409.
    std::lock_guard lk(mu_);
    auto key = std::make_pair(repo.org, repo.name);
    if (repos_.count(key)) {
      message(w, 409, "The repository with the same name already exists.");
      return;
    }
    // The answer is rendered first because the next line moves the repository into the map.
    w.JSON(201, repoJSON(repo).dump());
    repos_[key] = std::move(repo);
    return;
  }
  // A known path with another method gives 405; unknown paths fall through to 404.
  if (repoRoute || createRoute) {
    w.status = 405;
    w.body = "method not allowed";
    return;
  }
  message(w, 404, "not found");
}

}  // namespace fake
