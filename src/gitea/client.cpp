#include "gitea/client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace gitea {

namespace {

// Scheme and host (with port) of push URLs.
struct Origin {
  std::string scheme;
  std::string host;
};

Origin originOf(std::string_view baseURL) {
  Origin o{"https", std::string(baseURL)};
  constexpr std::string_view kHTTPS = "https://";
  if (baseURL.substr(0, kHTTPS.size()) == kHTTPS)
    o.host = std::string(baseURL.substr(kHTTPS.size()));
  auto u = boost::urls::parse_uri_reference(baseURL);
  // A base URL without a host (no "scheme://") keeps the fallback above
  // instead of giving a push URL with an empty scheme and host.
  if (u && u->has_authority() && !u->encoded_host().empty()) {
    if (u->has_scheme()) o.scheme = core::ToLowerASCII(u->scheme());
    o.host = std::string(u->encoded_host_and_port());
  }
  return o;
}

}  // namespace

Client::Client(std::string baseURL, std::string user, std::string token, std::string org,
               std::chrono::milliseconds timeout)
    : user_(std::move(user)),
      token_(std::move(token)),
      org_(std::move(org)),
      hc_(std::make_unique<http::Client>(timeout)),
      api_{std::move(baseURL), {{"Authorization", "token " + token_}}, hc_.get()} {}

std::string Client::apiPath(const std::vector<std::string_view>& segments) {
  std::string p = "/api/v1";
  for (auto s : segments) {
    p += '/';
    p += PathEscape(s);
  }
  return p;
}

core::Result<http::Response> Client::send(const core::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const std::string* jsonBody) const {
  http::Request req = api_.Build(method, path, "application/json", jsonBody);
  // No reply of Gitea is decoded: bodies are read to their end and dropped
  // as they arrive.
  req.sink = [](std::string_view) { return core::OkStatus(); };
  return api_.Send(ctx, req);
}

core::Status Client::EnsureRepo(const core::Context& ctx, std::string_view name) const {
  auto got = send(ctx, "GET", apiPath({"repos", org_, name}), nullptr);
  if (!got.ok()) return got.status();
  if (got->status == 200) return core::OkStatus();
  if (got->status != 404)
    return core::Errorf(fmt::format("gitea get repo {}: {}", name, got->statusText));

  core::JsonWriter w;
  w.BeginObject().Field("name", name).Field("auto_init", false).Field("private", false).EndObject();
  const std::string body = w.Take();
  auto created = send(ctx, "POST", apiPath({"orgs", org_, "repos"}), &body);
  if (!created.ok()) return created.status();
  // 409: a repository of that name appeared since the look-up.
  if (created->status == 201 || created->status == 409) return core::OkStatus();
  return core::Errorf(fmt::format("gitea create repo {}: {}", name, created->statusText));
}

core::Status Client::SetDefaultBranch(const core::Context& ctx, std::string_view name,
                                      std::string_view branch) const {
  core::JsonWriter w;
  w.BeginObject().Field("default_branch", branch).EndObject();
  const std::string body = w.Take();
  auto got = send(ctx, "PATCH", apiPath({"repos", org_, name}), &body);
  if (!got.ok()) return got.status();
  if (got->status < 300) return core::OkStatus();
  return core::Errorf(fmt::format("gitea set default branch {}: {}", name, got->statusText));
}

std::string Client::PushURL(std::string_view name) const {
  Origin o = originOf(api_.baseURL);
  return fmt::format("{}://{}:{}@{}/{}/{}.git", o.scheme, QueryEscape(user_), QueryEscape(token_),
                     o.host, org_, name);
}

std::string Client::PushURLWithoutCredentials(std::string_view name) const {
  Origin o = originOf(api_.baseURL);
  return fmt::format("{}://{}/{}/{}.git", o.scheme, o.host, org_, name);
}

std::string Client::BasicAuth() const { return core::EncodeBase64(user_ + ":" + token_); }

}  // namespace gitea
