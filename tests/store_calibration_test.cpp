// Station biases, verified forecast errors and the map of recent calibrations.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "korrin/calib.h"
#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using namespace std::chrono_literals;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Checks what the store keeps about forecast calibration. Biases are written per station and per
// station and lead, and load_bias_calibrations merges both tables into one map, limited by age.
// Verified observations are stored with their error, which calibration_errors reads back as a
// dated series for the metrics. The fixture's clock stamps each write, so the tests move it to age
// rows, and they look at the tables through plain SQL as well as through the store.
class CalibrationTest : public testing::StoreTest {
 protected:
  // Varies only what the map is keyed by and the bias it returns. The kind is fixed to Highest,
  // and the remaining figures are constants that the first test reads back from the table.
  void lead_bias(const std::string& station, std::int64_t lead, double bias) {
    must(store.upsert_station_lead_bias(
        {station, gamma::ExtremeKind::Highest, lead, bias, 2.0, 2.1, 1.4, 1.8, 30, 15}));
  }
};

TEST_F(CalibrationTest, LeadsLoadUnderTheirOwnKeyAndStationBiasUnderLeadZero) {
  must(store.upsert_station_bias({"TEST", gamma::ExtremeKind::Highest, 3.0, 4.0, 30}));
  lead_bias("TEST", 1, 1.5);
  must(store.upsert_calibration_observation(
      {"TEST", gamma::ExtremeKind::Highest, 1, "2026-07-01", 31.0, 0.8, 29.0}));

  // The station-level bias has no lead of its own and appears under lead 0. The observation adds
  // nothing to this map.
  EXPECT_EQ(must(store.load_bias_calibrations(7)),
            (BiasCalibrations{{{"TEST", gamma::ExtremeKind::Highest, 0}, {3.0}},
                              {{"TEST", gamma::ExtremeKind::Highest, 1}, {1.5}}}));
  // The error is worked out on writing as forecast less actual, 31.0 - 29.0 = 2.0, so a forecast
  // that was too warm is positive.
  EXPECT_EQ(db.rows("SELECT forecast, model_spread, actual, error, verified_ts "
                    "FROM calibration_observations"),
            (Rows{{"31.0", "0.8", "29.0", "2.0", "2026-07-01T12:00:00+00:00"}}));
  // Selecting every column also fixes their order, on which the INSERT statements without column
  // names further down depend.
  EXPECT_EQ(db.rows("SELECT * FROM station_lead_bias"),
            (Rows{{"TEST", "highest", "1", "1.5", "2.0", "2.1", "1.4", "1.8", "30", "15",
                   "2026-07-01T12:00:00+00:00"}}));
}

TEST_F(CalibrationTest, AnExactLeadZeroWinsOverTheStationLevelBias) {
  // Written in both orders: which one the map keeps must not depend on it.
  must(store.upsert_station_bias({"A", gamma::ExtremeKind::Highest, 3.0, 4.0, 30}));
  lead_bias("A", 0, 0.5);
  lead_bias("B", 0, 0.7);
  must(store.upsert_station_bias({"B", gamma::ExtremeKind::Highest, 3.0, 4.0, 30}));
  // This kind has no lead-zero row for B, so here the station-level bias must still come through.
  must(store.upsert_station_bias({"B", gamma::ExtremeKind::Lowest, -1.0, 4.0, 30}));

  EXPECT_EQ(must(store.load_bias_calibrations(7)),
            (BiasCalibrations{{{"A", gamma::ExtremeKind::Highest, 0}, {0.5}},
                              {{"B", gamma::ExtremeKind::Highest, 0}, {0.7}},
                              {{"B", gamma::ExtremeKind::Lowest, 0}, {-1.0}}}));
}

