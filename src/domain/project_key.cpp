#include "domain/project_key.h"

#include <locale.h>
#include <wctype.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <exception>
#include <optional>

#include "core/text.h"

namespace domain {
namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C.UTF-8 locale carries the Unicode case tables; made once, never
// changed, null when the C library lacks it (then only ASCII is mapped).
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Lower-cases with Unicode's simple mapping; each byte that is not valid
// UTF-8 becomes U+FFFD.
std::string toLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return core::ToLowerASCII(s);
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    int n = core::DecodeUTF8(s, i, cp);
    if (n == 0) {
      appendUTF8(out, 0xFFFD);
      i++;
      continue;
    }
    if (cp < 0x80) {
      cp = (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    } else if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    appendUTF8(out, cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view cutGit(std::string_view s) {
  if (s.size() >= 4 && s.substr(s.size() - 4) == ".git") s.remove_suffix(4);
  return s;
}

// host:path as "https://host/path"; nullopt when there is no colon or it
// comes first.
std::optional<std::string> scpForm(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return "https://" + toLower(s.substr(0, colon)) + "/" +
         std::string(cutGit(trimSlashes(s.substr(colon + 1))));
}

struct Parsed {
  std::string scheme;  // lower-cased
  std::string host;    // without port and brackets, as written
  std::string path;    // decoded
};

// The URL with a host name, or nullopt when the text is unparsable or names
// no host (see the header for what Boost counts as unparsable).
std::optional<Parsed> parseURL(std::string_view s) {
  try {
    auto r =
        s.substr(0, 2) == "//" ? boost::urls::parse_uri_reference(s) : boost::urls::parse_uri(s);
    if (!r) return std::nullopt;
    const boost::urls::url_view& u = *r;
    if (!u.has_authority()) return std::nullopt;
    std::string path = u.path();
    if (!path.empty() && path.front() != '/') return std::nullopt;  // a port that is no number
    std::string host = u.host_address();
    if (host.empty()) return std::nullopt;
    // An escaped ":" (or another delimiter of the authority) in a host name
    // decodes to a host no address can have, and its key would read as
    // another host the next time ("http://h%3A1/x" as "https://h:1/x").
    if (u.host_type() == boost::urls::host_type::name &&
        host.find_first_of(":/?#@[]") != std::string::npos) {
      return std::nullopt;
    }
    return Parsed{core::ToLowerASCII(u.scheme()), std::move(host), std::move(path)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string NormalizeProjectKey(std::string_view raw) {
  std::string_view s = core::TrimSpace(raw);
  if (s.empty()) return {};

  if (s.size() >= 4 && core::EqualFoldASCII(s.substr(0, 4), "git@")) {
    auto key = scpForm(s.substr(4));
    return key ? *key : std::string(s);
  }

  auto u = parseURL(s);
  if (!u) {
    if (s.find("://") != std::string_view::npos) return std::string(s);
    auto key = scpForm(s);
    return key ? *key : std::string(s);
  }
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "ssh" && u->scheme != "git") {
    return std::string(s);
  }
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return "https://" + toLower(u->host) + std::string(cutGit(path));
}

}  // namespace domain
