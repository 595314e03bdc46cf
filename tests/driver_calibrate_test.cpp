// The calibration job over a real ledger file: stored forecast batches verified against
// recorded station observations, then per station, kind and lead biases.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jobs/calibrate.h"
#include "jobs/context.h"
#include "korrin/config.h"
#include "support/recorded_sources.h"
#include "support/store_fixture.h"

namespace korrin::driver {
namespace {

using json = nlohmann::json;
using openmeteo::ModelEnsemble;
using store::testing::must;
using test_support::kStations;
using test_support::report;
using test_support::utc_instant;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kRequired = {"ecmwf_ifs025", "ecmwf_aifs025", "gfs_seamless"};

std::vector<ModelEnsemble> ensembles(std::vector<double> ifs, std::vector<double> aifs,
                                     std::vector<double> gfs) {
  std::vector<ModelEnsemble> out = {{"ecmwf_ifs025", std::move(ifs)},
                                    {"ecmwf_aifs025", std::move(aifs)},
                                    {"cma_grapes_global", {99.0}}};
  if (!gfs.empty()) out.push_back({"gfs_seamless", std::move(gfs)});
  return out;
}

TEST(ForecastFigure, AveragesModelMeansWithinFamiliesThenOverFamilies) {
  // ecmwf: (21 + 23) / 2 = 22; ncep_gfs: 18. A plain member mean would be 20.2, a plain
  // model mean 20.67; the deterministic model never counts.
  EXPECT_EQ(forecast_figure(ensembles({20, 22}, {23}, {17, 19}), kRequired),
            (ForecastFigure{20.0, 5.0}));
  EXPECT_EQ(forecast_figure(ensembles({20, 22}, {23}, {}), kRequired), std::nullopt);
  auto empty_members = ensembles({20, 22}, {}, {17});
  EXPECT_EQ(forecast_figure(empty_members, kRequired), std::nullopt);
  EXPECT_EQ(forecast_figure(ensembles({20}, {23}, {17}), {}), std::nullopt);
}

class CalibrateTest : public store::testing::StoreTest {
 protected:
  CalibrateTest()
      : stations(Stations::parse(kStations, "stations.toml").value()),
        cache(60),
        context{config, settings, stations, store, sources, cache} {
    config.models = kRequired;
  }

  void batch(const std::string& fetched_utc, const std::string& station,
             const std::string& target_date, std::vector<ModelEnsemble> e) {
    clock.set(utc_instant(fetched_utc));
    must(store.insert_forecast_batch(station, target_date, gamma::ExtremeKind::Highest, e));
  }

  CalibrateReport calibrate_at(const std::string& utc) {
    clock.set(utc_instant(utc));
    return must(calibrate(context), "calibrate");
  }

