// A mirror's kept history through the service's own handler: the listing
// endpoint and the count every mirror answer carries.
#include "service_fixture.h"

namespace api {
namespace {

using json = nlohmann::json;

// Tests the kept history by writing rows straight into the store and reading them back through the
// handler, so no sync run is needed. Mirrors come from the creation endpoint, and the ids it
// answers are what the store calls and the request paths use. Since the listing may be served as
// kept from an earlier request, the tests alternate writes and reads to catch stale counts. The
// last one takes the history table away to see how both endpoints report a failed read.
class HistoryAPI : public ServiceTest {
 protected:
  int64_t create(const std::string& source) {
    json m = expect(call("POST", "/api/v1/mirrors", json{{"source_url", source}}.dump()), 201);
    EXPECT_EQ(m["kept_refs"], 0);  // ids are never reused: a new mirror has kept nothing
    return m["id"].get<int64_t>();
  }

  // A failed assertion leaves only this helper, not the calling test, which then goes on to its
  // own checks.
  void keep(int64_t id, std::vector<store::HistoryEntry> entries) {
    ASSERT_TRUE(st->AddHistory(id, entries).ok());
  }

  // The parsed time is dereferenced unchecked, so callers must pass a valid RFC 3339 text.
  static store::HistoryEntry entry(std::string ref, std::string kept, std::string old,
                                   std::string now, const char* at) {
    store::HistoryEntry h;
    h.Ref = std::move(ref);
    h.KeptRef = std::move(kept);
    h.Old = std::move(old);
    h.New = std::move(now);
    h.At = *core::ParseRFC3339(at);
    return h;
  }

  std::string path(int64_t id) { return "/api/v1/mirrors/" + std::to_string(id); }
};
INSTANTIATE_TEST_SUITE_P(, HistoryAPI, fake::Backends(), fake::BackendName());

TEST_P(HistoryAPI, KeptRefsNewestFirst) {
  const int64_t a = create("https://H/O/a"), b = create("https://H/O/b");
  Response empty = call("GET", path(a) + "/history");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"history\":[]}\n");

  const std::string k1 = "refs/ferncot/overwritten/20250301T080509Z/";
  const std::string k2 = "refs/ferncot/overwritten/20250302T000000Z/";
  // Two entries share one time: the listing must put them after the later entry and keep main
  // ahead of v1.
  keep(a, {entry("refs/heads/main", k1 + "refs/heads/main", "aaa", "bbb", "2025-03-01T08:05:09Z"),
           entry("refs/tags/v1", k1 + "refs/tags/v1", "ccc", "", "2025-03-01T08:05:09Z")});
  keep(a, {entry("refs/heads/main", k2 + "refs/heads/main", "bbb", "ddd", "2025-03-02T00:00:00Z")});
  // Belongs to the other mirror, so it would show in a's listing if rows were not filtered by
  // mirror.
  keep(b, {entry("refs/heads/x", k1 + "refs/heads/x", "eee", "fff", "2025-03-01T08:05:09Z")});

  Response r = call("GET", path(a) + "/history");
  expect(r, 200);
  // Comparing raw text also pins the key order, the final newline, and that an empty new value is
  // written out as "".
  EXPECT_EQ(
      r.body,
      "{\"history\":["
      "{\"ref\":\"refs/heads/main\",\"kept_ref\":\"" +
          k2 +
          "refs/heads/main\",\"old\":\"bbb\",\"new\":\"ddd\",\"at\":\"2025-03-02T00:00:00Z\"},"
          "{\"ref\":\"refs/heads/main\",\"kept_ref\":\"" +
          k1 +
          "refs/heads/main\",\"old\":\"aaa\",\"new\":\"bbb\",\"at\":\"2025-03-01T08:05:09Z\"},"
          "{\"ref\":\"refs/tags/v1\",\"kept_ref\":\"" +
          k1 + "refs/tags/v1\",\"old\":\"ccc\",\"new\":\"\",\"at\":\"2025-03-01T08:05:09Z\"}]}\n");
}

// The listing is kept between requests; a run that keeps something must
// show in the counts at once.
TEST_P(HistoryAPI, EveryMirrorAnswerCarriesItsCount) {
  const int64_t a = create("https://H/O/a"), b = create("https://H/O/b");
  auto counts = [&] {
    json list = expect(call("GET", "/api/v1/mirrors"), 200)["mirrors"];
    std::map<int64_t, int64_t> out;
    for (const auto& m : list) out[m["id"].get<int64_t>()] = m["kept_refs"].get<int64_t>();
    return out;
  };
  // This first read also gives the service a listing to keep; without it the next count could not
  // be stale.
  EXPECT_EQ(counts(), (std::map<int64_t, int64_t>{{a, 0}, {b, 0}}));
  keep(a, {entry("refs/heads/m", "refs/ferncot/overwritten/20250301T080509Z/refs/heads/m", "1", "2",
                 "2025-03-01T08:05:09Z"),
           entry("refs/heads/n", "refs/ferncot/overwritten/20250301T080509Z/refs/heads/n", "1", "",
                 "2025-03-01T08:05:09Z")});
  EXPECT_EQ(counts(), (std::map<int64_t, int64_t>{{a, 2}, {b, 0}}));
  EXPECT_EQ(expect(call("PATCH", path(a), R"({"enabled":false})"), 200)["kept_refs"], 2);
  // The cutoff lies after both 2025 entries, so the count falls from 2 to 0.
  ASSERT_TRUE(st->DeleteHistoryBefore(a, *core::ParseRFC3339("2026-01-01T00:00:00Z")).ok());
  EXPECT_EQ(counts(), (std::map<int64_t, int64_t>{{a, 0}, {b, 0}}));
}

TEST_P(HistoryAPI, StoreErrorsAreAnsweredWithTheirText) {
  const int64_t a = create("https://H/O/a");
  // The mirror listing fails as well, because its counts come from this table.
  sql("ALTER TABLE kept_refs RENAME TO gone");
  for (const std::string& target : {path(a) + "/history", std::string("/api/v1/mirrors")}) {
    Response r = call("GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_NE(r.body.find("kept_refs"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace api
