#include "support/fake_github.h"

#include <nlohmann/json.hpp>

namespace fake {

namespace {

nlohmann::json repoJSON(const GitHubRepo& r) {
  nlohmann::json j = {{"id", 1000 + r.name.size()},
                      {"name", r.name},
                      {"full_name", r.owner + "/" + r.name},
                      {"owner", {{"login", r.owner}, {"type", "User"}}},
                      {"html_url", "https://github.com/" + r.owner + "/" + r.name},
                      {"fork", r.fork},
                      {"default_branch", r.defaultBranch},
                      {"private", r.isPrivate},
                      {"size", r.size},
                      {"topics", nlohmann::json::array()}};
  if (!r.parent.empty()) j["parent"] = {{"full_name", r.parent}};
  return j;
}

void message(FakeResponse& w, int status, std::string_view text) {
  w.JSON(status, nlohmann::json{{"message", text}}.dump());
}

}  // namespace

FakeGitHub::FakeGitHub(std::string token, std::string forkOwner)
    : token_(std::move(token)),
      forkOwner_(std::move(forkOwner)),
      server_([this](const FakeRequest& r, FakeResponse& w) { handle(r, w); }) {}

void FakeGitHub::AddRepo(GitHubRepo r) {
  std::lock_guard lk(mu_);
  Key k{r.owner, r.name};
  pending_.erase(k);
  repos_[k] = std::move(r);
}

void FakeGitHub::RemoveRepo(std::string_view owner, std::string_view name) {
  std::lock_guard lk(mu_);
  Key k{std::string(owner), std::string(name)};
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
    forced_[route] = Forced{status, std::move(body), std::move(reason)};
  }
}

void FakeGitHub::SetFallback(FakeHttpServer::Handler h) {
  std::lock_guard lk(mu_);
  fallback_ = std::move(h);
}

bool FakeGitHub::takeForced(Route route, FakeResponse& w) {
  std::lock_guard lk(mu_);
  auto it = forced_.find(route);
  if (it == forced_.end()) return false;
  if (it->second.body.empty()) {
    message(w, it->second.status, "forced by the test");
  } else {
    w.JSON(it->second.status, it->second.body);
  }
  w.reason = it->second.reason;
  return true;
}

void FakeGitHub::handle(const FakeRequest& r, FakeResponse& w) {
  if (r.Header("User-Agent").empty()) {
    message(w, 403,
            "Request forbidden by administrative rules. Please make sure your request has a "
            "User-Agent header");
    return;
  }
  bool authed = r.HasHeader("Authorization");
  if (authed && r.Header("Authorization") != "Bearer " + token_) {
    message(w, 401, "Bad credentials");
    return;
  }
  std::vector<std::string> seg = PathSegments(r.path);
  bool repoPath = seg.size() >= 3 && seg[0] == "repos";

  if (repoPath && seg.size() == 3 && r.method == "GET") {
    if (takeForced(Route::kGetRepo, w)) return;
    std::lock_guard lk(mu_);
    Key k{seg[1], seg[2]};
    auto it = repos_.find(k);
    if (it == repos_.end()) {
      auto p = pending_.find(k);
      if (p == pending_.end() || p->second.pollsLeft-- > 0) {
        message(w, 404, "Not Found");
        return;
      }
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
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) {
      message(w, 400, "Problems parsing JSON");
      return;
    }
    std::lock_guard lk(mu_);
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
      w.JSON(mergeStatus_, mergeBody_);
      return;
    }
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
        pending_[k] = Pending{f, forkDelay_};
      } else {
        repos_[k] = f;
      }
    }
    w.JSON(202, repoJSON(f).dump());
    return;
  }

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

}  // namespace fake
