#include "github/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/files.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "http/escape.h"

namespace github {

namespace {

constexpr std::string_view kJSONAccept = "application/vnd.github+json";
constexpr std::string_view kOctetStream = "application/octet-stream";
// How much of an error reply goes into the error text.
constexpr size_t kReplyExcerpt = 512;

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

core::Status notAn(const nlohmann::json& j, std::string_view what) {
  return core::Errorf(fmt::format("json: cannot decode {} into {}", j.type_name(), what));
}

core::Result<Account> decodeAccount(const std::string& body) {
  auto j = decodeJSON(body);
  if (!j.ok()) return j.status();
  Account a;
  if (j->is_null()) return a;
  if (!j->is_object()) return notAn(*j, "an account");
  for (core::Status s : {readField(*j, "login", a.Login), readField(*j, "type", a.Type)}) {
    if (!s.ok()) return s;
  }
  return a;
}

core::Status readAccountRepo(const nlohmann::json& j, AccountRepo& r) {
  if (!j.is_object()) return notAn(j, "a repository");
  for (core::Status s :
       {readField(j, "name", r.Name), readField(j, "full_name", r.FullName),
        readField(j, "clone_url", r.CloneURL), readField(j, "fork", r.Fork),
        readField(j, "archived", r.Archived), readField(j, "private", r.Private)}) {
    if (!s.ok()) return s;
  }
  return core::OkStatus();
}

core::Status readAsset(const nlohmann::json& j, Asset& a) {
  if (!j.is_object()) return notAn(j, "an asset");
  for (core::Status s : {readField(j, "id", a.ID), readField(j, "name", a.Name),
                         readField(j, "size", a.Size), readField(j, "state", a.State)}) {
    if (!s.ok()) return s;
  }
  return core::OkStatus();
}

// A JSON array (null: none) of the items that read decodes.
template <typename T, typename Read>
core::Result<std::vector<T>> decodeList(const nlohmann::json& j, std::string_view what, Read read) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return notAn(j, what);
  out.reserve(j.size());
  for (const auto& item : j) {
    T v;
    if (core::Status s = read(item, v); !s.ok()) return s;
    out.push_back(std::move(v));
  }
  return out;
}

core::Result<std::vector<Asset>> decodeAssets(const nlohmann::json& j) {
  return decodeList<Asset>(j, "assets", readAsset);
}

core::Result<std::vector<Release>> decodeReleases(const std::string& body) {
  auto j = decodeJSON(body);
  if (!j.ok()) return j.status();
  return decodeList<Release>(*j, "releases", [](const nlohmann::json& item, Release& r) {
    if (!item.is_object()) return notAn(item, "a release");
    if (core::Status s = readField(item, "tag_name", r.TagName); !s.ok()) return s;
    auto it = item.find("assets");
    if (it == item.end()) return core::OkStatus();
    auto assets = decodeAssets(*it);
    if (!assets.ok()) return assets.status();
    r.Assets = std::move(assets).value();
    return core::OkStatus();
  });
}

core::Result<ReleaseRef> decodeReleaseRef(const std::string& body) {
  auto j = decodeJSON(body);
  if (!j.ok()) return j.status();
  ReleaseRef r;
  if (j->is_null()) return r;
  if (!j->is_object()) return notAn(*j, "a release");
  for (core::Status s : {readField(*j, "id", r.ID), readField(*j, "tag_name", r.TagName)}) {
    if (!s.ok()) return s;
  }
  return r;
}

// The start of an error reply as it goes into error texts.
std::string_view excerpt(const std::string& body) {
  return core::TrimSpace(std::string_view(body).substr(0, kReplyExcerpt));
}

core::Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return core::OkStatus();
}

// The body copied into the open file fd: the bytes written, or the first
// failure of reading or writing.
core::Result<int64_t> copyBody(http::BodyStream& body, int fd, const std::string& path) {
  std::vector<char> buf(256 * 1024);
  int64_t written = 0;
  for (;;) {
    auto got = body.Read(buf.data(), buf.size());
    if (!got.ok()) return got.status();
    if (*got == 0) return written;
    if (core::Status s = writeAll(fd, buf.data(), *got, path); !s.ok()) return s;
    written += static_cast<int64_t>(*got);
  }
}

}  // namespace

