#include "gitea/client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace gitea {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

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

std::string PathEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      appendHex(out, c);
    }
  }
  return out;
}

Client::Client(std::string baseURL, std::string user, std::string token, std::string org,
               std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)),
      user_(std::move(user)),
      token_(std::move(token)),
      org_(std::move(org)),
      hc_(std::make_unique<http::Client>(timeout)) {}

std::string Client::apiPath(const std::vector<std::string_view>& segments) {
  std::string p = "/api/v1";
  for (auto s : segments) {
    p += '/';
    p += PathEscape(s);
  }
  return p;
}

core::Result<http::Response> Client::do_(const core::Context& ctx, std::string_view method,
                                         std::string_view path, const std::string* jsonBody) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers.push_back({"Authorization", "token " + token_});
  req.headers.push_back({"Accept", "application/json"});
  if (jsonBody) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *jsonBody;
  }
  // No reply of Gitea is decoded: bodies are read to their end and dropped
  // as they arrive.
  req.sink = [](std::string_view) { return core::OkStatus(); };
  return hc_->Do(ctx, req);
}

core::Status Client::EnsureRepo(const core::Context& ctx, std::string_view name) const {
  auto got = do_(ctx, "GET", apiPath({"repos", org_, name}), nullptr);
  if (!got.ok()) return got.status();
  if (got->status == 200) return core::OkStatus();
  if (got->status != 404)
    return core::Errorf(fmt::format("gitea get repo {}: {}", name, got->statusText));

  core::JsonWriter w;
  w.BeginObject().Field("name", name).Field("auto_init", false).Field("private", false).EndObject();
  const std::string body = w.Take();
  auto created = do_(ctx, "POST", apiPath({"orgs", org_, "repos"}), &body);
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
  auto got = do_(ctx, "PATCH", apiPath({"repos", org_, name}), &body);
  if (!got.ok()) return got.status();
  if (got->status < 300) return core::OkStatus();
  return core::Errorf(fmt::format("gitea set default branch {}: {}", name, got->statusText));
}

std::string Client::PushURL(std::string_view name) const {
  Origin o = originOf(baseURL_);
  return fmt::format("{}://{}:{}@{}/{}/{}.git", o.scheme, QueryEscape(user_), QueryEscape(token_),
                     o.host, org_, name);
}

std::string Client::PushURLWithoutCredentials(std::string_view name) const {
  Origin o = originOf(baseURL_);
  return fmt::format("{}://{}/{}/{}.git", o.scheme, o.host, org_, name);
}

std::string Client::BasicAuth() const { return core::EncodeBase64(user_ + ":" + token_); }

}  // namespace gitea
