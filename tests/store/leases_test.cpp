// The nodes' registrations, the mirrors' leases, the hand-over of due
// mirrors, the write-back under a lease and the waiting API runs, on both
// backends. Times that must lie in the past are planted through the side
// door.
#include <algorithm>
#include <thread>

#include "store_fixture.h"

namespace store::testing {
namespace {

// A node is a name and the instance of one start. The tests change the instance alone to play a
// restart under the same name.
const NodeID kA{"a:8096", "a1"};
const NodeID kB{"b:8096", "b1"};

class LeaseTest : public StoreTest {
 protected:
  void beat(const NodeID& n) {
    auto st = store_->BeatNode(n);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Gives "name/instance" strings in the order LiveNodes returned them, since the tests compare
  // whole lists. The default window is 20 seconds, so only heartbeats planted far in the past drop
  // out.
  std::vector<std::string> live(int64_t seconds = 20) {
    auto got = store_->LiveNodes(seconds);
    EXPECT_TRUE(got.ok()) << got.status().message();
    std::vector<std::string> out;
    if (got.ok()) {
      for (const auto& n : *got) out.push_back(n.Name + "/" + n.Instance);
    }
    return out;
  }
  // False means that another node holds the lease; an error also gives false but has already
  // failed the test by then.
  bool take(int64_t id, const NodeID& n) {
    auto got = store_->TakeLease(id, n, 20);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() && *got;
  }
  // Ends a lease without waiting: the row stays and still names its holder, only its end lies in
  // the past.
  void expire(int64_t id) {
    exec("UPDATE mirror_leases SET expires_at = '2020-01-01T00:00:00Z' WHERE mirror_id = " +
         std::to_string(id));
  }
  std::string holder(int64_t id) {
    return raw("SELECT node || '/' || instance FROM mirror_leases WHERE mirror_id = " +
               std::to_string(id));
  }
  // Seconds from now to the lease's end, by this process's clock.
  int64_t leftOf(int64_t id) {
    auto t = core::ParseRFC3339(
        raw("SELECT expires_at FROM mirror_leases WHERE mirror_id = " + std::to_string(id)));
    // With no readable end the result is -1000, which fails each lower bound the tests check.
    return t ? t->sec - core::Now().sec : -1000;
  }
  // True when the request starts a new wait under this token, false when it joined one that is
  // already waiting.
  bool request(int64_t id, bool force, const NodeID& n, const std::string& token) {
    auto got = store_->RequestSync(id, force, n, token, 20);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() && *got;
  }
  // Empty when no waiting row carries the token; otherwise the row's force flag. The two must stay
  // apart, as an unforced request gives false, not empty.
  std::optional<bool> takeRequest(int64_t id, const std::string& token) {
    auto got = store_->TakeSyncRequest(id, token);
    EXPECT_TRUE(got.ok()) << got.status().message();
    return got.ok() ? *got : std::nullopt;
  }
};
INSTANTIATE_TEST_SUITE_P(, LeaseTest, fake::Backends(), fake::BackendName());

TEST_P(LeaseTest, NodesBeatAndOnlyRecentHeartbeatsCountAsLive) {
  beat(kB);
  beat(kA);
  // B registered first, yet A is expected first: the list does not follow the order of
  // registration.
  EXPECT_EQ(live(), (std::vector<std::string>{"a:8096/a1", "b:8096/b1"}));
  const std::string started = raw("SELECT started_at FROM nodes WHERE name = 'a:8096'");
  auto parsed = core::ParseRFC3339(started);
  ASSERT_TRUE(parsed) << started;
  EXPECT_LE(std::abs(parsed->sec - core::Now().sec), 2);

  // The start time is aged along with the heartbeat so that the check after b2's beat can tell a
  // rewritten start from one left alone.
  exec(
      "UPDATE nodes SET heartbeat_at = '2020-01-01T00:00:00Z', started_at = '2020-01-01T00:00:00Z'"
      " WHERE name = 'b:8096'");
  EXPECT_EQ(live(), (std::vector<std::string>{"a:8096/a1"}));
  // A beat of the same start keeps its start time; a new start of the
  // name takes the row over.
  exec("UPDATE nodes SET started_at = '2020-01-01T00:00:00Z' WHERE name = 'a:8096'");
  beat(kA);
  EXPECT_EQ(raw("SELECT started_at FROM nodes WHERE name = 'a:8096'"), "2020-01-01T00:00:00Z");
  beat({"b:8096", "b2"});
  EXPECT_EQ(live(), (std::vector<std::string>{"a:8096/a1", "b:8096/b2"}));
  EXPECT_NE(raw("SELECT started_at FROM nodes WHERE name = 'b:8096'"), "2020-01-01T00:00:00Z");

  // Only the instance that registered removes the row.
  ASSERT_TRUE(store_->RemoveNode(kB).ok());
  EXPECT_EQ(live().size(), 2u);
  ASSERT_TRUE(store_->RemoveNode({"b:8096", "b2"}).ok());
  EXPECT_EQ(live(), (std::vector<std::string>{"a:8096/a1"}));
}

TEST_P(LeaseTest, ALeaseIsOneNodesUntilReleasedOrExpired) {
  const NodeID restartedA{kA.Name, "a2"};
  EXPECT_TRUE(take(1, kA));
  // The lease runs 20 seconds; the range of 18 to 21 allows for whole-second storage and for time
  // passing between the write and this read.
  EXPECT_GE(leftOf(1), 18);
  EXPECT_LE(leftOf(1), 21);
  EXPECT_FALSE(take(1, kB));
  EXPECT_TRUE(take(1, kA)) << "the holder takes it again";
  EXPECT_FALSE(take(1, restartedA)) << "a later start of the same name is another holder";
  EXPECT_TRUE(take(2, kB)) << "leases are per mirror";

  // A release by a node that does not hold the lease reports success and changes nothing, so the
  // status alone does not tell whether a lease was freed.
  ASSERT_TRUE(store_->ReleaseLease(1, kB).ok());
  EXPECT_EQ(holder(1), "a:8096/a1") << "only the holder releases";
  ASSERT_TRUE(store_->ReleaseLease(1, kA).ok());
  EXPECT_EQ(holder(1), "<null>");
  EXPECT_TRUE(take(1, kB));

  // An expired lease can be taken straight away, with no release or reclaim before it.
  expire(1);
  EXPECT_TRUE(take(1, restartedA));
  EXPECT_EQ(holder(1), "a:8096/a2");
}

TEST_P(LeaseTest, RenewalExtendsTheNodesOwnLeasesAndTellsWhichItStillHolds) {
  ASSERT_TRUE(take(1, kA) && take(2, kA) && take(3, kB));
  // A's lease on 2 ran out and B took it over.
  expire(2);
  ASSERT_TRUE(take(2, kB));
  expire(3);

  // Only lease 1 comes back: 2 now belongs to B, and 3 was B's all along. A node learns from a
  // missing id that it has lost that mirror.
  auto renewed = store_->RenewLeases(kA, 45);
  ASSERT_TRUE(renewed.ok()) << renewed.status().message();
  EXPECT_EQ(*renewed, std::vector<int64_t>{1});
  EXPECT_GE(leftOf(1), 43);
  EXPECT_LE(leftOf(1), 46);
  // B's expired lease keeps its planted end, so A's renewal did not revive a lease of another
  // node.
  EXPECT_EQ(raw("SELECT expires_at FROM mirror_leases WHERE mirror_id = 3"),
            "2020-01-01T00:00:00Z");
  auto none = store_->RenewLeases({"c:1", "c1"}, 45);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_P(LeaseTest, ExpiredLeasesAreReclaimedAndTheirMirrorsMadeDue) {
  // Three cases: a lease that ran out on a mirror due in an hour, one on a mirror due an hour ago,
  // and one still running.
  Mirror later = create("later"), overdue = create("overdue"), running = create("running");
  const core::Time now = core::Now();
  ASSERT_TRUE(store_->SetNextRun(later.ID, now.AddSeconds(3600)).ok());
  ASSERT_TRUE(store_->SetNextRun(overdue.ID, now.AddSeconds(-3600)).ok());
  for (const Mirror& m : {later, overdue, running}) ASSERT_TRUE(take(m.ID, kA));
  expire(later.ID);
  expire(overdue.ID);

  auto got = store_->ReclaimExpiredLeases(now);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // Sorted because the test does not count on the order in which ids are reclaimed.
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<int64_t>{later.ID, overdue.ID}));
  // The mirror was due in an hour; reclaiming pulls it forward to now, so the run that was cut off
  // is made up for at once.
  EXPECT_EQ(fmtTS(*store_->GetMirror(later.ID)->NextRunAt), fmtTS(now));
  EXPECT_EQ(fmtTS(*store_->GetMirror(overdue.ID)->NextRunAt), fmtTS(now.AddSeconds(-3600)))
      << "a mirror due earlier keeps its place";
  EXPECT_EQ(holder(running.ID), "a:8096/a1");
  // Reclaiming deletes the expired rows, leaving the running lease as the only one; that is also
  // why the second call finds nothing.
  EXPECT_EQ(raw("SELECT count(*) FROM mirror_leases"), "1");

