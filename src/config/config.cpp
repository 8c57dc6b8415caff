/*
 * Builds the Config from a lookup function, so that the same reading works over the process
 * environment or any other source of names and values. Text, integers and booleans fall back to
 * their defaults without a word, while a malformed duration makes LoadFrom fail. Limits are
 * applied after reading, so a value out of range is raised to its floor instead of being refused.
 * Load ties this to the real environment and turns a failure into the end of the process.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "github/public_urls.h"

namespace config {
namespace {

using namespace std::chrono_literals;

std::string envText(const Env& env, std::string_view name, std::string_view def = "") {
  auto v = env(name);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

// The host name and the listen address's port ("8096" for ":8096").
std::string defaultNodeName(std::string_view addr) {
  // Zeroed and offered one byte short, so that the name stays terminated even if gethostname cuts
  // it off without a terminator.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "localhost");
  }
  // The last colon, so that "[::1]:8096" yields "8096"; an address without a colon is appended
  // whole.
  const size_t colon = addr.rfind(':');
  return std::string(host) + ":" +
         std::string(colon == std::string_view::npos ? addr : addr.substr(colon + 1));
}

std::string durationQuote(std::string_view s) {
  return core::Quote(s, core::QuoteStyle::kControlBytes);
}

}  // namespace

core::Status envDuration(const Env& env, std::string_view name, std::chrono::nanoseconds& out) {
  auto v = env(name);
  if (!v || v->empty()) return core::OkStatus();
  auto d = ParseDuration(*v);
  if (!d.ok()) {
    // The parser's message is appended to the variable's name and value: "15" gives `ferncot:
    // invalid FERNCOT_HISTORY_KEEP "15": time: missing unit in duration "15"`.
    return core::Status::Error("ferncot: invalid " + std::string(name) + " " + core::Quote(*v) +
                               ": " + d.status().message());
  }
  out = *d;
  return core::OkStatus();
}

Env ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

int64_t envInt(const Env& env, std::string_view name, int64_t def) {
  auto v = env(name);
  int64_t out;
  // The order matters: out has no value until ParseInt64 has succeeded. Text that is no integer
  // gives def, with no error.
  if (!v || v->empty() || !core::ParseInt64(*v, out)) return def;
  return out;
}

bool envBool(const Env& env, std::string_view name, bool def) {
  auto v = env(name);
  if (!v) return def;
  // Only these exact spellings count. Others, such as "no", "off" or "", give def, so a setting
  // that defaults to true stays on with "no".
  const std::string& s = *v;
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return def;
}

// Adds up the number and unit pairs as an unsigned count of nanoseconds and applies the sign at
// the end: "1h30m" is 3600 s + 1800 s, or 5400000000000 ns.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] {
    return core::Status::Error("time: invalid duration " + durationQuote(orig));
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass as well; any other number needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  // 2^63, the magnitude of the smallest int64 and one more than the largest.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so that v * 10 plus a digit still fits in 64 bits and the
      // exact test below can be trusted to see no wrapped value.
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Digits beyond what f can hold are consumed but dropped; scale stops growing with f, so
        // the ratio stays right.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return core::Status::Error("time: missing unit in duration " + durationQuote(orig));
    // The unit runs up to the next digit or point, so a space or sign becomes part of it and makes
    // it unknown, as in "1 h".
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns")
      unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs")
      unit = 1000;
    else if (unitText == "ms")
      unit = 1000000;
    else if (unitText == "s")
      unit = 1000000000;
    else if (unitText == "m")
      unit = 60ull * 1000000000;
    else if (unitText == "h")
      unit = 3600ull * 1000000000;
    else {
      return core::Status::Error("time: unknown unit " + durationQuote(unitText) + " in duration " +
                                 durationQuote(orig));
    }
    // Dividing the limit avoids an overflow in the multiplication.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 5 * 360000000000 = 1800000000000 ns. The cast
      // drops parts of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Negated while unsigned: for 2^63 the result is the smallest int64, which negating a signed
  // value could not reach without overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

core::Result<Config> LoadFrom(const Env& env) {
  Config c;
  c.Addr = envText(env, "FERNCOT_ADDR", ":8096");
  c.DBPath = envText(env, "FERNCOT_DB", "data/ferncot.db");
  c.DataDir = envText(env, "FERNCOT_DATA_DIR", "data");
  c.NodeName = envText(env, "FERNCOT_NODE_NAME");
  // Needs Addr, so it comes after that is read.
  if (c.NodeName.empty()) c.NodeName = defaultNodeName(c.Addr);
  c.AuthToken = envText(env, "FERNCOT_AUTH_TOKEN");
  c.Workers = envInt(env, "FERNCOT_WORKERS", 3);
  c.GiteaURL = envText(env, "FERNCOT_GITEA_URL");
  c.GiteaUser = envText(env, "FERNCOT_GITEA_USER");
  c.GiteaToken = envText(env, "FERNCOT_GITEA_TOKEN");
  c.GiteaOrg = envText(env, "FERNCOT_GITEA_ORG", "mirrors");
  c.GitHubToken = envText(env, "FERNCOT_GITHUB_TOKEN");
  c.GitHubAPI = envText(env, "FERNCOT_GITHUB_API", github::kDefaultAPI);
  c.HTTPProxy = envText(env, "FERNCOT_HTTP_PROXY");
  c.GitHubPushOwner = envText(env, "FERNCOT_GITHUB_PUSH_OWNER");
  c.GitHubUploadsAPI = envText(env, "FERNCOT_GITHUB_UPLOADS_API", github::kDefaultUploads);
  c.GitHubUploadPerRun = envInt(env, "FERNCOT_GITHUB_UPLOAD_PER_RUN", 40);
  c.ReleasesKeepLocal = envBool(env, "FERNCOT_RELEASES_KEEP_LOCAL", false);
  c.ReleaseLimit = envInt(env, "FERNCOT_RELEASE_LIMIT", 3);
  c.GitHubPushPrivate = envBool(env, "FERNCOT_GITHUB_PUSH_PRIVATE", false);
  c.GitHubPushReleases = envBool(env, "FERNCOT_GITHUB_PUSH_RELEASES", true);
  c.WebhookSecret = envText(env, "FERNCOT_WEBHOOK_SECRET");
  c.MetricsAddr = envText(env, "FERNCOT_METRICS_ADDR");

  // Set before the call, because envDuration leaves it alone when the variable is unset and Config
  // gives it no initial value.
  c.DefaultInterval = 30min;
  if (auto st = envDuration(env, "FERNCOT_DEFAULT_INTERVAL", c.DefaultInterval); !st.ok())
    return st;
  if (c.DefaultInterval < 5min) c.DefaultInterval = 5min;
  if (auto st = envDuration(env, "FERNCOT_HISTORY_KEEP", c.HistoryKeep); !st.ok()) return st;
  if (c.HistoryKeep < 0ns) c.HistoryKeep = 0ns;
  // "0" and negative numbers end up as 1, while text that is no integer has already become 3.
  if (c.Workers <= 0) c.Workers = 1;
  return c;
}

Config Load() {
  auto c = LoadFrom(ProcessEnv());
  if (!c.ok()) core::Fatal(c.status().message());
  return std::move(c).value();
}

}  // namespace config
