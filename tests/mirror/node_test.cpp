/*
 * Checks how mirror ids are split among node names, and how running nodes learn of each other. The
 * first test needs no database: it compares Owner's answers for the same ids as the list of names
 * shrinks and grows. The second gives two nodes a store each on one PostgreSQL database and
 * follows them through joining and leaving, both in Live() and in the rows of the nodes table.
 */
#include "mirror/node.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "store/store.h"
#include "support/test_database.h"

namespace mirror {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::vector<int64_t>> owners(const std::vector<std::string>& nodes, int n) {
  std::map<std::string, std::vector<int64_t>> out;
  for (int64_t id = 1; id <= n; id++) out[Owner(id, nodes)].push_back(id);
  return out;
}

// Each node owns about its share, and a node's going or coming moves only
// the mirrors that are its own or become its own.
TEST(Owner, EvenSharesThatMoveOnlyWithTheNodeThatComesOrGoes) {
  constexpr int kMirrors = 3000;
  const std::vector<std::string> three{"a:8096", "b:8096", "c:8096"};
  const auto by3 = owners(three, kMirrors);
  // A node that owns nothing has no entry in the map, so the loop below would pass over it
  // unnoticed.
  ASSERT_EQ(by3.size(), 3u);
  for (const auto& [node, ids] : by3) {
    // 3000 / 3 * 8 / 10 = 800 and, below, 1200: each share must lie within 20% of 1000.
    EXPECT_GT(ids.size(), kMirrors / 3 * 8 / 10) << node;
    EXPECT_LT(ids.size(), kMirrors / 3 * 12 / 10) << node;
  }

  const std::vector<std::string> two{"a:8096", "c:8096"};
  for (int64_t id = 1; id <= kMirrors; id++) {
    const std::string before = Owner(id, three), after = Owner(id, two);
    if (before != "b:8096") {
      EXPECT_EQ(after, before) << id;
    }
  }
  const std::vector<std::string> four{"a:8096", "b:8096", "c:8096", "d:9000"};
  int moved = 0;
  for (int64_t id = 1; id <= kMirrors; id++) {
    const std::string after = Owner(id, four);
    if (after != Owner(id, three)) {
      EXPECT_EQ(after, "d:9000") << id;
      moved++;
    }
  }
  // A fair fourth share is 750; more than 600 must move, so a newcomer that gets nothing fails
  // here.
  EXPECT_GT(moved, kMirrors / 4 * 8 / 10);
  // The order the names come in does not matter; no nodes, no owner.
  EXPECT_EQ(owners({"c:8096", "a:8096", "b:8096"}, kMirrors), by3);
  EXPECT_EQ(Owner(1, {}), "");
}

TEST(Node, JoinedNodesSeeEachOtherUntilTheyLeave) {
  std::string why;
  auto db = fake::TestDatabase::Create(fake::Backend::kPostgres, &why);
  ASSERT_NE(db, nullptr) << why;
  auto s1 = store::Store::Open(db->setting());
  auto s2 = store::Store::Open(db->setting());
  ASSERT_TRUE(s1.ok() && s2.ok());
  NodeOptions o;
  o.beatEvery = 50ms;
  o.name = "a:1";
  Node a(**s1, o);
  o.name = "b:1";
  auto b = std::make_unique<Node>(**s2, o);
  EXPECT_EQ(a.Live(), std::vector<std::string>{"a:1"}) << "itself, before it has joined";
  ASSERT_TRUE(a.Join().ok());
  ASSERT_TRUE(b->Join().ok());
  EXPECT_EQ(b->Live(), (std::vector<std::string>{"a:1", "b:1"})) << "at once on joining";
  auto both = [&] { return a.Live() == std::vector<std::string>{"a:1", "b:1"}; };
  // a joined before b, so it may learn of b only at a later beat; this allows about 1 s, some
  // twenty beats of 50 ms.
  for (int i = 0; i < 100 && !both(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(both());
  EXPECT_NE(a.id().Instance, b->id().Instance);

  b->Leave();
  // Read without polling: b's row must be gone by the time Leave() returns.
  EXPECT_EQ(db->Query("SELECT count(*) FROM nodes")->value_or(""), "1");
  auto alone = [&] { return a.Live() == std::vector<std::string>{"a:1"}; };
  for (int i = 0; i < 100 && !alone(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alone());
  b.reset();  // a second Leave does nothing
  a.Leave();
  EXPECT_EQ(db->Query("SELECT count(*) FROM nodes")->value_or(""), "0");
}

}  // namespace
}  // namespace mirror
