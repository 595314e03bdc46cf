// Funnel counts of paper cycles and the record of resolved events.

#include <gtest/gtest.h>

#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;

// Checks two records the store keeps: the funnel counts of paper cycles, of which the latest can
// be read back, and the single settlement of an event. Rows are stamped by the fixture's clock,
// which the tests move between writes to tell them apart.
class CyclesTest : public testing::StoreTest {};

TEST_F(CyclesTest, LatestCycleIsTheLastWrittenStampedNow) {
  EXPECT_EQ(must(store.latest_paper_cycle()), std::nullopt);

  paper::Funnel first{3, 2, 0, 0, 3, 0, 0, 0};
  must(store.insert_paper_cycle(first));
  // The extra 250 ms shows that a fraction of a second is kept. A whole second is written without
  // one, as the first row's stamp shows.
  clock.advance(5min + 250ms);
  paper::Funnel second{8, 5, 1, 2, 3, 4, 5, 6};
  const std::int64_t id = must(store.insert_paper_cycle(second));
  EXPECT_EQ(id, 2);

  EXPECT_EQ(must(store.latest_paper_cycle()),
            (paper::CycleRow{"2026-07-01T12:05:00.250+00:00", second}));
  EXPECT_EQ(db.text("SELECT ts FROM paper_cycles WHERE id = 1"), "2026-07-01T12:00:00+00:00");
}

TEST_F(CyclesTest, CountsBeyondSignedRangeAreRefused) {
  paper::Funnel huge;
  // All bits set is 2^64 - 1, above the 2^63 - 1 that an SQLite integer can hold. The insert is
  // refused whole, leaving no row.
  huge.new_orders = ~std::uint64_t{0};
  EXPECT_EQ(store.insert_paper_cycle(huge).error().message,
            "paper cycle count does not fit a signed 64-bit integer");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_cycles"), 0);
}

TEST_F(CyclesTest, OneSettlementPerEvent) {
  EXPECT_EQ(must(store.settlement("ev")), std::nullopt);
  EXPECT_TRUE(must(
      store.insert_settlement({"ev", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "20°C"})));
  clock.advance(1h);
  // The second insert reports false and changes nothing: the first label and its stamp both
  // survive.
  EXPECT_FALSE(must(
      store.insert_settlement({"ev", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "21°C"})));
  EXPECT_EQ(must(store.settlement("ev")),
            (Settlement{"ev", "Test", gamma::ExtremeKind::Highest, "2099-01-01", "20°C",
                        "2026-07-01T12:00:00+00:00"}));
}

}  // namespace
}  // namespace korrin::store
