// FakeGitHub: a stand-in for GitHub on three FakeHttpServers: the REST API,
// the uploads host and the storage host that asset downloads are sent to.
//
// API routes (paths under {owner}/{repo} are 404 for an unknown repository):
//   GET    /users/{a}                          the account: one made with AddAccount, or
//                                              a "User" for an owner of repositories;
//                                              404 for anybody else
//   GET    /users/{a}/repos                    the public repositories {a} owns, by name,
//                                              paged like the releases
//   GET    /orgs/{a}/repos                     an organisation's repositories, the private
//                                              ones only with a token; 404 for a user
//   GET    /repos/{o}/{r}                      200 with the repository, 404 when missing
//   POST   /repos/{o}/{r}/forks                202 and a fork {forkOwner}/{repo} that
//                                              GET shows only after ForkDelay polls;
//                                              404 when the upstream is missing
//   POST   /repos/{o}/{r}/merge-upstream       the reply set with SetMergeReply
//                                              (default 200, "merged"); 404 when missing
//   GET    /repos/{o}/{r}/releases             newest first, ?per_page (default 30, at
//                                              most 100) and ?page (from 1)
//   GET    /repos/{o}/{r}/releases/tags/{tag}  the release, 404 when none
//   POST   /repos/{o}/{r}/releases             201 and a new newest release; 422 when the
//                                              tag has one or tag_name is missing
//   DELETE /repos/{o}/{r}/releases/{id}        204, 404 when none
//   GET    /repos/{o}/{r}/releases/{id}/assets the assets with id, name, size and state,
//                                              paged like the releases
//   GET    /repos/{o}/{r}/releases/assets/{id} with Accept application/octet-stream a 302
//                                              to the storage host, else the asset as JSON
//   DELETE /repos/{o}/{r}/releases/assets/{id} 204, 404 when none
// Uploads host:
//   POST   /repos/{o}/{r}/releases/{id}/assets?name={name}  201 and the new asset; 404 for
//                                              an unknown release, 422 when the release
//                                              has an asset of that name
// Storage host:
//   GET    /download/{id}/{name}               the asset's bytes
//
// Git's smart HTTP, as on GitHub's web host:
//   /{o}/{r}.git/...                           the git handler (SetGitHandler), before
//                                              the checks below; 404 without one
//
// Every API and upload request must carry a User-Agent (else 403, as GitHub
// does). An Authorization header, when present, must be "Bearer <token>"
// (else 401); the POST and DELETE routes and uploads require it. Unknown API
// paths go to the fallback handler (SetFallback), else 404. The storage
// host checks nothing: the requests it logs show what reached it.
//
// Bodies of any size stream through: assets may be made on the fly
// (GitHubAsset::generated), and the uploads host counts and digests what it
// receives, keeping at most SetUploadKeep bytes of it.
//
// All methods are safe to call while requests are being served.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_bytes.h"
#include "support/fake_http.h"

namespace fake {

struct GitHubRepo {
  std::string owner;
  std::string name;
  std::string defaultBranch = "main";
  bool fork = false;
  bool isPrivate = false;
  bool archived = false;
  int64_t size = 0;
  std::string parent;    // "owner/name" of the upstream, for forks
  std::string cloneURL;  // empty: https://github.com/{owner}/{name}.git
};

struct GitHubAsset {
  int64_t id = 0;  // 0: the fake gives one
  std::string name;
  std::string data;        // the contents ...
  int64_t generated = -1;  // ... or, when not negative, this many bytes of Pattern(id)
  std::string state = "uploaded";
  int64_t listedSize = -1;    // "size" in listings; -1: the contents' length
  bool declareLength = true;  // downloads carry Content-Length (else chunked)
  int64_t stallAfter = -1;    // a download hangs after this many bytes until Stop
  int64_t cutAfter = -1;      // a download's connection drops after this many bytes

  int64_t size() const { return generated >= 0 ? generated : static_cast<int64_t>(data.size()); }
};

struct GitHubRelease {
  int64_t id = 0;  // 0: the fake gives one
  std::string tag;
  std::string name;
  std::vector<GitHubAsset> assets;
};

// One upload as the uploads host received it.
struct GitHubUpload {
  FakeRequest head;  // method, target, headers; no body
  int64_t releaseID = 0;
  std::string name;       // the decoded ?name
  int64_t declared = -1;  // Content-Length, -1 when none
  uint64_t received = 0;  // bytes of body that arrived
  uint64_t digest = 0;    // Digest of them (DigestOf, PatternDigest)
  std::string kept;       // their first SetUploadKeep bytes
  bool complete = false;  // the body arrived whole and was answered
  int status = 0;         // the answer's status
};

class FakeGitHub {
 public:
  enum class Route {
    kGetAccount,
    kListRepos,
    kGetRepo,
    kFork,
    kMergeUpstream,
    kListReleases,
    kReleaseByTag,
    kCreateRelease,
    kDeleteRelease,
    kListAssets,
    kGetAsset,
    kDeleteAsset,
    kUpload,
  };

