#include "api/source.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "core/text.h"

namespace api {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

std::string_view trimSeps(std::string_view s) {
  while (!s.empty() && isSep(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSep(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

core::Result<Source> withRepo(std::string host, std::string_view path) {
  auto rp = splitRepo(path);
  if (!rp.ok()) return rp.status();
  Source s;
  s.host = std::move(host);
  s.owner = std::move(rp->owner);
  s.repo = std::move(rp->repo);
  return s;
}

core::Result<Source> parseHTTP(std::string_view in, std::string_view scheme) {
  std::string host, path;
  try {
    auto r = boost::urls::parse_uri(in);
    if (!r) return errInvalidSource();
    const boost::urls::url_view& u = *r;
    host = u.host();
    if (host.empty()) return errInvalidSource();
    if (u.has_port()) {
      host += ':';
      host += u.port();
    }
    path = u.path();
  } catch (const std::exception&) {
    return errInvalidSource();
  }
  auto s = withRepo(std::move(host), path);
  if (!s.ok()) return s;
  s->sourceURL = std::string(scheme) + "://" + s->host + "/" + s->owner + "/" + s->repo + ".git";
  return s;
}

}  // namespace

core::Status errInvalidSource() { return core::Errorf("invalid source url"); }

core::Result<RepoPath> splitRepo(std::string_view path) {
  std::string_view s = core::TrimSpace(path);
  // Slashes after a ".git" ending go first, so "o/r.git/" names r, not r.git.
  while (!s.empty() && isSep(s.back())) s.remove_suffix(1);
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".git") s.remove_suffix(4);
  s = trimSeps(s);

  std::vector<std::string_view> segs;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || isSep(s[i])) {
      if (i > start) segs.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (segs.size() < 2) return errInvalidSource();
  return RepoPath{std::string(segs[segs.size() - 2]), std::string(segs.back())};
}

core::Result<Source> parseSource(std::string_view input) {
  std::string_view in = core::TrimSpace(input);

  if (startsWith(in, "git@")) {
    std::string_view rest = in.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return errInvalidSource();
    auto s = withRepo(std::string(rest.substr(0, colon)), rest.substr(colon + 1));
    if (!s.ok()) return s;
    s->sourceURL = "https://" + s->host + "/" + s->owner + "/" + s->repo + ".git";
    return s;
  }
  if (startsWith(in, "https://")) return parseHTTP(in, "https");
  if (startsWith(in, "http://")) return parseHTTP(in, "http");

  std::string_view localPath;
  if (startsWith(in, "file://")) {
    localPath = in.substr(7);
  } else if (startsWith(in, "/") || (in.size() >= 2 && in[1] == ':')) {
    localPath = in;
  } else {
    return errInvalidSource();
  }
  auto s = withRepo("", localPath);
  if (!s.ok()) return s;
  s->sourceURL = std::string(in);
  return s;
}

std::string uniqueName(std::string_view base, std::string_view owner,
                       const std::vector<std::string>& taken) {
  std::unordered_set<std::string_view> names(taken.begin(), taken.end());
  std::string candidate(base);
  if (!names.contains(candidate)) return candidate;
  std::string stem = std::string(base) + "-" + std::string(owner);
  candidate = stem;
  for (int64_t n = 2; names.contains(candidate); ++n) candidate = stem + "-" + std::to_string(n);
  return candidate;
}

std::string uniqueLocalPath(std::string_view path, const std::vector<std::string>& taken) {
  std::unordered_set<std::string_view> paths(taken.begin(), taken.end());
  std::string candidate(path);
  if (!paths.contains(candidate)) return candidate;
  std::string_view stem = path;
  std::string_view suffix;
  if (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".git") {
    suffix = stem.substr(stem.size() - 4);
    stem.remove_suffix(4);
  }
  for (int64_t n = 2; paths.contains(candidate); ++n) {
    candidate = std::string(stem) + "-" + std::to_string(n) + std::string(suffix);
  }
  return candidate;
}

}  // namespace api
