// The records' wire forms, on records as the store hands them out (read
// back from a real database, on each backend) and as they are made in memory.
#include "api/wire.h"

#include <gtest/gtest.h>

#include "store/heartbeat_fixture.h"

namespace api {
namespace {

using store::testing::at;
using store::testing::beat;
using store::testing::proj;

// Serializes one value with a fresh writer, through the WriteJSON overload that fits its type. The
// tests mostly compare the whole string, so key order, spacing and escaping are all part of what
// they fix.
template <typename T>
std::string toJSON(const T& v) {
  core::JsonWriter w;
  WriteJSON(w, v);
  return w.Take();
}

// Adds nothing to its base, which supplies the store and the helpers for SQL and heartbeats. The
// literal ids below, such as "id":1, rely on each test starting with empty tables.
class WireForm : public store::testing::HeartbeatTest {};
INSTANTIATE_TEST_SUITE_P(, WireForm, fake::Backends(), fake::BackendName());

TEST_P(WireForm, MirrorCreatedAndReadBack) {
  store::Mirror m = newMirror("hello");
  m.Enabled = false;
  m.ReleasesBackup = true;
  m.LastError = "old";
  m.LastRefCount = 9;
  // The last-run and fork fields are set before the insert on purpose: the read at the end must
  // lack them, which shows that creating a mirror does not store them.
  m.LastOKAt = at("2025-01-01T00:00:00Z");
  m.ForkOwner = "me";
  m.ForkPushedAt = at("2025-01-01T00:00:00Z");
  ASSERT_TRUE(store_->CreateMirror(m).ok());
  auto got = store_->GetMirror(m.ID);
  ASSERT_TRUE(got.ok()) << got.status().message();

  // The record handed back keeps the sub-second digits; a read shows whole
  // seconds. Either way the empty last-run and fork keys are left out.
  m.LastError.clear();
  m.LastOKAt.reset();
  m.ForkOwner.clear();
  m.ForkPushedAt.reset();
  // Trailing zeros of the fraction are dropped: 123456789 ns prints as .123456789, but 120000000
  // ns as .12. The seconds are fixed afterwards without touching these digits.
  m.CreatedAt.nsec = 123456789;
  m.NextRunAt->nsec = 120000000;
  m.CreatedAt.sec = m.NextRunAt->sec = at("2025-03-01T08:05:09Z").sec;
  EXPECT_EQ(toJSON(m),
            R"({"id":1,"source_url":"https://github.com/octo/hello.git","host":"github.com",)"
            R"("owner":"octo","repo":"hello","name":"hello","interval_seconds":1800,)"
            R"("releases_backup":true,"enabled":false,"local_path":"data/mirrors/hello.git",)"
            R"("last_ref_count":9,"next_run_at":"2025-03-01T08:05:09.12Z",)"
            R"("created_at":"2025-03-01T08:05:09.123456789Z"})");
  std::string read = toJSON(*got);
  for (const char* key : {"last_fetch_at", "last_push_at", "last_ok_at", "last_error", "fork_owner",
                          "fork_repo", "fork_pushed_at"}) {
    EXPECT_EQ(read.find(key), std::string::npos) << key << " in " << read;
  }
  // The creation time differs from run to run, so the expected text is built from the record that
  // was read.
  EXPECT_NE(read.find("\"created_at\":\"" + store::fmtTS(got->CreatedAt) + "\""), std::string::npos)
      << read;
}

// The node that last ran a mirror of a shared database comes after the keys
// every mirror answer has, and is left out while there is none.
TEST_P(WireForm, MirrorWithTheNodeThatRanItLast) {
  store::Mirror m = create("ran");
  EXPECT_EQ(toJSON(*store_->GetMirror(m.ID)).find("last_node"), std::string::npos);
  const store::NodeID node{"eu-1:8096", "i1"};
  // The lease has to be held by this node before the leased update below. The dereference takes
  // the result's value, so the assertion is that the lease was granted, not just that the call
  // worked.
  ASSERT_TRUE(*store_->TakeLease(m.ID, node, 20));
  m.LastOKAt = at("2025-03-01T08:05:09Z");
  ASSERT_TRUE(store_->UpdateMirrorLeased(m, node).ok());
  const std::string js = toJSON(*store_->GetMirror(m.ID));
  const std::string tail = R"(,"last_node":"eu-1:8096"})";
  // Without this check a shorter answer would make the unsigned subtraction below wrap, and substr
  // would throw. The tail includes the closing brace, so a match proves that last_node is the
  // final key, and that it holds "eu-1:8096" without the node's second part, "i1".
  ASSERT_GT(js.size(), tail.size());
  EXPECT_EQ(js.substr(js.size() - tail.size()), tail) << js;
}

TEST_P(WireForm, MirrorWithUnparseableStoredTimes) {
  store::Mirror m = create("odd");
  // Unreadable times must not make the read fail. The required created_at falls back to the zero
  // time, year 1, while the optional next_run_at is left out.
  exec("UPDATE mirrors SET next_run_at='soon', created_at='long ago', last_ok_at='' ");
  auto got = store_->GetMirror(m.ID);
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::string js = toJSON(*got);
  EXPECT_NE(js.find(R"("created_at":"0001-01-01T00:00:00Z")"), std::string::npos) << js;
  EXPECT_EQ(js.find("next_run_at"), std::string::npos) << js;
}

TEST_P(WireForm, EventsWithAndWithoutMirror) {
  store_->AddEvent(0, "info", "a", "no mirror");
  // A negative mirror id counts as none, like 0: this event has id 2, and its expected answer
  // below has no mirror_id key.
  store_->AddEvent(-3, "info", "b", "no mirror either");
  store_->AddEvent(7, "error", "fetch_failed", "git: \"x\" <failed>");
  auto ev = store_->ListEvents(10);
  ASSERT_TRUE(ev.ok()) << ev.status().message();
  ASSERT_EQ(ev->size(), 3u);

  // The list is newest first, so index 0 is the event added last, with id 3. Its time was set on
  // insertion and is replaced to make the text predictable.
  store::Event e = (*ev)[0];
  e.TS = *core::ParseRFC3339("2025-03-01T08:05:09Z");
  EXPECT_EQ(toJSON(e),
            R"({"id":3,"ts":"2025-03-01T08:05:09Z","level":"error","kind":"fetch_failed",)"
            R"("mirror_id":7,"message":"git: \"x\" \u003cfailed\u003e"})");
  e = (*ev)[1];
  e.TS = core::Time{};
  EXPECT_EQ(
      toJSON(e),
      R"({"id":2,"ts":"0001-01-01T00:00:00Z","level":"info","kind":"b","message":"no mirror either"})");
}

TEST_P(WireForm, ReleaseAssets) {
  ASSERT_TRUE(store_->AddAsset(1, 10, "v1", "a.tgz", "/r/a.tgz", 100).ok());
  exec("UPDATE release_assets SET downloaded_at='2025-03-01T08:00:00Z'");
  auto a = store_->GetAsset(1, 10);
  // Two checks, as the lookup can succeed and still find no asset; only then is the double
  // dereference valid. This asset was never uploaded, so its answer ends at downloaded_at.
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ(toJSON(**a), R"({"id":1,"mirror_id":1,"asset_id":10,"tag":"v1","name":"a.tgz",)"
                         R"("path":"/r/a.tgz","size":100,"downloaded_at":"2025-03-01T08:00:00Z"})");

  // An empty path still prints; an upload time prints once there is one.
  ASSERT_TRUE(store_->AddAssetUploaded(1, 11, "v1", "b.tgz", "", 5).ok());
  auto b = store_->GetAsset(1, 11);
  ASSERT_TRUE(b.ok() && *b);
  ASSERT_TRUE((*b)->UploadedAt);
  std::string js = toJSON(**b);
  EXPECT_NE(js.find(R"("path":"")"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("uploaded_at":")" + store::fmtTS(*(*b)->UploadedAt) + "\"}"),
            std::string::npos)
      << js;
}

TEST_P(WireForm, ProjectsKeepEmptyListsAsArrays) {
  auto id = store_->EnsureProject("https://h/empty", "", "d1");
  ASSERT_TRUE(id.ok()) << id.status().message();
  // Reads the project again on each call, so changes made by SQL or a heartbeat show up. A failed
  // read is reported and gives an empty project instead of dereferencing an error.
  auto get = [&] {
    auto p = store_->GetProject(*id);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? *p : store::Project{};
  };
  exec("UPDATE projects SET created_at='2025-03-01T08:05:09Z'");
  EXPECT_EQ(toJSON(get()), R"({"id":1,"project_key":"https://h/empty","name":"","created_by":"d1",)"
                           R"("created_at":"2025-03-01T08:05:09Z","bindings":[],"statuses":[]})");

  // The heartbeat uses the same project key, so it adds to project 1 rather than making another:
  // the empty name becomes "E", and one binding and one status appear.
  store::HeartbeatProject p = proj("https://h/empty", "E", "/e");
  p.Behind = 2;
  send(beat("d1", {p}, "Box"));
  exec(
      "UPDATE project_bindings SET created_at='2025-03-01T08:05:10Z';"
      "UPDATE device_projects SET updated_at='2025-03-01T08:05:11Z', "
      "last_fetch_at='2025-03-01T08:00:00Z';"
      "UPDATE projects SET archived_at='2025-03-02T00:00:00Z'");
  EXPECT_EQ(
      toJSON(get()),
      R"({"id":1,"project_key":"https://h/empty","name":"E","created_by":"d1",)"
      R"("created_at":"2025-03-01T08:05:09Z","archived_at":"2025-03-02T00:00:00Z",)"
      R"("bindings":[{"device_id":"d1","device_name":"Box","local_path":"/e",)"
      R"("created_at":"2025-03-01T08:05:10Z"}],)"
      R"("statuses":[{"device_id":"d1","device_name":"Box","branch":"","ahead":0,"behind":2,)"
      R"("dirty":false,"last_fetch_at":"2025-03-01T08:00:00Z","updated_at":"2025-03-01T08:05:11Z"}]})");
  // A stored NULL leaves the key out of a status row, unlike a heartbeat's project, which prints
  // null.
  exec("UPDATE device_projects SET last_fetch_at=NULL");
  EXPECT_EQ(toJSON(get()).find("last_fetch_at"), std::string::npos);
}

TEST(WireFormOf, HeartbeatsDevicesAndStatusRows) {
  store::HeartbeatProject p = proj("git@h:t/r.git", "R");
  p.Ahead = 1;
  // With no fetch time the key stays and prints null, whereas the empty local path is left out.
  EXPECT_EQ(toJSON(p),
            R"({"project_key":"git@h:t/r.git","name":"R","branch":"","ahead":1,"behind":0,)"
            R"("dirty":false,"last_fetch_at":null})");
  // The offset survives: the time prints with +02:00 as given and is not converted to UTC.
  p.LastFetchAt = at("2025-03-01T10:05:09+02:00");
  p.LocalPath = "/src/r";
  store::Heartbeat hb = beat("d1", {p}, "Box");
  EXPECT_EQ(
      toJSON(hb),
      R"({"device_id":"d1","name":"Box","os":"linux","projects":[{"project_key":"git@h:t/r.git",)"
      R"("name":"R","branch":"","ahead":1,"behind":0,"dirty":false,)"
      R"("last_fetch_at":"2025-03-01T10:05:09+02:00","local_path":"/src/r"}]})");
  // A heartbeat without projects still prints an empty array, and an empty os still prints as "".
  EXPECT_EQ(toJSON(beat("d2", {}, "X", "")),
            R"({"device_id":"d2","name":"X","os":"","projects":[]})");

  store::Device d{"d1", "Box", "", at("2025-03-01T08:05:09Z"), core::Time{}};
  EXPECT_EQ(toJSON(d), R"({"id":"d1","name":"Box","os":"","last_seen_at":"2025-03-01T08:05:09Z",)"
                       R"("created_at":"0001-01-01T00:00:00Z"})");

  store::DeviceProject dp;
  dp.DeviceID = "d1";
  dp.ProjectKey = "https://h/t/r";
  dp.Dirty = true;
  dp.UpdatedAt = at("2025-03-01T08:05:09Z");
  EXPECT_EQ(toJSON(dp),
            R"({"device_id":"d1","project_key":"https://h/t/r","name":"","branch":"",)"
            R"("ahead":0,"behind":0,"dirty":true,"updated_at":"2025-03-01T08:05:09Z"})");
  // Once set, the fetch time goes between dirty and updated_at; the search text spans all three
  // keys to pin that order.
  dp.LastFetchAt = at("2025-03-01T08:00:00Z");
  EXPECT_NE(toJSON(dp).find(R"("dirty":true,"last_fetch_at":"2025-03-01T08:00:00Z","updated_at")"),
            std::string::npos);
}

}  // namespace
}  // namespace api