TEST_F(CalibrationTest, RowsOlderThanTheCutoffAreNotLoaded) {
  // OLD is written to both tables, under lead 1 and, by the station bias, lead 0. It therefore
  // makes up two of the five keys in the unlimited load at the end.
  lead_bias("OLD", 1, 1.0);
  must(store.upsert_station_bias({"OLD", gamma::ExtremeKind::Highest, 1.0, 1.0, 1}));
  clock.advance(24h * 7);
  lead_bias("EDGE", 1, 2.0);  // exactly 7 days old at the load below
  clock.advance(1ns);
  lead_bias("NEW", 1, 3.0);
  // Brings the total to 14 days. EDGE is now exactly 7 days old, NEW is one nanosecond younger and
  // OLD is 14 days old.
  clock.advance(24h * 7 - 1ns);

  // The cutoff is inclusive: EDGE, sitting right on it, is still loaded.
  EXPECT_EQ(must(store.load_bias_calibrations(7)),
            (BiasCalibrations{{{"EDGE", gamma::ExtremeKind::Highest, 1}, {2.0}},
                              {{"NEW", gamma::ExtremeKind::Highest, 1}, {3.0}}}));
  lead_bias("NOW", 1, 4.0);
  // With a limit of zero days the cutoff is the present moment, and a row stamped at that same
  // instant still counts.
  EXPECT_EQ(must(store.load_bias_calibrations(0)),
            (BiasCalibrations{{{"NOW", gamma::ExtremeKind::Highest, 1}, {4.0}}}));
  // A negative limit puts the cutoff in the future, which gives an empty map and not an error.
  EXPECT_EQ(must(store.load_bias_calibrations(-1)), BiasCalibrations{});
  // A limit beyond the clock's range loads everything rather than overflowing.
  EXPECT_EQ(must(store.load_bias_calibrations(std::numeric_limits<std::int64_t>::max())).size(),
            5u);
}

TEST_F(CalibrationTest, UpsertsKeepOneRowWithTheLatestValues) {
  must(store.upsert_calibration_observation(
      {"TEST", gamma::ExtremeKind::Lowest, 2, "2026-06-30", 10.0, 1.0, 12.5}));
  must(store.upsert_station_bias({"TEST", gamma::ExtremeKind::Lowest, 1.0, 2.0, 10}));
  lead_bias("TEST", 2, 1.0);
  // Moves the stamp from 12:00 to 13:30, so the rows below also show that an update renews the
  // time.
  clock.advance(90min);
  must(store.upsert_calibration_observation(
      {"TEST", gamma::ExtremeKind::Lowest, 2, "2026-06-30", 11.0, 0.5, 10.0}));
  must(store.upsert_station_bias({"TEST", gamma::ExtremeKind::Lowest, -0.5, 1.5, 12}));
  // Absent validation figures replace earlier ones with NULL.
  must(store.upsert_station_lead_bias(
      {"TEST", gamma::ExtremeKind::Highest, 2, 0.25, 1.0, std::nullopt, std::nullopt, 0.9, 20, 0}));

  // The second write replaced the values and the derived error: -2.5 from the first pair became
  // 11.0 - 10.0 = 1.0.
  EXPECT_EQ(db.rows("SELECT station, kind, lead_days, target_date, forecast, model_spread, "
                    "actual, error, verified_ts FROM calibration_observations"),
            (Rows{{"TEST", "lowest", "2", "2026-06-30", "11.0", "0.5", "10.0", "1.0",
                   "2026-07-01T13:30:00+00:00"}}));
  EXPECT_EQ(db.rows("SELECT * FROM station_bias"),
            (Rows{{"TEST", "lowest", "-0.5", "1.5", "12", "2026-07-01T13:30:00+00:00"}}));
  EXPECT_EQ(db.rows("SELECT * FROM station_lead_bias"),
            (Rows{{"TEST", "highest", "2", "0.25", "1.0", "NULL", "NULL", "0.9", "20", "0",
                   "2026-07-01T13:30:00+00:00"}}));
}

