#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <map>

namespace config {
namespace {

using namespace std::chrono_literals;

Env envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Config, Defaults) {
  auto c = LoadFrom(envOf({}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Addr, ":8096");
  EXPECT_EQ(c->DBPath, "data/ferncot.db");
  EXPECT_EQ(c->DataDir, "data");
  EXPECT_EQ(c->AuthToken, "");
  EXPECT_EQ(c->GiteaOrg, "mirrors");
  EXPECT_EQ(c->Workers, 3);
  EXPECT_EQ(c->DefaultInterval, 30min);
  EXPECT_EQ(c->ReleaseLimit, 3);
  EXPECT_TRUE(c->GitHubPushReleases);
  EXPECT_FALSE(c->ReleasesKeepLocal);
  EXPECT_EQ(c->GitHubAPI, "https://api.github.com");
  EXPECT_EQ(c->GitHubUploadsAPI, "https://uploads.github.com");
  EXPECT_EQ(c->GiteaURL, "");
  EXPECT_EQ(c->HTTPProxy, "");
  EXPECT_EQ(c->GitHubPushOwner, "");
  EXPECT_EQ(c->WebhookSecret, "");
  EXPECT_EQ(c->MetricsAddr, "");
}

// Nodes on one machine differ by their ports; a name given is kept as it is.
TEST(Config, NodeName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, std::string(host) + ":8096"},
      {{{"FERNCOT_ADDR", "127.0.0.1:9001"}}, std::string(host) + ":9001"},
      {{{"FERNCOT_ADDR", "[::1]:9002"}}, std::string(host) + ":9002"},
      {{{"FERNCOT_NODE_NAME", "eu-1"}, {"FERNCOT_ADDR", ":9003"}}, "eu-1"},
  };
  for (const auto& c : cases) {
    auto got = LoadFrom(envOf(c.env));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->NodeName, c.want);
  }
}

TEST(Config, EmptyIsUnsetAndTextIsVerbatim) {
  auto c = LoadFrom(envOf({{"FERNCOT_ADDR", ""},
                           {"FERNCOT_GITEA_ORG", ""},
                           {"FERNCOT_WORKERS", ""},
                           {"FERNCOT_DEFAULT_INTERVAL", ""},
                           {"FERNCOT_GITEA_URL", " http://g/ "},
                           {"FERNCOT_WEBHOOK_SECRET", " s e c r e t "},
                           {"FERNCOT_METRICS_ADDR", "127.0.0.1:9464"}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Addr, ":8096");
  EXPECT_EQ(c->GiteaOrg, "mirrors");
  EXPECT_EQ(c->Workers, 3);
  EXPECT_EQ(c->DefaultInterval, 30min);
  EXPECT_EQ(c->GiteaURL, " http://g/ ");
  EXPECT_EQ(c->WebhookSecret, " s e c r e t ");
  EXPECT_EQ(c->MetricsAddr, "127.0.0.1:9464");
}

TEST(Config, Integers) {
  struct Case {
    const char* value;
    int64_t workers;
    int64_t releaseLimit;
  } cases[] = {
      {"0", 1, 0},
      {"-4", 1, -4},
      {"abc", 3, 3},
      {"2.5", 3, 3},
      {"+8", 8, 8},
      {" 5", 3, 3},
      {"99999999999999999999", 3, 3},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFrom(envOf({{"FERNCOT_WORKERS", c.value}, {"FERNCOT_RELEASE_LIMIT", c.value}}));
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->Workers, c.workers) << c.value;
    EXPECT_EQ(cfg->ReleaseLimit, c.releaseLimit) << c.value;
  }
}

TEST(Config, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(envBool(envOf({{"X", t}}), "X", false)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(envBool(envOf({{"X", f}}), "X", true)) << f;
  }
  for (const char* other : {"yes", "on", " true", "tRUE", ""}) {
    EXPECT_TRUE(envBool(envOf({{"X", other}}), "X", true)) << other;
    EXPECT_FALSE(envBool(envOf({{"X", other}}), "X", false)) << other;
  }
  auto c = LoadFrom(envOf({{"FERNCOT_GITHUB_PUSH_RELEASES", "false"}}));
  EXPECT_FALSE(c->GitHubPushReleases);
  c = LoadFrom(envOf({{"FERNCOT_GITHUB_PUSH_RELEASES", "no"}}));
  EXPECT_TRUE(c->GitHubPushReleases);
}

TEST(Config, IntervalFloorsAndValues) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"1m", 5min},
      {"0", 5min},
      {"-1h", 5min},
      {"90m", 90min},
      {"1h30m", 90min},
      {"2.5h", 150min},
      {"5400s", 90min},
      {"+45m", 45min},
      // the largest durations there are: kept as they are (the API bounds
      // the interval it stores), the negative one floored
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"-2562047h47m16.854775808s", 5min},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFrom(envOf({{"FERNCOT_DEFAULT_INTERVAL", c.value}}));
    ASSERT_TRUE(cfg.ok()) << c.value;
    EXPECT_EQ(cfg->DefaultInterval, c.want) << c.value;
  }
}

