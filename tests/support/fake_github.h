// FakeGitHub: a stand-in for GitHub's REST API on a FakeHttpServer.
//
// Routes:
//   GET  /repos/{owner}/{repo}                 200 with the repository, 404 when missing
//   POST /repos/{owner}/{repo}/forks           202 and a fork {forkOwner}/{repo} that
//                                              GET shows only after ForkDelay polls;
//                                              404 when the upstream is missing
//   POST /repos/{owner}/{repo}/merge-upstream  the reply set with SetMergeReply
//                                              (default 200, "merged"); 404 when missing
// Every request must carry a User-Agent (else 403, as GitHub does). An
// Authorization header, when present, must be "Bearer <token>" (else 401);
// the two POST routes require it. Paths it does not know go to the fallback
// handler (SetFallback), else 404.
//
// All methods are safe to call while requests are being served.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.h"

namespace fake {

struct GitHubRepo {
  std::string owner;
  std::string name;
  std::string defaultBranch = "main";
  bool fork = false;
  bool isPrivate = false;
  int64_t size = 0;
  std::string parent;  // "owner/name" of the upstream, for forks
};

class FakeGitHub {
 public:
  enum class Route { kGetRepo, kFork, kMergeUpstream };

  explicit FakeGitHub(std::string token = "gh-secret", std::string forkOwner = "fork-bot");

  std::string URL() const { return server_.URL(); }
  FakeHttpServer& server() { return server_; }
  const std::string& token() const { return token_; }
  const std::string& forkOwner() const { return forkOwner_; }

  void AddRepo(GitHubRepo r);
  void RemoveRepo(std::string_view owner, std::string_view name);
  // Visible repositories only (a fork still waiting for its polls is not).
  std::optional<GitHubRepo> Repo(std::string_view owner, std::string_view name) const;

  // A fork asked for becomes visible after this many GETs of it (default 0).
  void SetForkDelay(int polls);
  // Status and raw body of every merge-upstream reply for an existing repository.
  void SetMergeReply(int status, std::string body);
  // The route answers `status` with `body` (a JSON message when empty) until
  // cleared with status 0, before any other check but the headers'.
  void ForceStatus(Route route, int status, std::string body = "", std::string reason = "");

  void SetFallback(FakeHttpServer::Handler h);

  std::vector<FakeRequest> Requests() const { return server_.Requests(); }

 private:
  struct Forced {
    int status = 0;
    std::string body;
    std::string reason;
  };
  struct Pending {
    GitHubRepo repo;
    int pollsLeft = 0;
  };
  using Key = std::pair<std::string, std::string>;

  void handle(const FakeRequest& r, FakeResponse& w);
  bool takeForced(Route route, FakeResponse& w);

  std::string token_, forkOwner_;
  mutable std::mutex mu_;
  std::map<Key, GitHubRepo> repos_;
  std::map<Key, Pending> pending_;
  std::map<Route, Forced> forced_;
  int forkDelay_ = 0;
  int mergeStatus_ = 200;
  std::string mergeBody_ =
      R"({"message":"Successfully fetched and fast-forwarded from upstream","merge_type":"fast-forward"})";
  FakeHttpServer::Handler fallback_;
  FakeHttpServer server_;  // last: stopped first, while the rest still lives
};

}  // namespace fake
