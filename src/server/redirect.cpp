/*
 * Brings URL paths to canonical form and fills in answers that send a client elsewhere. Redirect
 * completes a target without scheme or authority from the request's path, passes it through
 * CleanURLPath and writes the result to Location. The same URL goes into the short HTML body, but
 * each place has its own escaping: percent-escapes for the header, HTML entities for the link.
 */
#include "server/redirect.h"

#include "core/path.h"
#include "core/status_text.h"

namespace server {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the comparison below.
    // The byte 0xC3 becomes "%c3"; a "%" already present passes unchanged, so escapes are not
    // doubled.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// True when url has a scheme or an authority as url.Parse reads it, or does
// not parse (a ":" first); such targets are used as they are.
bool hasSchemeOrHost(std::string_view url) {
  if (url.substr(0, 2) == "//") return true;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The first character that cannot belong to a scheme decides: "mailto:x" gives true, "a/b:c"
    // stops at the "/" and gives false.
    return c == ':';
  }
  return false;
}

}  // namespace

std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = core::CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

void Redirect(const Request& req, Response& resp, std::string_view target, int status) {
  std::string url(target);
  if (!hasSchemeOrHost(url)) {
    if (url.empty() || url[0] != '/') {
      std::string_view old = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
      // Keeps the request path up to its last "/", so "c" requested from "/a/b" becomes "/a/c".
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside so that cleaning does not touch any ".." or "//" inside it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    url = CleanURLPath(url) + query;
  }
  // Must be read before Content-Type is set below, or the HTML body would never be written.
  const bool hadType = !resp.Get("Content-Type").empty();
  resp.Set("Location", hexEscapeNonASCII(url));
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    resp.Set("Content-Type", "text/html; charset=utf-8");
  }
  resp.status = status;
  if (!hadType && req.method == "GET") {
    resp.body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(core::StatusText(status)) +
                "</a>.\n\n";
  }
}

}  // namespace server
