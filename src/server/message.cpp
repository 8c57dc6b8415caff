/*
 * Splits a request target into raw path, decoded path and raw query, and answers lookups on
 * request and response values. SetTarget does the splitting, and NewRequest goes through it for
 * requests built in-process. Query works from rawQuery afresh on each call, so nothing decoded is
 * cached. Header lookups on requests and responses share one linear, case-insensitive search, and
 * Set leans on Del to keep a name unique.
 */
#include "server/message.h"

#include "core/text.h"

namespace server {

namespace {

// The length of a URL scheme followed by ":" at the start of s, or 0.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i : 0;
  }
  return 0;
}

// The result is a view into headers, so it lasts only until they change. A missing header and one
// with an empty value look the same.
std::string_view firstHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace

std::string_view Request::Header(std::string_view name) const { return firstHeader(headers, name); }

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The test runs on the undecoded pair, value included, so "a=1;b=2" is dropped whole while an
    // escaped "%3B" passes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!core::PercentDecode(k, key, true) || key != name) continue;
    // A bad value does not end the search: "a=%zz&a=1" yields "1".
    if (!core::PercentDecode(v, value, true)) continue;
    return value;
  }
  return {};
}

std::shared_ptr<Reply> Response::Defer() { return deferrer ? deferrer() : nullptr; }

void Response::Set(std::string_view name, std::string value) {
  // Deleting first moves a replaced header to the end of the list. name must not be a view into
  // these headers, since it is read again after the deletion.
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return core::EqualFoldASCII(h.first, name); });
}

std::string_view Response::Get(std::string_view name) const { return firstHeader(headers, name); }

core::Status SetTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  req.rawPath.clear();
  req.path.clear();
  req.rawQuery.clear();
  if (target == "*") return core::OkStatus();
  if (target.empty()) return core::Errorf("invalid URI for request");
  std::string_view pathAndQuery = target;
  if (target.front() != '/') {
    // Needs req.method, without which "host:443" would fall through to the scheme check and be
    // refused.
    if (req.method == "CONNECT") return core::OkStatus();  // authority form: no path at all
    size_t n = schemeLength(target);
    std::string_view rest = target.substr(n + 1);
    if (n == 0 || rest.substr(0, 2) != "//") return core::Errorf("invalid URI for request");
    size_t end = rest.find_first_of("/?", 2);  // the end of the authority
    pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = pathAndQuery.find('?');
  req.rawPath = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(pathAndQuery.substr(q + 1));
  if (!core::PercentDecode(req.rawPath, req.path)) {
    // PercentDecode may have failed midway, so both path fields are emptied together; target and
    // rawQuery keep their values.
    req.rawPath.clear();
    req.path.clear();
    return core::Errorf("invalid URL escape");
  }
  return core::OkStatus();
}

Request NewRequest(std::string_view method, std::string_view target, std::string body,
                   Headers headers) {
  Request req;
  req.method = std::string(method);
  core::Status st = SetTarget(req, target);
  (void)st;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

void PlainError(Response& resp, int status, std::string_view text) {
  // A length set for an earlier body would not fit the new text.
  resp.Del("Content-Length");
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body = std::string(text);
  resp.body += '\n';
}

}  // namespace server