  config::Config config;
  DriverSettings settings;
  Stations stations;
  test_support::RecordedSources sources;
  openmeteo::ForecastCache cache;
  Context context;
};

// New York's 1 November 2026 runs 25 hours (EDT to EST at 02:00 local), from 04:00Z on the
// 1st to 05:00Z on the 2nd; its highest, 16.0 C, is read in the 25th hour.
TEST_F(CalibrateTest, VerifiesTheNewestCompleteBatchPerLocalLeadAndRecomputesTouchedBiases) {
  sources.observations_by_station["KLGA"] = json::array({
      report("2026-11-01T03:50:00Z", 25.0),  // 31 October, local
      report("2026-11-01T04:50:00Z", 12.0), report("2026-11-01T18:50:00Z", 15.0),
      report("2026-11-02T04:30:00Z", 16.0),  // 23:30 EST
      report("2026-11-02T05:10:00Z", 30.0),  // 2 November, local
  });
  // Shanghai's reports start at 10:00 local: its day is not observed in full.
  sources.observations_by_station["ZSPD"] = json::array({
      report("2026-11-01T02:00:00Z", 20.0),
      report("2026-11-01T17:00:00Z", 21.0),
  });

  // 22:00 EDT on 30 October: two local days ahead (the UTC date would say one).
  batch("2026-10-31T02:00:00Z", "KLGA", "2026-11-01", ensembles({18, 20}, {19}, {15}));
  // Two batches one day ahead: the newer one counts.
  batch("2026-10-31T15:00:00Z", "KLGA", "2026-11-01", ensembles({30}, {30}, {30}));
  batch("2026-10-31T20:00:00Z", "KLGA", "2026-11-01", ensembles({18, 20}, {21}, {17}));
  // On the day: the newest batch lacks a required model, so the older complete one counts.
  batch("2026-11-01T10:00:00Z", "KLGA", "2026-11-01", ensembles({16}, {16}, {17}));
  batch("2026-11-01T12:00:00Z", "KLGA", "2026-11-01", ensembles({40}, {40}, {}));
  // Fetched after the day (01:00 EST on 2 November): no lead.
  batch("2026-11-02T06:00:00Z", "KLGA", "2026-11-01", ensembles({50}, {50}, {50}));
  batch("2026-10-31T02:00:00Z", "ZSPD", "2026-11-01", ensembles({20}, {20}, {20}));
  batch("2026-10-31T02:00:00Z", "EGLL", "2026-11-01", ensembles({20}, {20}, {20}));

  // Fourteen earlier days one day ahead, verified by earlier runs, each 1.0 C warm.
  for (int d = 17; d <= 30; ++d) {
    must(store.upsert_calibration_observation(
        {"KLGA", gamma::ExtremeKind::Highest, 1, fmt::format("2026-10-{}", d), 21.0, 0.5, 20.0}));
  }

  // 23:45 EST: a day after local midnight, but the day is not over.
  EXPECT_EQ(calibrate_at("2026-11-02T04:45:00Z").observations, 0u);

  const CalibrateReport first = calibrate_at("2026-11-02T07:00:00Z");
  EXPECT_EQ(first.observations, 3u);
  EXPECT_EQ(first.biases, 1u);  // lead 1 reaches 15 days; leads 0 and 2 have one each
  const char* kDay =
      "SELECT lead_days, forecast, model_spread, actual, error FROM calibration_observations "
      "WHERE target_date = '2026-11-01' ORDER BY station, lead_days";
  // lead 0: (16 + 16) / 2 = 16 and 17 -> 16.5; lead 1: (19 + 21) / 2 = 20 and 17 -> 18.5;
  // lead 2: (19 + 19) / 2 = 19 and 15 -> 17.
  const Rows want = {{"0", "16.5", "1.0", "16.0", "0.5"},
                     {"1", "18.5", "4.0", "16.0", "2.5"},
                     {"2", "17.0", "4.0", "16.0", "1.0"}};
  EXPECT_EQ(db.rows(kDay), want);

  // Lead 1 over 15 days: fourteen errors of 1.0 and one of 2.5.
  EXPECT_EQ(db.rows("SELECT station, kind, lead_days, n, validation_n, validation_raw_mae, "
                    "corrected_mae FROM station_lead_bias"),
            (Rows{{"KLGA", "highest", "1", "15", "0", "NULL", "NULL"}}));
  EXPECT_NEAR(db.real("SELECT bias FROM station_lead_bias"), 16.5 / 15, 1e-12);
  EXPECT_NEAR(db.real("SELECT raw_mae FROM station_lead_bias"), 16.5 / 15, 1e-12);
  EXPECT_NEAR(db.real("SELECT residual_sd FROM station_lead_bias"),
              std::sqrt((14 * 0.1 * 0.1 + 1.4 * 1.4) / 15), 1e-12);
  EXPECT_EQ(sources.observation_calls["KLGA"], 1);

  // A second run rewrites the same rows with the same figures.
  const CalibrateReport second = calibrate_at("2026-11-02T08:00:00Z");
  EXPECT_EQ(second.observations, 3u);
  EXPECT_EQ(db.rows(kDay), want);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM calibration_observations"), 17);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM station_lead_bias"), 1);
  EXPECT_NEAR(db.real("SELECT bias FROM station_lead_bias"), 16.5 / 15, 1e-12);
}

}  // namespace
}  // namespace korrin::driver
