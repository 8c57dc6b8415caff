// github::Client: GitHub's REST API: repository existence and metadata,
// forks and upstream merges (release and asset operations come later).
// Built once at start-up (New, SetUploadsURL, SetProxy), immutable
// afterwards, safe for concurrent use. API requests have an overall limit
// of 600 seconds, uploads of 3600 seconds. The token travels only in the
// Authorization header, never in a URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "http/client.h"

namespace github {

// The host name of GitHub's web service: a mirror whose Host equals it is a
// GitHub source.
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kDefaultAPI = "https://api.github.com";
inline constexpr std::string_view kDefaultUploads = "https://uploads.github.com";

struct Repo {
  std::string FullName;
  bool Fork = false;
  std::string DefaultBranch;
  bool Private = false;
  int64_t Size = 0;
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

  const std::string& baseURL() const { return baseURL_; }
  const std::string& uploadsURL() const { return uploadsURL_; }
  const std::string& token() const { return token_; }

 private:
  Client() = default;
  core::Result<http::Response> get(const core::Context& ctx, std::string_view path,
                                   std::string_view accept) const;
  core::Result<http::Response> do_(const core::Context& ctx, std::string_view method,
                                   std::string_view path, const std::string* jsonBody) const;

  std::string baseURL_;
  std::string uploadsURL_;
  std::string token_;
  std::unique_ptr<http::Client> hc_;
  std::unique_ptr<http::Client> uploadHC_;
};

}  // namespace github