  explicit FakeGitHub(std::string token = "gh-secret", std::string forkOwner = "fork-bot");

  std::string URL() const { return server_.URL(); }
  std::string UploadsURL() const { return uploads_.URL(); }
  // Where downloads are redirected to: by default "http://localhost:<port>",
  // another host name than the API's 127.0.0.1.
  std::string StorageURL() const;
  FakeHttpServer& server() { return server_; }
  FakeHttpServer& uploads() { return uploads_; }
  FakeHttpServer& storage() { return storage_; }
  const std::string& token() const { return token_; }
  const std::string& forkOwner() const { return forkOwner_; }

  // An account of that type ("User" or "Organization"), with or without
  // repositories.
  void AddAccount(std::string login, std::string type);
  // Every page of a repository listing is answered this much later.
  void SetListDelay(std::chrono::milliseconds d);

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
  // The same, after the route has answered `passes` requests as usual.
  void ForceStatusAfter(Route route, int passes, int status, std::string body = "");

  void SetFallback(FakeHttpServer::Handler h);
  void SetGitHandler(FakeHttpServer::Handler h);

  std::vector<FakeRequest> Requests() const { return server_.Requests(); }

  // Adds a release as the repository's newest; its id, and those of its
  // assets, are given when 0. Returns the release id.
  int64_t AddRelease(std::string_view owner, std::string_view repo, GitHubRelease r);
  // Newest first.
  std::vector<GitHubRelease> Releases(std::string_view owner, std::string_view repo) const;
  std::optional<GitHubAsset> FindAsset(int64_t id) const;
  // The host name written into download redirects.
  void SetStorageHost(std::string host);

  std::vector<GitHubUpload> Uploads() const;
  // Bytes of each upload kept in GitHubUpload::kept (default 1 MiB).
  void SetUploadKeep(size_t bytes);
  // From now on an upload leaves an asset in state "starter" with the bytes
  // it got, and is answered 502, as when GitHub loses an upload midway.
  void SetIncompleteUploads(bool on);

 private:
  struct Forced {
    int status = 0;
    std::string body;
    std::string reason;
    int passes = 0;
  };
  struct Receiving {   // an upload whose body is arriving
    size_t index = 0;  // in uploadLog_
    Digest digest;
  };
  struct Pending {
    GitHubRepo repo;
    int pollsLeft = 0;
  };
  using Key = std::pair<std::string, std::string>;

  void handle(const FakeRequest& r, FakeResponse& w);
  // The account routes; false when the request is none of them.
  bool handleAccounts(const FakeRequest& r, const std::vector<std::string>& seg, FakeResponse& w);
  bool takeForced(Route route, FakeResponse& w);
  bool takeForcedLocked(Route route, FakeResponse& w);  // mu_ held
  // The release routes of the API; false when the request is none of them.
  bool handleReleases(const FakeRequest& r, const std::vector<std::string>& seg, FakeResponse& w);
  void handleUpload(const FakeRequest& r, FakeResponse& w);
  FakeHttpServer::BodyConsumer receiveUpload(const FakeRequest& head);
  void handleDownload(const FakeRequest& r, FakeResponse& w);
  bool repoKnown(const Key& k) const;  // mu_ held
  nlohmann::json assetJSON(const std::string& owner, const std::string& repo,
                           const GitHubAsset& a) const;
  nlohmann::json releaseJSON(const std::string& owner, const std::string& repo,
                             const GitHubRelease& r) const;
  GitHubAsset* findAsset(int64_t id, Key* repo);  // mu_ held
  void giveIDs(GitHubRelease& r);                 // mu_ held

  std::string token_, forkOwner_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> accounts_;  // login -> type
  std::chrono::milliseconds listDelay_{0};
  std::map<Key, GitHubRepo> repos_;
  std::map<Key, Pending> pending_;
  std::map<Route, Forced> forced_;
  int forkDelay_ = 0;
  int mergeStatus_ = 200;
  std::string mergeBody_ =
      R"({"message":"Successfully fetched and fast-forwarded from upstream","merge_type":"fast-forward"})";
  FakeHttpServer::Handler fallback_;
  FakeHttpServer::Handler git_;
  std::map<Key, std::vector<GitHubRelease>> releases_;  // newest first
  int64_t nextID_ = 1000;
  std::string storageHost_ = "localhost";
  std::vector<GitHubUpload> uploadLog_;
  std::map<int, Receiving> receiving_;  // by request id on the uploads host
  size_t uploadKeep_ = 1 << 20;
  bool incompleteUploads_ = false;
  // Last: stopped first, while the rest still lives.
  FakeHttpServer storage_;
  FakeHttpServer uploads_;
  FakeHttpServer server_;
};

}  // namespace fake
