// gitea::Client: the Gitea REST API (v1) for the mirror push: get-or-create
// the target repository in the organisation, the push URL, and the default
// branch. Built once at start-up, immutable afterwards, safe for concurrent
// use. Every request carries "Authorization: token <token>" and has an
// overall limit of 30 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "http/client.h"
#include "http/endpoint.h"
#include "http/escape.h"

namespace gitea {

class Client {
 public:
  // baseURL must already have its trailing slashes removed.
  Client(std::string baseURL, std::string user, std::string token, std::string org,
         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Makes sure repository `name` exists in the organisation.
  core::Status EnsureRepo(const core::Context& ctx, std::string_view name) const;
  core::Status SetDefaultBranch(const core::Context& ctx, std::string_view name,
                                std::string_view branch) const;
  // "scheme://user:token@host/org/name.git", credentials query-escaped.
  std::string PushURL(std::string_view name) const;
  // The same URL without credentials: "scheme://host/org/name.git". With
  // BasicAuth() it lets git authenticate through its environment instead of
  // a command line that other local users can read.
  std::string PushURLWithoutCredentials(std::string_view name) const;
  // base64("user:token"), the value after "Basic " in an Authorization header.
  std::string BasicAuth() const;

  const std::string& baseURL() const { return api_.baseURL; }
  const std::string& user() const { return user_; }
  const std::string& token() const { return token_; }
  const std::string& org() const { return org_; }

  // The API path for the segments: "/api/v1/" + escaped segments.
  static std::string apiPath(const std::vector<std::string_view>& segments);

 private:
  // The request with Gitea's headers, its reply read to the end and dropped.
  core::Result<http::Response> send(const core::Context& ctx, std::string_view method,
                                    std::string_view path, const std::string* jsonBody) const;

  std::string user_;
  std::string token_;
  std::string org_;
  std::unique_ptr<http::Client> hc_;
  http::Endpoint api_;
};

// The escaping of API paths and of push-URL credentials.
using http::PathEscape;
using http::QueryEscape;

}  // namespace gitea
