// The service binary's start-up, fatal lines and shutdown, from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "process.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Nothing here creates the db directory under the temporary directory, so the service has to make
// it itself before its database file can appear there. Tests overwrite or add entries on their own
// copy of this map.
std::map<std::string, std::string> baseEnv(const TempDir& dir) {
  return {{"FERNCOT_DB", dir.path() + "/db/ferncot.db"},
          {"FERNCOT_DATA_DIR", dir.path() + "/data"},
          {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
          {"FERNCOT_AUTH_TOKEN", "t0ken"}};
}

// The dbCreated flag shows how far start-up got: false means the setting was refused before the
// store was opened, true means the database file already existed when the service gave up. The
// line field is compared only as a prefix, which lets the proxy case leave the parser's reason
// open.
struct FatalCase {
  const char* name;
  std::map<std::string, std::string> extra;
  std::string line;
  bool dbCreated;
};

TEST(Startup, MisconfigurationEndsWithOneLineAndStatus1) {
  std::vector<FatalCase> cases = {
      {"bad interval",
       {{"FERNCOT_DEFAULT_INTERVAL", "15"}},
       "ferncot: invalid FERNCOT_DEFAULT_INTERVAL \"15\": time: missing unit in duration \"15\"",
       false},
      {"gitea without token",
       {{"FERNCOT_GITEA_URL", "http://127.0.0.1:1"}, {"FERNCOT_GITEA_USER", "u"}},
       "ferncot: FERNCOT_GITEA_URL requires FERNCOT_GITEA_USER and FERNCOT_GITEA_TOKEN",
       true},
      {"gitea without user",
       {{"FERNCOT_GITEA_URL", "http://127.0.0.1:1"}, {"FERNCOT_GITEA_TOKEN", "x"}},
       "ferncot: FERNCOT_GITEA_URL requires FERNCOT_GITEA_USER and FERNCOT_GITEA_TOKEN",
       true},
      {"push owner without token",
       {{"FERNCOT_GITHUB_PUSH_OWNER", "me"}},
       "ferncot: FERNCOT_GITHUB_PUSH_OWNER requires FERNCOT_GITHUB_TOKEN",
       true},
      {"bad proxy",
       {{"FERNCOT_HTTP_PROXY", "http://[::1"}},
       "ferncot: invalid FERNCOT_HTTP_PROXY: ",
       true},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, or a database left by an earlier one would spoil the
    // dbCreated check.
    TempDir dir;
    auto env = baseEnv(dir);
    for (const auto& [k, v] : c.extra) env[k] = v;
    ServiceProcess p(dir.path(), env);
    auto st = p.Wait(10s);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(*st, 1) << c.name;
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The timestamp takes 10 characters for the date, a space, 8 for the time and a space, 20 in
    // all, so the message starts at index 20.
    EXPECT_TRUE(
        std::regex_match(lines[0].substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
        << lines[0];
    EXPECT_EQ(lines[0].substr(20, c.line.size()), c.line) << c.name;
    EXPECT_EQ(fs::exists(dir.path() + "/db/ferncot.db"), c.dbCreated) << c.name;
  }
}

TEST(Startup, StoreThatCannotOpen) {
  TempDir dir;
  auto env = baseEnv(dir);
  // The parent db directory is made by the same call, so the failure comes from the file's path
  // alone.
  fs::create_directories(dir.path() + "/db/ferncot.db");  // a directory where the file should be
  ServiceProcess p(dir.path(), env);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // The process has already ended, so there is nothing left to wait for.
  EXPECT_TRUE(p.WaitForLine("ferncot: open store: migrate: ", 0ms));
}

TEST(Startup, ServesAndStopsOnSigterm) {
  TempDir dir;
  auto env = baseEnv(dir);
  env["FERNCOT_GITHUB_PUSH_OWNER"] = "forks";
  env["FERNCOT_GITHUB_TOKEN"] = "gh";
  env["FERNCOT_RELEASES_KEEP_LOCAL"] = "1";
  ServiceProcess p(dir.path(), env);
  std::string listening =
      "ferncot: listening on " + env["FERNCOT_ADDR"] + " (data=" + dir.path() + "/data)";
  ASSERT_TRUE(p.WaitForLine(listening, 30s));
  auto lines = p.Lines();
  // Counted rather than just searched for, so a line logged twice fails too. The value 1 for
  // FERNCOT_RELEASES_KEEP_LOCAL must show up as keepLocal=true.
  int forkLines = 0;
  for (const auto& l : lines) {
    if (l.find("ferncot: mirroring into GitHub fork account \"forks\" (releases=true, "
               "keepLocal=true)") != std::string::npos) {
      forkLines++;
    }
  }
  EXPECT_EQ(forkLines, 1);
  EXPECT_NE(lines.back().find("listening on"), std::string::npos);  // the fork line came first
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
}

// The listener fails after the "listening" line: the process ends with the
// listener's error and status 1, for an address in use (held here) and for a
// port beyond 65535, which must not wrap around to another port and serve.
TEST(Startup, ListenerFailureEndsWithStatus1) {
  // Must outlive the loop, since the first case needs the port to stay taken while the service
  // tries to bind it.
  HeldPort held;
  ASSERT_TRUE(held.ok());
  const std::string inUse = held.address();
  // Cut to 16 bits, 99999 would become 34463, a valid port, and the service would run on instead
  // of ending.
  const struct {
    std::string addr, error;
  } cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    TempDir dir;
    auto env = baseEnv(dir);
    env["FERNCOT_ADDR"] = c.addr;
    ServiceProcess p(dir.path(), env);
    auto st = p.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 1);
    auto lines = p.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ferncot: listening on " + env["FERNCOT_ADDR"]), std::string::npos);
    EXPECT_NE(lines[1].find("ferncot: http: "), std::string::npos);
    // Compared to the end of the line, unlike the prefix check for misconfiguration, so extra text
    // after the error fails.
    EXPECT_EQ(lines[1].substr(20), "ferncot: http: " + c.error);
  }
}

}  // namespace
}  // namespace service_test