std::unique_ptr<Client> Client::New(std::string_view apiBase, std::string token) {
  std::unique_ptr<Client> c(new Client());
  c->token_ = std::move(token);
  c->hc_ = std::make_unique<http::Client>(std::chrono::seconds(600));
  c->uploadHC_ = std::make_unique<http::Client>(std::chrono::seconds(3600));
  std::vector<http::Header> headers = {{"User-Agent", "ferncot"}};
  if (!c->token_.empty()) headers.push_back({"Authorization", "Bearer " + c->token_});
  c->api_ = http::Endpoint{withoutTrailingSlashes(apiBase.empty() ? kDefaultAPI : apiBase), headers,
                           c->hc_.get()};
  c->uploads_ = http::Endpoint{std::string(kDefaultUploads), headers, c->uploadHC_.get()};
  return c;
}

void Client::SetUploadsURL(std::string_view url) {
  if (url.empty()) return;
  uploads_.baseURL = withoutTrailingSlashes(url);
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

core::Result<http::Response> Client::get(const core::Context& ctx, std::string_view path) const {
  return send(ctx, "GET", path, nullptr);
}

core::Result<http::Response> Client::send(const core::Context& ctx, std::string_view method,
                                          std::string_view path,
                                          const std::string* jsonBody) const {
  return api_.Send(ctx, api_.Build(method, path, kJSONAccept, jsonBody));
}

core::Result<bool> Client::RepoExists(const core::Context& ctx, std::string_view owner,
                                      std::string_view repo) const {
  auto r = get(ctx, fmt::format("/repos/{}/{}", owner, repo));
  if (!r.ok()) return r.status();
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return core::Errorf("github api: " + r->statusText);
}

core::Result<std::optional<Repo>> Client::GetRepo(const core::Context& ctx, std::string_view owner,
                                                  std::string_view repo) const {
  auto r = get(ctx, fmt::format("/repos/{}/{}", owner, repo));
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
  auto r = send(ctx, "POST", fmt::format("/repos/{}/{}/forks", owner, repo), &body);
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
  auto r = send(ctx, "POST", fmt::format("/repos/{}/{}/merge-upstream", owner, repo), &body);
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

core::Result<std::optional<Account>> Client::GetAccount(const core::Context& ctx,
                                                        std::string_view login) const {
  auto r = get(ctx, "/users/" + http::PathEscape(login));
  if (!r.ok()) return r.status();
  if (r->status == 200) {
    auto a = decodeAccount(r->body);
    if (!a.ok()) return a.status();
    return std::optional<Account>(std::move(a).value());
  }
  if (r->status == 404) return std::optional<Account>();
  return core::Errorf(fmt::format("github get account {}: {}", login, r->statusText));
}

core::Result<std::vector<AccountRepo>> Client::ListAccountRepos(const core::Context& ctx,
                                                                const Account& account) const {
  constexpr int64_t kPerPage = 100;  // GitHub's largest page
  const bool org = account.Type == "Organization";
  const std::string login = http::PathEscape(account.Login);
  std::vector<AccountRepo> out;
  for (int64_t page = 1;; ++page) {
    std::string path =
        org ? fmt::format("/orgs/{}/repos?per_page={}&page={}&type=all", login, kPerPage, page)
            : fmt::format("/users/{}/repos?per_page={}&page={}", login, kPerPage, page);
    auto r = get(ctx, path);
    if (!r.ok()) return r.status();
    if (r->status != 200)
      return core::Errorf(fmt::format("github list repos {}: {}", account.Login, r->statusText));
    auto j = decodeJSON(r->body);
    if (!j.ok()) return j.status();
    auto repos = decodeList<AccountRepo>(*j, "repositories", readAccountRepo);
    if (!repos.ok()) return repos.status();
    const auto got = static_cast<int64_t>(repos->size());
    std::move(repos->begin(), repos->end(), std::back_inserter(out));
    if (got < kPerPage) return out;
  }
}

core::Result<std::vector<Release>> Client::ListReleases(const core::Context& ctx,
                                                        std::string_view owner,
                                                        std::string_view repo,
                                                        int64_t limit) const {
  if (limit <= 0) limit = 3;
  const int64_t perPage = std::min<int64_t>(limit, 30);
  std::vector<Release> out;
  for (int64_t page = 1; static_cast<int64_t>(out.size()) < limit; ++page) {
    auto r = get(
        ctx, fmt::format("/repos/{}/{}/releases?per_page={}&page={}", owner, repo, perPage, page));
    if (!r.ok()) return r.status();
    if (r->status != 200)
      return core::Errorf(fmt::format("github releases {}/{}: {}", owner, repo, r->statusText));
    auto releases = decodeReleases(r->body);
    if (!releases.ok()) return releases.status();
    const auto got = static_cast<int64_t>(releases->size());
    std::move(releases->begin(), releases->end(), std::back_inserter(out));
    if (got < perPage) break;
  }
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

core::Result<std::optional<ReleaseRef>> Client::GetReleaseByTag(const core::Context& ctx,
                                                                std::string_view owner,
                                                                std::string_view repo,
                                                                std::string_view tag) const {
  auto r =
      get(ctx, fmt::format("/repos/{}/{}/releases/tags/{}", owner, repo, http::PathEscape(tag)));
  if (!r.ok()) return r.status();
  if (r->status == 200) {
    auto ref = decodeReleaseRef(r->body);
    if (!ref.ok()) return ref.status();
    return std::optional<ReleaseRef>(std::move(ref).value());
  }
  if (r->status == 404) return std::optional<ReleaseRef>();
  return core::Errorf(fmt::format("github release {}/{}@{}: {}", owner, repo, tag, r->statusText));
}

core::Result<int64_t> Client::EnsureRelease(const core::Context& ctx, std::string_view owner,
                                            std::string_view repo, std::string_view tag,
                                            std::string_view name) const {
  auto found = GetReleaseByTag(ctx, owner, repo, tag);
  if (!found.ok()) return found.status();
  if (found->has_value()) return (*found)->ID;

  core::JsonWriter w;
  w.BeginObject()
      .Field("tag_name", tag)
      .Field("name", name)
      .Field("draft", false)
      .Field("prerelease", false)
      .EndObject();
  const std::string body = w.Take();
  auto r = send(ctx, "POST", fmt::format("/repos/{}/{}/releases", owner, repo), &body);
  if (!r.ok()) return r.status();
  if (r->status != 201) {
    return core::Errorf(fmt::format("github create release {}@{}: {} {}", repo, tag, r->statusText,
                                    excerpt(r->body)));
  }
  auto ref = decodeReleaseRef(r->body);
  if (!ref.ok()) return ref.status();
  return ref->ID;
}

core::Result<std::vector<Asset>> Client::ListReleaseAssets(const core::Context& ctx,
                                                           std::string_view owner,
                                                           std::string_view repo,
                                                           int64_t releaseID) const {
  // One page of 100: a release with more assets shows only its first 100.
  auto r =
      get(ctx, fmt::format("/repos/{}/{}/releases/{}/assets?per_page=100", owner, repo, releaseID));
  if (!r.ok()) return r.status();
  if (r->status != 200)
    return core::Errorf(fmt::format("github list assets {}: {}", releaseID, r->statusText));
  auto j = decodeJSON(r->body);
  if (!j.ok()) return j.status();
  return decodeAssets(*j);
}

core::Result<std::set<std::string>> Client::AssetNames(const core::Context& ctx,
                                                       std::string_view owner,
                                                       std::string_view repo,
                                                       int64_t releaseID) const {
  auto assets = ListReleaseAssets(ctx, owner, repo, releaseID);
  if (!assets.ok()) return assets.status();
  std::set<std::string> names;
  for (auto& a : *assets) names.insert(std::move(a.Name));
  return names;
}

core::Status Client::DeleteRelease(const core::Context& ctx, std::string_view owner,
                                   std::string_view repo, std::string_view tag) const {
  auto found = GetReleaseByTag(ctx, owner, repo, tag);
  if (!found.ok()) return found.status();
  if (!found->has_value()) return core::OkStatus();
  auto r = send(ctx, "DELETE", fmt::format("/repos/{}/{}/releases/{}", owner, repo, (*found)->ID),
                nullptr);
  if (!r.ok()) return r.status();
  if (r->status == 204 || r->status == 404) return core::OkStatus();
  return core::Errorf(fmt::format("github delete release {}@{}: {}", repo, tag, r->statusText));
}

core::Status Client::DeleteAsset(const core::Context& ctx, std::string_view owner,
                                 std::string_view repo, int64_t assetID) const {
  auto r = send(ctx, "DELETE", fmt::format("/repos/{}/{}/releases/assets/{}", owner, repo, assetID),
                nullptr);
  if (!r.ok()) return r.status();
  if (r->status == 204 || r->status == 404) return core::OkStatus();
  return core::Errorf(fmt::format("github delete asset {}: {}", assetID, r->statusText));
}

core::Result<http::OpenResponse> Client::openAsset(const core::Context& ctx, std::string_view owner,
                                                   std::string_view repo, int64_t assetID) const {
  // GitHub answers with a redirect to the file's storage, which the client
  // follows without the token; the status is the storage's.
  auto r = api_.Open(
      ctx, api_.Build("GET", fmt::format("/repos/{}/{}/releases/assets/{}", owner, repo, assetID),
                      kOctetStream));
  if (!r.ok()) return r.status();
  if (r->status != 200) {
    (void)r->body->Drain();
    r->body->Close();
    return core::Errorf(fmt::format("github asset {}: {}", assetID, r->statusText));
  }
  return r;
}

core::Result<AssetStream> Client::OpenAsset(const core::Context& ctx, std::string_view owner,
                                            std::string_view repo, int64_t assetID) const {
  auto r = openAsset(ctx, owner, repo, assetID);
  if (!r.ok()) return r.status();
  return AssetStream{std::move(r->body), r->contentLength};
}

core::Result<int64_t> Client::DownloadAsset(const core::Context& ctx, std::string_view owner,
                                            std::string_view repo, int64_t assetID,
                                            const std::string& path) const {
  auto r = openAsset(ctx, owner, repo, assetID);
  if (!r.ok()) return r.status();

  std::vector<std::string> made;
  // What this call made goes again on every failure: the temporary file,
  // then the directories, innermost first (rmdir leaves any that filled up).
  auto undo = [&](const std::string* part) {
    if (part) ::unlink(part->c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  };
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (core::Status s = core::MakeDirs(path.substr(0, slash), &made); !s.ok()) {
      undo(nullptr);
      return s;
    }
  }
  const std::string part = path + ".part";
  int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    core::Status s = core::PathError("open", part, errno);
    undo(nullptr);
    return s;
  }
  auto copied = copyBody(*r->body, fd, part);
  r->body->Close();
  if (!copied.ok()) {
    ::close(fd);
    undo(&part);
    return copied.status();
  }
  if (::close(fd) != 0) {
    core::Status s = core::PathError("close", part, errno);
    undo(&part);
    return s;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    core::Status s =
        core::Errorf(fmt::format("rename {} {}: {}", part, path, std::strerror(errno)));
    undo(&part);
    return s;
  }
  return *copied;
}

core::Result<int64_t> Client::UploadAssetStream(const core::Context& ctx, std::string_view owner,
                                                std::string_view repo, int64_t releaseID,
                                                int64_t size, std::string_view name,
                                                http::Reader& body) const {
  http::Request req = uploads_.Build("POST",
                                     fmt::format("/repos/{}/{}/releases/{}/assets?name={}", owner,
                                                 repo, releaseID, http::QueryEscape(name)),
                                     kJSONAccept);
  req.headers.push_back({"Content-Type", std::string(kOctetStream)});
  req.uploadSize = size;
  req.upload = [&body](char* buf, size_t n) { return body.Read(buf, n); };
  auto r = uploads_.Send(ctx, req);
  if (!r.ok()) return r.status();
  if (r->status != 201) {
    return core::Errorf(
        fmt::format("github upload {}: {} {}", name, r->statusText, excerpt(r->body)));
  }
  // The asset is up: a reply that does not say its id is no failure.
  int64_t id = 0;
  if (auto j = decodeJSON(r->body); j.ok() && j->is_object()) {
    if (!readField(*j, "id", id).ok()) id = 0;
  }
  return id;
}

}  // namespace github
