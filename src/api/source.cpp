#include "api/source.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <optional>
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

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

void appendEscaped(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The RFC 3986 form of an http(s) URL read leniently (see parseSource): the
// characters the RFC does not allow are escaped here so that Boost.URL,
// which decodes them again, parses what the lenient reading takes; the user
// info and the query, dropped from the canonical URL anyway, are left out.
// Empty when the text cannot be a URL (control characters included).
std::optional<std::string> rfcForm(std::string_view in, size_t schemeLen) {
  for (unsigned char c : in) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string out(in.substr(0, schemeLen + 3));  // "https://"
  std::string_view rest = in.substr(schemeLen + 3);

  std::string_view fragment;
  bool hasFragment = false;
  if (size_t i = rest.find('#'); i != std::string_view::npos) {
    fragment = rest.substr(i + 1);
    rest = rest.substr(0, i);
    hasFragment = true;
  }
  if (size_t i = rest.find('?'); i != std::string_view::npos) rest = rest.substr(0, i);

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (unsigned char c : authority.substr(0, at)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@')
        return std::nullopt;
    }
    authority = authority.substr(at + 1);
  }
  // The port is digits or nothing (Boost.URL 1.81 would drop what follows
  // its digits instead of refusing it).
  size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  if (hostEnd == std::string_view::npos) return std::nullopt;
  if (size_t colon = authority.find(':', hostEnd); colon != std::string_view::npos) {
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  for (unsigned char c : authority) {
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }

  auto appendLoose = [&out](std::string_view part, bool inFragment) {
    for (unsigned char c : part) {
      bool keep = isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' ||
                  c == '%' || (inFragment && c == '?');
      if (keep) {
        out += static_cast<char>(c);
      } else {
        appendEscaped(out, c);
      }
    }
  };
  appendLoose(path, false);
  if (hasFragment) {
    out += '#';
    appendLoose(fragment, true);
  }
  return out;
}

struct HostPath {
  std::string host;  // with ":port" when one is given
  std::string path;  // decoded
};

// The host and path of an http(s) URL; nullopt when it is none.
std::optional<HostPath> readHTTP(std::string_view in, std::string_view scheme) {
  auto text = rfcForm(in, scheme.size());
  if (!text) return std::nullopt;
  try {
    auto r = boost::urls::parse_uri(*text);
    if (!r) return std::nullopt;
    const boost::urls::url_view& u = *r;
    HostPath hp{u.host(), u.path()};
    if (hp.host.empty()) return std::nullopt;
    if (u.has_port()) {
      hp.host += ':';
      hp.host += u.port();
    }
    return hp;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A segment of the canonical URL: "%", "?" and "#" are escaped, so that
// the URL names this segment and not a shorter one with a query, a
// fragment or other escapes. Everything else stays as it is.
std::string urlSegment(std::string_view seg) {
  std::string out;
  out.reserve(seg.size());
  for (char c : seg) {
    if (c == '%' || c == '?' || c == '#') {
      appendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// Fills in the canonical URL of a git@ or http(s) source. It is what the
// mirror fetches, so it must read back as the same host, owner and
// repository; otherwise (a host holding "/", "?", "#" or "@", a decoded
// control character) the source is invalid rather than a mirror of
// something else.
core::Result<Source> withURL(Source s, std::string_view scheme) {
  s.sourceURL = std::string(scheme) + "://" + s.host + "/" + urlSegment(s.owner) + "/" +
                urlSegment(s.repo) + ".git";
  auto back = readHTTP(s.sourceURL, scheme);
  if (!back || back->host != s.host) return errInvalidSource();
  auto rp = splitRepo(back->path);
  if (!rp.ok() || rp->owner != s.owner || rp->repo != s.repo) return errInvalidSource();
  return s;
}

core::Result<Source> parseHTTP(std::string_view in, std::string_view scheme) {
  auto hp = readHTTP(in, scheme);
  if (!hp) return errInvalidSource();
  auto s = withRepo(std::move(hp->host), hp->path);
  if (!s.ok()) return s;
  return withURL(std::move(*s), scheme);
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
  // Control characters are refused in every form, as in http(s) URLs: the
  // source goes to git as an argument, which a NUL would cut short, and a
  // git@ source's canonical URL would not parse again.
  if (std::any_of(in.begin(), in.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    return errInvalidSource();
  }

  if (startsWith(in, "git@")) {
    std::string_view rest = in.substr(4);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return errInvalidSource();
    auto s = withRepo(std::string(rest.substr(0, colon)), rest.substr(colon + 1));
    if (!s.ok()) return s;
    return withURL(std::move(*s), "https");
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
