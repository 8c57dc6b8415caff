#include "github/client.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json_writer.h"
#include "core/text.h"

namespace github {

namespace {

constexpr std::string_view kJSONAccept = "application/vnd.github+json";

std::string withoutTrailingSlashes(std::string_view s) {
  return std::string(core::TrimRight(s, '/'));
}

// Reads one JSON value from the start of the body; what follows it is
// ignored, as a streaming decoder would.
core::Result<nlohmann::json> decodeJSON(const std::string& body) {
  try {
    std::istringstream in(body);
    nlohmann::json j;
    in >> j;
    return j;
  } catch (const nlohmann::json::exception& e) {
    return core::Errorf(e.what());
  }
}

// The field under key into out: absent or null keeps the zero value, a value
// of another type is an error.
core::Status readField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::OkStatus();
  if (!it->is_string())
    return core::Errorf(fmt::format("json: cannot decode {} into {} (text)", it->type_name(), key));
  out = it->get<std::string>();
  return core::OkStatus();
}

core::Status readField(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::OkStatus();
  if (!it->is_boolean())
    return core::Errorf(fmt::format("json: cannot decode {} into {} (bool)", it->type_name(), key));
  out = it->get<bool>();
  return core::OkStatus();
}

core::Status readField(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::OkStatus();
  bool fits = it->is_number_integer() &&
              (!it->is_number_unsigned() ||
               it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
  if (!fits)
    return core::Errorf(fmt::format("json: cannot decode {} into {} (int64)", it->dump(), key));
  out = it->get<int64_t>();
  return core::OkStatus();
}

core::Result<Repo> decodeRepo(const std::string& body) {
  auto j = decodeJSON(body);
  if (!j.ok()) return j.status();
  Repo r;
  if (j->is_null()) return r;
  if (!j->is_object())
    return core::Errorf(fmt::format("json: cannot decode {} into a repository", j->type_name()));
  for (core::Status s : {readField(*j, "full_name", r.FullName), readField(*j, "fork", r.Fork),
                         readField(*j, "default_branch", r.DefaultBranch),
                         readField(*j, "private", r.Private), readField(*j, "size", r.Size)}) {
    if (!s.ok()) return s;
  }
  return r;
}

}  // namespace

std::unique_ptr<Client> Client::New(std::string_view apiBase, std::string token) {
  std::unique_ptr<Client> c(new Client());
  c->baseURL_ = withoutTrailingSlashes(apiBase.empty() ? kDefaultAPI : apiBase);
  c->uploadsURL_ = std::string(kDefaultUploads);
  c->token_ = std::move(token);
  c->hc_ = std::make_unique<http::Client>(std::chrono::seconds(600));
  c->uploadHC_ = std::make_unique<http::Client>(std::chrono::seconds(3600));
  return c;
}

void Client::SetUploadsURL(std::string_view url) {
  if (url.empty()) return;
  uploadsURL_ = withoutTrailingSlashes(url);
}

core::Status Client::SetProxy(std::string_view proxyURL) {
  if (core::TrimSpace(proxyURL).empty()) return core::OkStatus();
  auto parsed = boost::urls::parse_uri_reference(proxyURL);
  // Only the parser's reason: the value may carry proxy credentials.
  if (!parsed) return core::Errorf(parsed.error().message());
  hc_->SetProxy(std::string(proxyURL));
  uploadHC_->SetProxy(std::string(proxyURL));
  return core::OkStatus();
}

core::Result<http::Response> Client::get(const core::Context& ctx, std::string_view path,
                                         std::string_view accept) const {
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  req.headers.push_back({"Accept", std::string(accept)});
  req.headers.push_back({"User-Agent", "ferncot"});
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  return hc_->Do(ctx, req);
}

core::Result<http::Response> Client::do_(const core::Context& ctx, std::string_view method,
                                         std::string_view path, const std::string* jsonBody) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers.push_back({"Accept", std::string(kJSONAccept)});
  req.headers.push_back({"User-Agent", "ferncot"});
  if (jsonBody) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *jsonBody;
  }
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});
  return hc_->Do(ctx, req);
}

core::Result<bool> Client::RepoExists(const core::Context& ctx, std::string_view owner,
                                      std::string_view repo) const {
  auto r = get(ctx, fmt::format("/repos/{}/{}", owner, repo), kJSONAccept);
  if (!r.ok()) return r.status();
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return core::Errorf("github api: " + r->statusText);
}

core::Result<std::optional<Repo>> Client::GetRepo(const core::Context& ctx, std::string_view owner,
                                                  std::string_view repo) const {
  auto r = get(ctx, fmt::format("/repos/{}/{}", owner, repo), kJSONAccept);
  if (!r.ok()) return r.status();
  if (r->status == 200) {
    auto decoded = decodeRepo(r->body);
    if (!decoded.ok()) return decoded.status();
    return std::optional<Repo>(std::move(decoded).value());
  }
  if (r->status == 404) return std::optional<Repo>();
  return core::Errorf(fmt::format("github get repo {}/{}: {}", owner, repo, r->statusText));
}

core::Status Client::ForkRepo(const core::Context& ctx, std::string_view owner,
                              std::string_view repo) const {
  core::JsonWriter w;
  w.BeginObject().Field("default_branch_only", false).EndObject();
  const std::string body = w.Take();
  auto r = do_(ctx, "POST", fmt::format("/repos/{}/{}/forks", owner, repo), &body);
  if (!r.ok()) return r.status();
  switch (r->status) {
    case 200:
    case 201:
    case 202:  // the fork is made in the background; callers poll with GetRepo
      return core::OkStatus();
    case 404:
      return core::Errorf(fmt::format("github fork: upstream {}/{} not found", owner, repo));
    case 422:
      return core::Errorf(
          fmt::format("github fork {}/{}: not forkable or already exists", owner, repo));
    default:
      return core::Errorf(fmt::format("github fork {}/{}: {}", owner, repo, r->statusText));
  }
}

core::Result<std::string> Client::MergeUpstream(const core::Context& ctx, std::string_view owner,
                                                std::string_view repo,
                                                std::string_view branch) const {
  core::JsonWriter w;
  w.BeginObject();
  if (!branch.empty()) w.Field("branch", branch);
  w.EndObject();
  const std::string body = w.Take();
  auto r = do_(ctx, "POST", fmt::format("/repos/{}/{}/merge-upstream", owner, repo), &body);
  if (!r.ok()) return r.status();

  // The service's explanation, when the reply has one; anything else leaves it empty.
  std::string message;
  if (auto j = decodeJSON(r->body); j.ok() && j->is_object()) {
    if (auto it = j->find("message"); it != j->end() && it->is_string())
      message = it->get<std::string>();
  }
  switch (r->status) {
    case 200:
    case 201:
      return std::string("merged");
    case 404:
    case 409:
    case 422:
      return std::string("skipped");
    default:
      return core::Errorf(fmt::format("github merge-upstream {}/{}: {} {}", owner, repo,
                                      r->statusText, core::TrimSpace(message)));
  }
}

}  // namespace github
