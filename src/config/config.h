// Settings of the service, read once from FERNCOT_* environment variables.
// There is no configuration file and there are no command-line options; an
// empty variable counts as unset. Config is a plain value, read-only after
// Load.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace config {

struct Config {
  std::string Addr;     // FERNCOT_ADDR, ":8096"
  std::string DBPath;   // FERNCOT_DB, "data/ferncot.db"
  std::string DataDir;  // FERNCOT_DATA_DIR, "data"
  // FERNCOT_NODE_NAME: this node among those sharing a PostgreSQL database;
  // by default the host name, ":" and the port of Addr, so that nodes on
  // one machine differ.
  std::string NodeName;
  std::string AuthToken;                     // FERNCOT_AUTH_TOKEN
  std::chrono::nanoseconds DefaultInterval;  // FERNCOT_DEFAULT_INTERVAL, 30m, floor 5m
  int64_t Workers = 3;                       // FERNCOT_WORKERS, floor 1
  std::string GiteaURL;                      // FERNCOT_GITEA_URL
  std::string GiteaUser;                     // FERNCOT_GITEA_USER
  std::string GiteaToken;                    // FERNCOT_GITEA_TOKEN
  std::string GiteaOrg;                      // FERNCOT_GITEA_ORG, "mirrors"
  std::string GitHubToken;                   // FERNCOT_GITHUB_TOKEN
  std::string GitHubAPI;                     // FERNCOT_GITHUB_API, public API
  std::string GitHubPushOwner;               // FERNCOT_GITHUB_PUSH_OWNER
  bool GitHubPushReleases = true;            // FERNCOT_GITHUB_PUSH_RELEASES
  std::string GitHubUploadsAPI;              // FERNCOT_GITHUB_UPLOADS_API, public uploads
  bool ReleasesKeepLocal = false;            // FERNCOT_RELEASES_KEEP_LOCAL
  int64_t ReleaseLimit = 3;                  // FERNCOT_RELEASE_LIMIT (0 or less: 3, at start-up)
  std::string HTTPProxy;                     // FERNCOT_HTTP_PROXY
  // FERNCOT_HISTORY_KEEP: how long the refs kept from being overwritten by
  // a source live; zero (the default, also for negative values) keeps them
  // for ever, since losing nothing is their point.
  std::chrono::nanoseconds HistoryKeep{0};
  std::string WebhookSecret;  // FERNCOT_WEBHOOK_SECRET (empty: no webhooks)
  std::string MetricsAddr;    // FERNCOT_METRICS_ADDR: /metrics without the token

  // Read and carried, consulted by nothing yet.
  bool GitHubPushPrivate = false;   // FERNCOT_GITHUB_PUSH_PRIVATE
  int64_t GitHubUploadPerRun = 40;  // FERNCOT_GITHUB_UPLOAD_PER_RUN
};

// Looks a variable up; absent and empty mean the same.
using Env = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Env ProcessEnv();

// Reads the settings from env. The only failures are a
// FERNCOT_DEFAULT_INTERVAL or FERNCOT_HISTORY_KEEP that does not parse; the
// error text is the whole fatal log line.
core::Result<Config> LoadFrom(const Env& env);

// LoadFrom(ProcessEnv()); ends the process with status 1 on failure.
Config Load();

int64_t envInt(const Env& env, std::string_view name, int64_t def);
bool envBool(const Env& env, std::string_view name, bool def);
// A duration variable: out is left as it is when the variable is not set;
// a value that does not parse is the error "ferncot: invalid NAME %q: %v".
core::Status envDuration(const Env& env, std::string_view name, std::chrono::nanoseconds& out);

// Duration text: [-+]?(number[.fraction]unit)+ with units ns, us, µs, ms,
// s, m, h, or a bare "0". Errors read like `time: missing unit in duration "15"`.
core::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace config
