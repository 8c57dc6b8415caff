// github::Client: GitHub's REST API: repository existence and metadata,
// forks and upstream merges; accounts and their repositories; releases and
// their assets, downloaded to disk,
// opened as a stream or uploaded from one. Built once at start-up (New,
// SetUploadsURL, SetProxy), immutable afterwards, safe for concurrent use.
// API requests (asset downloads included) have an overall limit of 600
// seconds that also covers reading a body later through an open stream;
// uploads go to the uploads URL with a limit of 3600 seconds. The token
// travels only in the Authorization header, never in a URL, and not to the
// storage host that GitHub redirects asset downloads to (http/client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "github/public_urls.h"
#include "http/client.h"
#include "http/endpoint.h"
#include "http/reader.h"

namespace github {

struct Repo {
  std::string FullName;
  bool Fork = false;
  std::string DefaultBranch;
  bool Private = false;
  int64_t Size = 0;
};

// A GitHub account: a user or an organisation.
struct Account {
  std::string Login;
  std::string Type;  // "User" or "Organization"
};

// A repository as an account's listing shows it.
struct AccountRepo {
  std::string Name;
  std::string FullName;
  std::string CloneURL;  // "https://github.com/owner/name.git" on GitHub's own service
  bool Fork = false;
  bool Archived = false;
  bool Private = false;
};

// One downloadable file of a release.
struct Asset {
  int64_t ID = 0;
  std::string Name;
  int64_t Size = 0;
  // "uploaded" once the file is complete; an upload that broke off leaves
  // the asset in another state (and often with a Size short of the file's).
  std::string State;
};

struct Release {
  std::string TagName;
  std::vector<Asset> Assets;  // in the order of the reply
};

// A release found by tag or just created.
struct ReleaseRef {
  int64_t ID = 0;
  std::string TagName;
};

// An asset's contents on the wire, with the length the reply declared (-1
// when none). Reading runs under the 600-second limit of the API requests.
struct AssetStream {
  std::unique_ptr<http::BodyStream> body;
  int64_t length = -1;
};

class Client {
 public:
  // An empty apiBase means the public API; trailing slashes are removed.
  static std::unique_ptr<Client> New(std::string_view apiBase, std::string token);

  void SetUploadsURL(std::string_view url);
  // Empty or blank: no change. Otherwise every request of both HTTP clients
  // goes through this proxy; a value that is not a URL is an error.
  core::Status SetProxy(std::string_view proxyURL);

  core::Result<bool> RepoExists(const core::Context& ctx, std::string_view owner,
                                std::string_view repo) const;
  // Absent (no error) when GitHub answers 404.
  core::Result<std::optional<Repo>> GetRepo(const core::Context& ctx, std::string_view owner,
                                            std::string_view repo) const;
  core::Status ForkRepo(const core::Context& ctx, std::string_view owner,
                        std::string_view repo) const;
  // "merged" or "skipped".
  core::Result<std::string> MergeUpstream(const core::Context& ctx, std::string_view owner,
                                          std::string_view repo, std::string_view branch) const;

  // The user or organisation of that login; absent (no error) when GitHub
  // answers 404.
  core::Result<std::optional<Account>> GetAccount(const core::Context& ctx,
                                                  std::string_view login) const;
  // Every repository of the account, asked for in pages of 100 until a short
  // page. An organisation's listing is its own (/orgs, type=all): every
  // repository the token may see, private ones included. A user's is
  // /users/{login}/repos: the public repositories the user owns.
  core::Result<std::vector<AccountRepo>> ListAccountRepos(const core::Context& ctx,
                                                          const Account& account) const;

  // The newest releases, newest first, at most limit (0 or less: 3), asked
  // for in pages of at most 30 and no further than needed.
  core::Result<std::vector<Release>> ListReleases(const core::Context& ctx, std::string_view owner,
                                                  std::string_view repo, int64_t limit) const;
  // Absent (no error) when GitHub answers 404.
  core::Result<std::optional<ReleaseRef>> GetReleaseByTag(const core::Context& ctx,
                                                          std::string_view owner,
                                                          std::string_view repo,
                                                          std::string_view tag) const;
  // The ID of the release of tag, created with that name when there is none.
  core::Result<int64_t> EnsureRelease(const core::Context& ctx, std::string_view owner,
                                      std::string_view repo, std::string_view tag,
                                      std::string_view name) const;
  // The first 100 assets of a release with their states and sizes, so that
  // a caller can tell a complete asset from one a broken upload left.
  core::Result<std::vector<Asset>> ListReleaseAssets(const core::Context& ctx,
                                                     std::string_view owner, std::string_view repo,
                                                     int64_t releaseID) const;
  // The names of the same listing, whatever the assets' states.
  core::Result<std::set<std::string>> AssetNames(const core::Context& ctx, std::string_view owner,
                                                 std::string_view repo, int64_t releaseID) const;
  // Deletes the release of tag (not its git tag); none is no error.
  core::Status DeleteRelease(const core::Context& ctx, std::string_view owner,
                             std::string_view repo, std::string_view tag) const;
  // An asset already gone is no error.
  core::Status DeleteAsset(const core::Context& ctx, std::string_view owner, std::string_view repo,
                           int64_t assetID) const;

  // The asset's contents, open; the caller reads and closes the stream.
  core::Result<AssetStream> OpenAsset(const core::Context& ctx, std::string_view owner,
                                      std::string_view repo, int64_t assetID) const;
  // Writes the asset to path (creating missing directories) through
  // path + ".part", renamed into place at the end: the number of bytes
  // written. On failure neither the temporary file nor a directory that
  // this call created is left, and a file already at path is unchanged.
  core::Result<int64_t> DownloadAsset(const core::Context& ctx, std::string_view owner,
                                      std::string_view repo, int64_t assetID,
                                      const std::string& path) const;
  // Uploads exactly size bytes read once from body, as asset name of the
  // release: the new asset's ID (0 when the reply does not say).
  core::Result<int64_t> UploadAssetStream(const core::Context& ctx, std::string_view owner,
                                          std::string_view repo, int64_t releaseID, int64_t size,
                                          std::string_view name, http::Reader& body) const;

  const std::string& baseURL() const { return api_.baseURL; }
  const std::string& uploadsURL() const { return uploads_.baseURL; }
  const std::string& token() const { return token_; }

 private:
  Client() = default;
  core::Result<http::Response> get(const core::Context& ctx, std::string_view path) const;
  core::Result<http::Response> send(const core::Context& ctx, std::string_view method,
                                    std::string_view path, const std::string* jsonBody) const;
  // GET of an asset's contents, the reply open; a status other than 200 is
  // the error "github asset %d: %s".
  core::Result<http::OpenResponse> openAsset(const core::Context& ctx, std::string_view owner,
                                             std::string_view repo, int64_t assetID) const;

  std::string token_;
  std::unique_ptr<http::Client> hc_;
  std::unique_ptr<http::Client> uploadHC_;
  http::Endpoint api_;      // baseURL and hc_
  http::Endpoint uploads_;  // uploadsURL and uploadHC_
};

}  // namespace github