  auto again = store_->ReclaimExpiredLeases(now);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// Of several nodes that found the mirror due in the same tick, one hands it
// over; one that was not due is handed to none.
TEST_P(LeaseTest, ADueMirrorIsClaimedOnce) {
  Mirror m = create("due");
  // A new mirror is due from its creation time, so a moment one second ahead is surely past it.
  // All threads use this same moment, as nodes in one tick would.
  const core::Time now = core::Now().AddSeconds(1);
  std::vector<std::unique_ptr<Store>> nodes;
  for (int i = 0; i < 3; i++) {
    auto s = Store::Open(db_->setting());
    ASSERT_TRUE(s.ok());
    nodes.push_back(std::move(*s));
  }
  std::atomic<int> claimed{0};
  std::vector<std::thread> ts;
  for (auto& s : nodes) {
    ts.emplace_back([&, st = s.get()] {
      for (int i = 0; i < 5; i++) {
        // Three threads try five times each, 15 claims in all. The first to succeed moves the next
        // run to now + 600, and the other 14 then find the mirror not due at now.
        auto got = st->ClaimDue(m.ID, now, now.AddSeconds(600));
        EXPECT_TRUE(got.ok()) << got.status().message();
        if (got.ok() && *got) claimed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(fmtTS(*store_->GetMirror(m.ID)->NextRunAt), fmtTS(now.AddSeconds(600)));
  // One second short of the new due time the claim is still refused.
  auto late = store_->ClaimDue(m.ID, now.AddSeconds(599), now.AddSeconds(1200));
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
}

TEST_P(LeaseTest, WriteBackOnlyUnderTheLease) {
  Mirror m = create("run");
  ASSERT_TRUE(take(m.ID, kA));
  Mirror settings = m;
  settings.Enabled = false;
  settings.IntervalSeconds = 900;
  // Written after m was read, so m, and the run's copy made from it below, still carry the old
  // Enabled and interval. The leased write must not bring them back.
  ASSERT_TRUE(store_->UpdateMirror(settings, MirrorColumns::kSettings).ok());

  Mirror out = m;  // the run's copy, read before the settings changed
  out.LastOKAt = out.LastFetchAt = core::Now();
  out.LastRefCount = 7;
  out.LastError = "";
  out.NextRunAt = core::Now().AddSeconds(1800);
  out.ForkOwner = "me";
  ASSERT_TRUE(store_->UpdateMirrorLeased(out, kA).ok());
  Mirror got = *store_->GetMirror(m.ID);
  EXPECT_EQ(got.LastNode, kA.Name);
  EXPECT_EQ(got.LastRefCount, 7);
  EXPECT_EQ(got.ForkOwner, "me");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.IntervalSeconds, 900);
  EXPECT_EQ(fmtTS(*got.NextRunAt), fmtTS(*out.NextRunAt));

  // Once the lease is another node's, neither write lands.
  expire(m.ID);
  ASSERT_TRUE(take(m.ID, kB));
  Mirror late = out;
  late.LastError = "too late";
  late.LastRefCount = 1;
  // Without the lease the write reports kNotFound, unlike a plain UpdateMirror of a missing row,
  // which succeeds. A run can thus tell that its outcome was not stored.
  auto st = store_->UpdateMirrorLeased(late, kA);
  EXPECT_EQ(st.code(), core::Code::kNotFound) << st.message();
  st = store_->SetNextRunLeased(m.ID, core::Now(), kA);
  EXPECT_EQ(st.code(), core::Code::kNotFound) << st.message();
  got = *store_->GetMirror(m.ID);
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.LastRefCount, 7);
  EXPECT_EQ(fmtTS(*got.NextRunAt), fmtTS(*out.NextRunAt));

  const core::Time next = core::Now().AddSeconds(60);
  ASSERT_TRUE(store_->SetNextRunLeased(m.ID, next, kB).ok());
  EXPECT_EQ(fmtTS(*store_->GetMirror(m.ID)->NextRunAt), fmtTS(next));
  // The plain write-back of a database with one node leaves last_node.
  ASSERT_TRUE(store_->UpdateMirror(late, MirrorColumns::kStatus).ok());
  // Only A's leased write-back set last_node: neither B's SetNextRunLeased nor this plain write
  // changed it.
  EXPECT_EQ(store_->GetMirror(m.ID)->LastNode, kA.Name);
}

TEST_P(LeaseTest, RequestsJoinTheOneWaitingUntilItIsTaken) {
  // Both nodes must be live here, because a waiting row holds off other requests only while its
  // node keeps beating.
  beat(kA);
  beat(kB);
  EXPECT_TRUE(request(1, false, kA, "t1"));
  EXPECT_FALSE(request(1, true, kB, "t2")) << "joins A's waiting run";
  EXPECT_FALSE(request(1, false, kA, "t3"));
  EXPECT_TRUE(request(2, false, kB, "t4")) << "one row per mirror";
  // t2 joined t1's row, so its token owns nothing to take; its force flag went into the row, which
  // is why t1 gets true next.
  EXPECT_EQ(takeRequest(1, "t2"), std::nullopt);
  EXPECT_EQ(takeRequest(1, "t1"), std::optional<bool>(true)) << "forced, as one request asked";
  EXPECT_EQ(takeRequest(1, "t1"), std::nullopt);
  EXPECT_TRUE(request(1, false, kB, "t5")) << "a request after the take waits anew";
  // The force flag left with the row taken before; this new row has only its own request's false.
  EXPECT_EQ(takeRequest(1, "t5"), std::optional<bool>(false));

  // A waiter whose node stopped beating never takes its row: the next
  // request's node takes it over, force and all.
  EXPECT_TRUE(request(3, true, kA, "t6"));
  exec("UPDATE nodes SET heartbeat_at = '2020-01-01T00:00:00Z' WHERE name = 'a:8096'");
  EXPECT_TRUE(request(3, false, kB, "t7"));
  EXPECT_EQ(takeRequest(3, "t6"), std::nullopt);
  // t7 itself asked without force; the true comes from t6, whose row it took over.
  EXPECT_EQ(takeRequest(3, "t7"), std::optional<bool>(true));
  // So is a waiter of a node that never registered or has left.
  EXPECT_TRUE(request(4, false, {"gone", "g1"}, "t8"));
  // The node "gone" never sent a heartbeat, so its waiter does not count as live and B starts a
  // wait of its own instead of joining.
  EXPECT_TRUE(request(4, false, kB, "t9"));
}

}  // namespace
}  // namespace store::testing
