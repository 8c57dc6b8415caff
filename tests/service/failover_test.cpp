// A node killed in the middle of its runs: three service processes on one
// PostgreSQL database, with the service's own periods (15 s ticks, leases
// of 15 s, a live bound of 20 s).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "process.h"
#include "support/git_fixtures.h"
#include "support/scrape.h"
#include "support/test_database.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "t0ken";

std::string realGit() { return fake::FindOnPath("git").value_or("/usr/bin/git"); }

// A `git` first on the search path: in a process whose environment names a
// HANG_MARK directory, every fetch from a source leaves a file there and
// then hangs until it is killed (with its shim's process group); everything
// else is git.
class HangingFetch {
 public:
  HangingFetch() : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string script = dir_.Sub("git"), git = realGit();
    std::ofstream(script) << "#!/bin/sh\n"
                             "case \" $* \" in *\" fetch --prune \"*)\n"
                             "  [ -n \"$HANG_MARK\" ] || exec '"
                          << git
                          << "' \"$@\"\n"
                             "  : > \"$HANG_MARK/$$\"\n"
                             "  exec sleep 600\n"
                             "esac\n"
                             "exec '"
                          << git << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (dir_.path() + ":" + saved_).c_str(), 1);
  }
  ~HangingFetch() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  fake::TempDir dir_;
  std::string saved_;
};

struct Node {
  std::string name;
  int port = 0;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<ServiceProcess> process;
  std::string data() const { return dir->path() + "/data"; }
};

Node startNode(const std::string& db, const std::string& name, const std::string& hangMark = "") {
  Node n;
  n.name = name;
  n.port = FreePort();
  std::map<std::string, std::string> env{
      {"FERNCOT_DB", db},
      {"FERNCOT_DATA_DIR", n.data()},
      {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(n.port)},
      {"FERNCOT_AUTH_TOKEN", kToken},
      {"FERNCOT_NODE_NAME", name},
      {"FERNCOT_WORKERS", "20"},
  };
  if (!hangMark.empty()) env["HANG_MARK"] = hangMark;
  n.process = std::make_unique<ServiceProcess>(n.dir->path(), env);
  return n;
}

nlohmann::json mirrors(const Node& n) {
  auto j = nlohmann::json::parse(HttpCall(n.port, "GET", "/api/v1/mirrors", kToken).body, nullptr,
                                 false);
  return j.is_discarded() ? nlohmann::json::array() : j["mirrors"];
}

size_t files(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) n++;
  return n;
}

// The killed node's mirrors (its runs hang in their fetch when it dies) are
// run to the end by the other two within a minute of the kill, each in a
// full bare repository of its own under that node's data directory; the
// records, the leases and the event log show nothing half done.
TEST(Failover, AKilledNodesMirrorsAreRunByTheOthersWithinAMinute) {
  std::string why;
  auto db = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(db, nullptr) << why;
  HangingFetch hanging;
  fake::TempDir sources, marks;
  constexpr int kMirrors = 12;

  Node victim = startNode(db->setting(), "node-a", marks.path());
  Node b = startNode(db->setting(), "node-b");
  Node c = startNode(db->setting(), "node-c");
  for (Node* n : {&victim, &b, &c}) {
    ASSERT_TRUE(n->process->WaitForLine("ferncot: listening on", 20s)) << n->name;
  }
  for (int i = 0; i < kMirrors; i++) {
    const std::string src = sources.Sub("team/r" + std::to_string(i) + ".git");
    fake::MakeBareRepo(src, 3, 1, 1);
    auto a = HttpCall(b.port, "POST", "/api/v1/mirrors", kToken,
                      R"({"source_url":")" + src + R"(","interval_seconds":300})");
    ASSERT_EQ(a.status, 201) << a.body;
  }

  // The first tick comes 15 s after the start: the other nodes run their
  // mirrors, the victim's hang in their fetch.
  std::set<std::string> victims;
  const auto started = Clock::now();
  for (;;) {
    victims.clear();
    for (const auto& m : mirrors(b)) {
      if (!m.contains("last_ok_at")) victims.insert(m["name"].get<std::string>());
    }
    const size_t hung = files(marks.path());
    if (hung > 0 && hung == victims.size()) break;
    ASSERT_LT(Clock::now() - started, 45s)
        << hung << " fetches hang, " << victims.size() << " mirrors not run";
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_LT(victims.size(), static_cast<size_t>(kMirrors));

  victim.process->Signal(SIGKILL);
  ASSERT_EQ(victim.process->Wait(5s), 128 + SIGKILL);
  const auto killed = Clock::now();
  auto done = [&] {
    for (const auto& m : mirrors(c)) {
      if (!m.contains("last_ok_at")) return false;
    }
    return true;
  };
  while (!done() && Clock::now() - killed < 75s) std::this_thread::sleep_for(500ms);
  const auto took = Clock::now() - killed;
  EXPECT_LT(took, 60s) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  ASSERT_TRUE(done());

  for (const auto& m : mirrors(c)) {
    const std::string name = m["name"];
    SCOPED_TRACE(name);
    const std::string node = m.value("last_node", "");
    EXPECT_TRUE(node == "node-b" || node == "node-c") << node;
    EXPECT_FALSE(m.contains("last_error")) << m.dump();
    EXPECT_EQ(m["last_ref_count"], 3);
    const std::string dir = (node == "node-b" ? b : c).data() + "/mirrors/team/" + name + ".git";
    EXPECT_EQ(fake::Refs(dir), fake::Refs(m["source_url"].get<std::string>()));
    EXPECT_EQ(m["local_path"].get<std::string>().rfind(b.data(), 0), 0u)
        << "the stored path stays the creating node's";
  }
  auto events = nlohmann::json::parse(HttpCall(c.port, "GET", "/api/v1/events", kToken).body);
  for (const auto& e : events["events"]) EXPECT_NE(e["level"], "error") << e.dump();
  EXPECT_EQ(db->Query("SELECT count(*) FROM mirror_leases")->value_or(""), "0");
  EXPECT_EQ(db->Query("SELECT count(*) FROM sync_requests")->value_or(""), "0");

  // The others leave on their stop; the killed one's row stays behind,
  // without a heartbeat.
  for (Node* n : {&b, &c}) n->process->Signal(SIGTERM);
  for (Node* n : {&b, &c}) EXPECT_EQ(n->process->Wait(15s), 0) << n->name;
  EXPECT_EQ(db->Query("SELECT string_agg(name, ',') FROM nodes")->value_or(""), "node-a");
}

}  // namespace
}  // namespace service_test