// A bias that cannot be read must not drop out silently, since a station missing from the map
// would look like one without a calibration.
TEST_F(CalibrationTest, AnUnreadableRowFailsTheWholeLoad) {
  lead_bias("GOOD", 1, 1.0);
  struct Case {
    const char* name;
    const char* bad_row;
  };
  // SQLite keeps a value that it cannot convert to the column's type, so these inserts succeed and
  // the trouble shows only on reading. The far-future stamp keeps the rows inside the age limit,
  // where the load has to read them.
  const Case cases[] = {
      {"text bias of a lead",
       "INSERT INTO station_lead_bias VALUES ('BAD', 'highest', 2, 'x', 1, NULL, NULL, 1, 1, 1, "
       "'2099-01-01T00:00:00+00:00')"},
      {"text lead",
       "INSERT INTO station_lead_bias VALUES ('BAD', 'highest', 'one', 1, 1, NULL, NULL, 1, 1, "
       "1, '2099-01-01T00:00:00+00:00')"},
      {"station bias stored as a blob",
       "INSERT INTO station_bias VALUES ('BAD', 'highest', x'00', 1, 1, "
       "'2099-01-01T00:00:00+00:00')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the previous case from both tables, so that each failure comes from the
    // row just inserted.
    db.exec("DELETE FROM station_lead_bias WHERE station = 'BAD'");
    db.exec("DELETE FROM station_bias WHERE station = 'BAD'");
    db.exec(c.bad_row);
    const auto loaded = store.load_bias_calibrations(7);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().sqlite_code, SQLITE_MISMATCH);
  }
}

TEST_F(CalibrationTest, ErrorsAreTheNewestSixtyDaysOfOneKeyOldestFirst) {
  // A key without observations gives an empty list, not an error.
  EXPECT_TRUE(must(store.calibration_errors("TEST", gamma::ExtremeKind::Highest, 1)).empty());
  // June 1 .. 30 are days 1 .. 30, July 1 .. 31 days 31 .. 61, written newest first; the
  // error of day d is d / 10.
  for (int day = 61; day >= 1; --day) {
    // Maps the running day to a date: day 30 is June 30, day 31 is July 1 and day 61 is July 31.
    // Writing backwards keeps insertion order from passing for date order.
    const std::string date =
        day <= 30 ? fmt::format("2026-06-{:02}", day) : fmt::format("2026-07-{:02}", day - 30);
    must(store.upsert_calibration_observation(
        {"TEST", gamma::ExtremeKind::Highest, 1, date, 20.0 + day / 10.0, 1.0, 20.0}));
  }
  // Other keys never mix in.
  must(store.upsert_calibration_observation(
      {"TEST", gamma::ExtremeKind::Highest, 2, "2026-08-01", 30.0, 1.0, 20.0}));
  // These rows carry a date later than any of the 61, so one that leaked in would take the last
  // place and be noticed.
  must(store.upsert_calibration_observation(
      {"TEST", gamma::ExtremeKind::Lowest, 1, "2026-08-01", 30.0, 1.0, 20.0}));
  must(store.upsert_calibration_observation(
      {"OTHER", gamma::ExtremeKind::Highest, 1, "2026-08-01", 30.0, 1.0, 20.0}));

  const auto errors = must(store.calibration_errors("TEST", gamma::ExtremeKind::Highest, 1));
  ASSERT_EQ(errors.size(), 60u);
  EXPECT_EQ(errors.front().first, "2026-06-02");  // June 1, the oldest, is left out
  // June 2 is day 2, with a forecast of 20.2 against 20.0. The difference is not exact in binary,
  // hence the tolerance.
  EXPECT_NEAR(errors.front().second, 0.2, 1e-9);
  EXPECT_EQ(errors.back().first, "2026-07-31");
  EXPECT_NEAR(errors.back().second, 6.1, 1e-9);
  // Pairs compare by date first, and dates in this form sort as text in calendar order.
  EXPECT_TRUE(std::is_sorted(errors.begin(), errors.end()));
  // Ready for the metrics as they are.
  const auto metrics = calib::calibration_metrics(errors);
  ASSERT_TRUE(metrics.has_value());
  // The metrics accept all 60 errors but report a count of 30.
  EXPECT_EQ(metrics->n, 30u);
}

TEST_F(CalibrationTest, AnUnreadableErrorFailsTheReader) {
  db.exec(
      "INSERT INTO calibration_observations VALUES ('TEST', 'highest', 1, '2026-07-01', 1, 1, 1, "
      "'x', 't')");
  const auto errors = store.calibration_errors("TEST", gamma::ExtremeKind::Highest, 1);
  ASSERT_FALSE(errors.has_value());
  EXPECT_EQ(errors.error().sqlite_code, SQLITE_MISMATCH);
}

}  // namespace
}  // namespace korrin::store
