// Nodes: several service processes on one PostgreSQL database.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "process.h"
#include "support/test_database.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "t0ken";

struct Node {
  int port = 0;
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<ServiceProcess> process;
};

Node startNode(const std::string& db) {
  Node n;
  n.port = FreePort();
  n.process = std::make_unique<ServiceProcess>(
      n.dir->path(), std::map<std::string, std::string>{
                         {"FERNCOT_DB", db},
                         {"FERNCOT_DATA_DIR", n.dir->path() + "/data"},
                         {"FERNCOT_ADDR", "127.0.0.1:" + std::to_string(n.port)},
                         {"FERNCOT_AUTH_TOKEN", kToken},
                     });
  return n;
}

// Twelve devices whose reports overlap, half of them listing the shared
// projects in the opposite order.
std::vector<std::string> heartbeats() {
  std::vector<std::string> out;
  for (int d = 0; d < 12; d++) {
    std::string ps;
    for (int i = 0; i < 6; i++) {
      int r = (d * 3 + (d % 2 ? 5 - i : i)) % 10;
      ps += std::string(ps.empty() ? "" : ",") + R"({"project_key":"git@h:team/r)" +
            std::to_string(r) + R"(.git","name":"repo )" + std::to_string(r) + R"(","branch":"b)" +
            std::to_string(d) + R"(","ahead":)" + std::to_string(i) + R"(,"dirty":)" +
            (i % 2 ? "true" : "false") + R"(,"local_path":"/d)" + std::to_string(d) + "\"}";
    }
    out.push_back(R"({"device_id":"dev)" + std::to_string(d) + R"(","name":"Device )" +
                  std::to_string(d) + R"(","os":"linux","projects":[)" + ps + "]}");
  }
  return out;
}

// An answer without what differs between two databases that saw the same
// heartbeats in another order: times, ids, which device happened to create
// a project, and the order of a project's bindings and statuses (the order
// in which they were written).
std::string comparable(const std::string& body) {
  std::string out = std::regex_replace(body, std::regex(R"("\d{4}-\d\d-\d\dT[0-9:.]+Z")"), "\"T\"");
  out = std::regex_replace(out, std::regex(R"("id":\d+)"), "\"id\":0");
  out = std::regex_replace(out, std::regex(R"("created_by":"[^"]*")"), "\"created_by\":\"\"");
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("projects")) return out;
  for (auto& p : j["projects"]) {
    for (const char* list : {"bindings", "statuses"}) {
      std::sort(p[list].begin(), p[list].end(), [](const auto& a, const auto& b) {
        return a["device_id"].template get<std::string>() <
               b["device_id"].template get<std::string>();
      });
    }
  }
  return j.dump();
}

// Three nodes started at the same moment on an empty database all come up;
// heartbeats posted through all three at once (one device's through two
// nodes at the same moment included) all succeed and leave what the same
// heartbeats posted once each through one node leave; every node then
// answers alike; and a mirror created through one node shows in another's
// listing within a second.
TEST(Nodes, ThreeServicesOnOnePostgreSQLDatabase) {
  std::string why;
  auto shared = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(shared, nullptr) << why;
  auto single = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(single, nullptr) << why;

  std::vector<Node> nodes;
  for (int i = 0; i < 3; i++) nodes.push_back(startNode(shared->setting()));
  for (auto& n : nodes) ASSERT_TRUE(n.process->WaitForLine("ferncot: listening on", 20s));

  const auto beats = heartbeats();
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 2; round++) {
        for (size_t k = 0; k < beats.size(); k++) {
          HttpAnswer a = HttpCall(nodes[t % 3].port, "POST", "/api/v1/heartbeat", kToken,
                                  beats[(k + t / 3 * 5) % beats.size()]);
          if (a.status != 200) {
            failed++;
            ADD_FAILURE() << a.status << " " << a.body;
          }
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0);

  {
    Node one = startNode(single->setting());
    ASSERT_TRUE(one.process->WaitForLine("ferncot: listening on", 20s));
    for (const auto& b : beats) {
      ASSERT_EQ(HttpCall(one.port, "POST", "/api/v1/heartbeat", kToken, b).status, 200);
    }
    for (const char* path : {"/api/v1/overview", "/api/v1/projects"}) {
      SCOPED_TRACE(path);
      const std::string want = HttpCall(one.port, "GET", path, kToken).body;
      EXPECT_NE(want.find("repo 9"), std::string::npos) << want;
      const std::string first = HttpCall(nodes[0].port, "GET", path, kToken).body;
      EXPECT_EQ(comparable(first), comparable(want));
      for (auto& n : nodes) EXPECT_EQ(HttpCall(n.port, "GET", path, kToken).body, first);
    }
    one.process->Signal(SIGTERM);
    EXPECT_EQ(one.process->Wait(10s), 0);
  }

  // The second node's listing is kept while its own store sees no write;
  // another node's write shows once the kept body is a second old.
  EXPECT_EQ(HttpCall(nodes[1].port, "GET", "/api/v1/mirrors", kToken).body, "{\"mirrors\":[]}\n");
  ASSERT_EQ(HttpCall(nodes[0].port, "POST", "/api/v1/mirrors", kToken,
                     R"({"source_url":"http://127.0.0.1:1/o/r.git"})")
                .status,
            201);
  const auto created = std::chrono::steady_clock::now();
  std::string listed;
  while (listed.find("127.0.0.1:1/o/r.git") == std::string::npos &&
         std::chrono::steady_clock::now() - created < 5s) {
    std::this_thread::sleep_for(50ms);
    listed = HttpCall(nodes[1].port, "GET", "/api/v1/mirrors", kToken).body;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - created, 1500ms) << listed;

  for (auto& n : nodes) n.process->Signal(SIGTERM);
  for (auto& n : nodes) EXPECT_EQ(n.process->Wait(10s), 0);
}

}  // namespace
}  // namespace service_test
