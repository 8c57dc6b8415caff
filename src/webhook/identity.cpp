/*
 * Turns the repository fields of a push payload into distinct host and owner/repo pairs.
 * IdentityOf splits a URL into authority and path, which hostOf and ownerRepo normalise and make
 * joins, giving nothing when either half is empty. PushIdentities picks the JSON objects by
 * sender, and addFrom sends their fields through IdentityOf into one vector, where add drops
 * repeats. A missing or unusable field is passed over, so an object body with no usable field
 * gives an empty list, not an error.
 */
#include "webhook/identity.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace webhook {

namespace {

using nlohmann::json;

// owner/repo from the last two segments of a path, lower case; empty when
// there are fewer than two.
std::string ownerRepo(std::string_view path) {
  // The query goes first, so that in "/acme/tool/?tab=x" the slash before it becomes the trailing
  // one that the loop strips.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Lowering comes before the suffix test, so "Tool.GIT" loses its ending too. p and the views cut
  // from it point into lower, hence the copies in the return.
  std::string lower = core::ToLowerASCII(path);
  std::string_view p = lower;
  // Removing the suffix can bare another slash: "/acme/.git" becomes "/acme/", then "/acme", whose
  // owner is empty, so the result is empty.
  if (p.ends_with(".git")) p.remove_suffix(4);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t last = p.rfind('/');
  if (last == std::string_view::npos || last + 1 == p.size()) return {};
  std::string_view repo = p.substr(last + 1);
  std::string_view rest = p.substr(0, last);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // For "a/b/c/tool" rest is "a/b/c" and owner is "c". For "acme/tool" rest has no slash and is
  // taken whole.
  std::string_view owner = rest.substr(rest.rfind('/') + 1);  // npos + 1 == 0
  if (owner.empty()) return {};
  return std::string(owner) + "/" + std::string(repo);
}

// The host of an authority ("user:pw@Host:22"), lower case, without user
// and port; IPv6 literals keep their brackets.
std::string hostOf(std::string_view authority) {
  // The last @ ends the user part, so a password holding an @ does not leak into the host:
  // "u:p@x@Host" gives "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // The brackets are handled before the port, since an IPv6 address has colons of its own:
  // "[::1]:22" gives "[::1]".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    authority = authority.substr(0, close + 1);
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return core::ToLowerASCII(authority);
}

std::optional<RepoIdentity> make(std::string host, std::string_view path) {
  RepoIdentity id{std::move(host), ownerRepo(path)};
  if (id.host.empty() || id.path.empty()) return std::nullopt;
  return id;
}

// The view points into obj's own string, so it is good only while the parsed document lives
// unchanged. A missing key and a value that is no string both read as empty.
std::string_view stringAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The fallback is static so that the returned reference stays valid. Being null and not an object,
// it makes each later stringAt on it return empty.
const json& objectAt(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

void add(std::vector<RepoIdentity>& out, std::optional<RepoIdentity> id) {
  if (!id) return;
  for (const auto& have : out) {
    if (have == *id) return;
  }
  out.push_back(std::move(*id));
}

// URL fields of one object, then its name field on the host of its web URL.
void addFrom(std::vector<RepoIdentity>& out, const json& obj, const char* webKey,
             std::initializer_list<const char*> urlKeys, const char* nameKey) {
  // Kept apart from out because its host is needed again below: the name field has no host, and
  // without a usable web URL it is skipped.
  std::optional<RepoIdentity> web = IdentityOf(stringAt(obj, webKey));
  add(out, web);
  for (const char* k : urlKeys) add(out, IdentityOf(stringAt(obj, k)));
  if (nameKey == nullptr) return;
  std::string_view name = stringAt(obj, nameKey);
  if (web && !name.empty()) add(out, make(web->host, name));
}

}  // namespace

std::optional<RepoIdentity> IdentityOf(std::string_view url) {
  url = core::TrimSpace(url);
  if (url.empty()) return std::nullopt;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme = core::ToLowerASCII(url.substr(0, sep));
    if (scheme != "http" && scheme != "https" && scheme != "ssh" && scheme != "git" &&
        scheme != "git+ssh") {
      return std::nullopt;  // file:// and the like
    }
    std::string_view rest = url.substr(sep + 3);
    // With no separator slash is npos, substr takes all of rest as authority, and the empty path
    // makes the result none.
    size_t slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    return make(hostOf(authority), path);
  }
  // The scp form: a colon before any slash. "C:\repo" and "C:/repo" are
  // Windows paths, not a host called C.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(0, colon).find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view authority = url.substr(0, colon);
  if (authority.size() == 1) return std::nullopt;
  // All that follows the first colon is path here, so "git@host:acme/tool.git" gives host "host"
  // and path "acme/tool".
  return make(hostOf(authority), url.substr(colon + 1));
}

core::Result<std::vector<RepoIdentity>> PushIdentities(Sender sender, std::string_view body) {
  // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
  // fails the same check as an array or a number.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return core::Errorf("webhook payload is not a JSON object");
  std::vector<RepoIdentity> out;
  if (sender == Sender::kGitLab) {
    addFrom(out, objectAt(j, "project"), "web_url", {"git_http_url", "git_ssh_url"},
            "path_with_namespace");
    // Same out vector as for project, so URLs found in both objects are kept once. The null name
    // key skips the name step.
    addFrom(out, objectAt(j, "repository"), "homepage", {"url", "git_http_url", "git_ssh_url"},
            nullptr);
  } else {
    addFrom(out, objectAt(j, "repository"), "html_url", {"clone_url", "ssh_url", "git_url"},
            "full_name");
  }
  return out;
}

}  // namespace webhook
