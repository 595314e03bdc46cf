// How the outside sources fared: one row per source, merged from what each job met.

#include <gtest/gtest.h>

#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using testing::must;

class HealthTest : public testing::StoreTest {};

TEST_F(HealthTest, LaterTimesWinAndAFailureKeepsItsOwnReason) {
  EXPECT_TRUE(must(store.source_statuses()).empty());
  const std::string t1 = "2026-07-01T12:00:00+00:00", t2 = "2026-07-01T12:00:00.250+00:00",
                    t3 = "2026-07-01T12:05:00+00:00";
  struct Case {
    const char* name;
    SourceStatus write;
    SourceStatus want;  // the forecast row afterwards
  };
  const Case cases[] = {
      {"first success", {"forecast", t1, {}, ""}, {"forecast", t1, {}, ""}},
      {"a failure keeps the success",
       {"forecast", {}, t2, "HTTP 503"},
       {"forecast", t1, t2, "HTTP 503"}},
      {"a success keeps the failure and its reason",
       {"forecast", t3, {}, ""},
       {"forecast", t3, t2, "HTTP 503"}},
      {"an earlier failure written late changes nothing",
       {"forecast", {}, t1, "timeout"},
       {"forecast", t3, t2, "HTTP 503"}},
      {"an earlier success written late changes nothing",
       {"forecast", t2, {}, ""},
       {"forecast", t3, t2, "HTTP 503"}},
      {"a later failure brings its reason",
       {"forecast", {}, t3, "rate limited"},
       {"forecast", t3, t3, "rate limited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    must(store.record_source_statuses({c.write}));
    const auto rows = must(store.source_statuses());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], c.want);
  }
  // One call writes several sources, listed by name.
  must(store.record_source_statuses({{"listing", t1, {}, ""}, {"books", {}, t1, "HTTP 500"}}));
  const auto rows = must(store.source_statuses());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SourceStatus{"books", {}, t1, "HTTP 500"}));
  EXPECT_EQ(rows[1].source, "forecast");
  EXPECT_EQ(rows[2], (SourceStatus{"listing", t1, {}, ""}));
}

TEST_F(HealthTest, JoinsAnOpenWriteScopeAndIsReadFromLedgersWithoutTheTable) {
  {
    auto scope = must(store.begin());
    must(store.record_source_statuses({{"fees", "2026-07-01T12:00:00+00:00", {}, ""}}));
    // Not committed: rolled back with the scope.
  }
  EXPECT_TRUE(must(store.source_statuses()).empty());
  // A ledger of an earlier version, read as it stands, has no source health yet.
  db.exec("DROP TABLE source_health");
  Store reader = must(Store::open_read_only(path));
  EXPECT_TRUE(must(reader.source_statuses()).empty());
  must(reader.check_tables());
}

}  // namespace
}  // namespace korrin::store