TEST(Config, BadIntervalGivesTheFatalLine) {
  auto c = LoadFrom(envOf({{"FERNCOT_DEFAULT_INTERVAL", "15"}}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(
      c.status().message(),
      "ferncot: invalid FERNCOT_DEFAULT_INTERVAL \"15\": time: missing unit in duration \"15\"");
}

// How long kept refs live: unset and zero keep them for ever, and so does a
// negative value, since losing nothing is their point.
TEST(Config, HistoryKeep) {
  struct Case {
    const char* value;  // null: not set
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 0ns}, {"", 0ns}, {"0", 0ns}, {"-1h", 0ns}, {"720h", 720h}, {"90s", 90s},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["FERNCOT_HISTORY_KEEP"] = c.value;
    auto cfg = LoadFrom(envOf(vars));
    ASSERT_TRUE(cfg.ok()) << (c.value ? c.value : "unset");
    EXPECT_EQ(cfg->HistoryKeep, c.want) << (c.value ? c.value : "unset");
  }
  auto bad = LoadFrom(envOf({{"FERNCOT_HISTORY_KEEP", "30"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "ferncot: invalid FERNCOT_HISTORY_KEEP \"30\": time: missing unit in duration \"30\"");
}

TEST(Config, DurationGrammar) {
  struct Case {
    const char* in;
    bool ok;
    int64_t ns;
    const char* err;
  } cases[] = {
      {"0", true, 0, ""},
      {"-0", true, 0, ""},
      {"1ns", true, 1, ""},
      {"1.5us", true, 1500, ""},
      {"1\u00b5s", true, 1000, ""},
      {"1\u03bcs", true, 1000, ""},
      {"3ms", true, 3000000, ""},
      {".5s", true, 500000000, ""},
      {"1.s", true, 1000000000, ""},
      {"1h1m1s", true, 3661000000000, ""},
      {"", false, 0, "time: invalid duration \"\""},
      {"s", false, 0, "time: invalid duration \"s\""},
      {".s", false, 0, "time: invalid duration \".s\""},
      {"1", false, 0, "time: missing unit in duration \"1\""},
      {"1d", false, 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", false, 0, "time: unknown unit \" s\" in duration \"1 s\""},
      {"3000000h", false, 0, "time: invalid duration \"3000000h\""},
      // the ends of the range, and one past them
      {"2562047h47m16.854775807s", true, std::numeric_limits<int64_t>::max(), ""},
      {"-2562047h47m16.854775808s", true, std::numeric_limits<int64_t>::min(), ""},
      {"2562047h47m16.854775808s", false, 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775807ns", true, std::numeric_limits<int64_t>::max(), ""},
      {"9223372036854775808ns", false, 0, "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    EXPECT_EQ(d.ok(), c.ok) << c.in;
    if (c.ok && d.ok()) {
      EXPECT_EQ(d->count(), c.ns) << c.in;
    }
    if (!c.ok && !d.ok()) {
      EXPECT_EQ(d.status().message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace config
