/*
 * Turns a Response into the bytes of an HTTP/1.1 reply. SerializeHead refills out with the status
 * line, the handler's header fields that pass its filter, the framing fields and the closing blank
 * line. Its result says whether the body follows, and SerializeReply appends the body only then. A
 * caller that wants to write a large body from where it lies calls SerializeHead directly.
 */
#include "server/wire.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/status_text.h"
#include "core/text.h"

namespace server {

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  // The view returned points into this thread's buffer, which a later call may overwrite, so the
  // caller must copy it at once.
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The text takes 29 characters and the terminator, so it fits in 32 bytes.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last = now;
  }
  return buf;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

bool SerializeHead(const Response& resp, const Framing& framing, std::string& out) {
  out.clear();
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  std::string_view text = core::StatusText(resp.status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(resp.status);
  } else {
    out += text;
  }
  out += "\r\n";
  bool haveDate = false;
  for (const auto& [name, value] : resp.headers) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (name.empty() || !std::all_of(name.begin(), name.end(), core::IsHTTPTokenChar)) continue;
    if (core::EqualFoldASCII(name, "Content-Length") || core::EqualFoldASCII(name, "Connection") ||
        core::EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    if (core::EqualFoldASCII(name, "Date")) haveDate = true;
    out += name;
    out += ": ";
    // Blanks first, then the trim: "a\r\n" goes out as "a", "a\r\nb" as "a", two blanks and "b".
    std::string v = value;
    std::replace(v.begin(), v.end(), '\r', ' ');
    std::replace(v.begin(), v.end(), '\n', ' ');
    out += core::TrimSpace(v);
    out += "\r\n";
  }
  if (!haveDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  const bool withBody = bodyAllowed(resp.status);
  if (withBody) {
    // Written for HEAD too, with the size of the body that is held back.
    out += "Content-Length: ";
    out += std::to_string(resp.Body().size());
    out += "\r\n";
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.keepAliveHeader) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return withBody && !framing.head;
}

void SerializeReply(const Response& resp, const Framing& framing, std::string& out) {
  if (!SerializeHead(resp, framing, out)) return;
  out.reserve(out.size() + resp.Body().size());
  out += resp.Body();
}

}  // namespace server
