// FakeGitea: a stand-in for a Gitea instance on a FakeHttpServer.
//
// REST routes (every one requires "Authorization: token <token>", else 401):
//   GET   /api/v1/repos/{org}/{name}   200 with the repository, 404 when missing
//   PATCH /api/v1/repos/{org}/{name}   {"default_branch": b}: 200, 404 when missing,
//                                      422 for a body without a text default_branch
//   POST  /api/v1/orgs/{org}/repos     {"name", "auto_init", "private"}: 201 created,
//                                      409 when it exists, 404 for another
//                                      organisation, 422 for a bad body
// Other paths under /api/ are 404. Every path outside /api/ goes to the git
// handler (SetGitHandler), so tests can serve git's smart HTTP
// ("/{org}/{name}.git/...") there; without one they are 404.
//
// Knobs force a status on one of the three routes, or make API requests
// hang. All methods are safe to call while requests are being served.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.h"

namespace fake {

struct GiteaRepo {
  std::string org;
  std::string name;
  std::string defaultBranch;  // empty until set
  bool autoInit = false;
  bool isPrivate = false;
};

class FakeGitea {
 public:
  enum class Route { kGet, kCreate, kEdit };

  FakeGitea(std::string user = "mirror-bot", std::string token = "gitea-secret",
            std::string org = "mirrors");

  std::string URL() const { return server_.URL(); }
  FakeHttpServer& server() { return server_; }
  const std::string& user() const { return user_; }
  const std::string& token() const { return token_; }
  const std::string& org() const { return org_; }

  // Repositories, keyed by organisation and name.
  void AddRepo(std::string org, std::string name);
  bool HasRepo(std::string_view org, std::string_view name) const;
  std::optional<GiteaRepo> Repo(std::string_view org, std::string_view name) const;
  std::vector<GiteaRepo> Repos() const;

  // The route answers `status` (reason phrase optional) until cleared with
  // status 0, without looking at the repositories; `times` limits it to the
  // next n requests of that route (-1: every one).
  void ForceStatus(Route route, int status, std::string reason = "", int times = -1);
  // API requests wait this long (or until Stop) before being answered.
  void HangAPI(std::chrono::milliseconds d);

  void SetGitHandler(FakeHttpServer::Handler h);

  // True when the request carries HTTP basic credentials of user and token,
  // as git sends them.
  bool GitAuthorized(const FakeRequest& r) const;

  // Requests under /api/, in arrival order.
  std::vector<FakeRequest> APIRequests() const;

 private:
  struct Forced {
    int status = 0;
    std::string reason;
    int times = -1;
  };
  void handle(const FakeRequest& r, FakeResponse& w);
  bool takeForced(Route route, FakeResponse& w);
  void handleAPI(const FakeRequest& r, FakeResponse& w);

  std::string user_, token_, org_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, GiteaRepo> repos_;
  std::map<Route, Forced> forced_;
  std::chrono::milliseconds hang_{0};
  FakeHttpServer::Handler git_;
  FakeHttpServer server_;  // last: stopped first, while the rest still lives
};

// Standard base64 with padding.
std::string Base64(std::string_view in);

}  // namespace fake
