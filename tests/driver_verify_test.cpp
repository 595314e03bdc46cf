// What verification reads from the ledger: one case per settled event and lead (the last scan
// of the lead, buckets in temperature order, the lead in the station's own date), the market's
// normalised mids, and ensembles per model and family against the observed extreme.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/verify_command.h"
#include "jobs/verify_reader.h"
#include "korrin/prob.h"
#include "support/config_text.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace korrin::driver {
namespace {

using store::testing::must;
using store::testing::StoreTest;

clock::WallTime utc(int day, int hour) {
  return clock::WallTime(date::sys_days(date::year{2026} / 7 / day)) + std::chrono::hours(hour);
}

void ignore(const verify::EnsembleCase&) {}

// Shanghai is UTC+8: 18:00Z on July 16 is already July 17 there.
constexpr const char* kStations =
    "[[station]]\ncode='ZSPD'\ncity='Shanghai'\nlatitude=31\nlongitude=121\n"
    "timezone='Asia/Shanghai'\n";

class VerifyReaderTest : public StoreTest {
 protected:
  VerifyReaderTest() {
    config.spread_factor = 1.0;
    clock.set(utc(15, 0));
    must(store.upsert_station_lead_bias(
        {"ZSPD", gamma::ExtremeKind::Lowest, 1, 0.5, 0.5, std::nullopt, std::nullopt, 0.8, 30, 0}));
  }

  // One scan of the event: a snapshot per bucket with YES quotes and probabilities, the
  // corrected probability left out on "26°C" when `lacks_corrected`.
  void scan(clock::WallTime at, std::int64_t batch, double shift, bool lacks_corrected = false) {
    clock.set(at);
    const std::vector<std::pair<std::string, double>> buckets = {
        {"27°C", 0.5}, {"25°C or below", 0.1}, {"28°C or above", 0.1}, {"26°C", 0.3}};
    for (const auto& [label, p] : buckets) {
      store::Snapshot s = StoreTest::snapshot("sh", label, std::nullopt, std::nullopt);
      s.city = "Shanghai";
      s.kind = gamma::ExtremeKind::Lowest;
      s.target_date = "2026-07-18";
      s.best_bid = p - 0.02 + shift;
      s.best_ask = p + 0.02 + shift;
      s.model_prob = p;
      if (!(lacks_corrected && label == "26°C")) s.model_prob_corr = p;
      s.model_prob_family = p;
      s.model_prob_family_corr = p;
      s.forecast_batch_id = batch;
      must(store.insert_snapshot(s));
    }
  }

  config::Config config;
  Stations stations = must(Stations::parse(kStations, "stations"), "stations");
};

TEST_F(VerifyReaderTest, OneCasePerLeadFromItsLastScanInTheStationsDate) {
  clock.set(utc(16, 0));
  const auto batch = must(store.insert_forecast_batch(
      "ZSPD", "2026-07-18", gamma::ExtremeKind::Lowest,
      {{"ecmwf_ifs025", {26.0, 27.0}}, {"ecmwf_aifs025", {27.0}}, {"gfs_seamless", {28.0}}}));
  scan(utc(16, 1), batch, 0.0);          // lead 2 (July 16, 09:01 local)
  scan(utc(16, 18), batch, 0.04, true);  // lead 1 (July 17, 02:00 local)
  scan(utc(17, 3), batch, 0.02);         // lead 1, the later scan: it counts
  scan(utc(18, 18), batch, 0.0);         // after the day: left out
  must(store.insert_settlement(
      {"sh", "Shanghai", gamma::ExtremeKind::Lowest, "2026-07-18", "27°C"}));
  // An event without a settlement is not read.
  clock.set(utc(17, 4));
  store::Snapshot open = StoreTest::snapshot("open", "20°C", std::nullopt, std::nullopt);
  open.forecast_batch_id = batch;
  must(store.insert_snapshot(open));
  must(store.upsert_calibration_observation(
      {"ZSPD", gamma::ExtremeKind::Lowest, 1, "2026-07-18", 26.8, 0.5, 27.0}));

  std::vector<verify::EnsembleCase> ensembles;
  const VerifyInputs in =
      must(read_verify_inputs(store, stations, config, 30, {},
                              [&](const verify::EnsembleCase& c) { ensembles.push_back(c); }),
           "read");
  EXPECT_EQ(in.ensemble_cases, ensembles.size());
  EXPECT_EQ(in.events, 1u);
  EXPECT_EQ(in.events_skipped, 0u);
  ASSERT_EQ(in.cases.size(), 2u);
  const verify::EventCase& lead1 = in.cases[0];
  const verify::EventCase& lead2 = in.cases[1];
  EXPECT_EQ(lead1.lead_days, 1);
  EXPECT_EQ(lead2.lead_days, 2);
  EXPECT_EQ(lead1.station, "ZSPD");
  EXPECT_EQ(lead1.kind, "lowest");
  // Temperature order: 25 or below, 26, 27, 28 or above; 27°C won.
  EXPECT_EQ(lead1.winner, 2u);
  const std::vector<double> model = {0.1, 0.3, 0.5, 0.1};
  EXPECT_EQ(lead1.probs[0], model);
  // The later scan of lead 1 has every corrected probability.
  EXPECT_EQ(lead1.probs[1], model);
  // Its mids (p + 0.02) sum to 1.08: the market's distribution is them over 1.08.
  ASSERT_TRUE(lead1.market_sum);
  EXPECT_NEAR(*lead1.market_sum, 1.08, 1e-12);
  const auto& market = *lead1.probs[static_cast<std::size_t>(verify::Column::Market)];
  for (std::size_t i = 0; i < model.size(); ++i)
    EXPECT_NEAR(market[i], (model[i] + 0.02) / 1.08, 1e-12);

  // One ensemble case per model at lead 2 (the batch was fetched on July 17 local), and one
  // per family of more than its own name; corrected members shifted by the lead's bias only
  // when one is stored for that lead (lead 1 here).
  std::map<std::string, const verify::EnsembleCase*> by_model;
  for (const auto& e : ensembles) by_model[e.model] = &e;
  ASSERT_TRUE(by_model.contains("ecmwf_ifs025"));
  ASSERT_TRUE(by_model.contains("ecmwf"));
  const auto& ecmwf = *by_model["ecmwf"];
  auto pooled = ecmwf.raw;
  std::sort(pooled.begin(), pooled.end());
  EXPECT_EQ(pooled, (std::vector<double>{26.0, 27.0, 27.0}));
  EXPECT_EQ(ecmwf.observed, 27.0);
  EXPECT_EQ(ecmwf.lead_days, by_model["ecmwf_ifs025"]->lead_days);
  const auto& ifs = *by_model["ecmwf_ifs025"];
  const double bias = ifs.lead_days == 1 ? 0.5 : 0.0;
  EXPECT_EQ(ifs.corrected, prob::calibrate_members(ifs.raw, bias, config.spread_factor));
}

TEST_F(VerifyReaderTest, AColumnMissingOnABucketAndAMissingQuoteLeaveThatColumnOut) {
  clock.set(utc(16, 0));
  const auto batch = must(store.insert_forecast_batch(
      "ZSPD", "2026-07-18", gamma::ExtremeKind::Lowest, {{"gfs_seamless", {28.0}}}));
  scan(utc(16, 18), batch, 0.0, true);
  clock.set(utc(16, 19));
  store::Snapshot unquoted = StoreTest::snapshot("sh", "29°C", std::nullopt, std::nullopt);
  unquoted.forecast_batch_id = batch;
  must(store.insert_snapshot(unquoted));
  must(store.insert_settlement(
      {"sh", "Shanghai", gamma::ExtremeKind::Lowest, "2026-07-18", "26°C"}));
  const VerifyInputs in = must(read_verify_inputs(store, stations, config, 30, {}, ignore), "read");
  ASSERT_EQ(in.cases.size(), 1u);
  EXPECT_TRUE(in.cases[0].probs[0]);
  EXPECT_FALSE(in.cases[0].probs[1]);  // "26°C" lacks it
  EXPECT_FALSE(in.cases[0].probs[static_cast<std::size_t>(verify::Column::Market)]);
  EXPECT_FALSE(in.cases[0].market_sum);
  // A range of target dates that holds none reads nothing.
  const VerifyInputs none =
      must(read_verify_inputs(store, stations, config, 30,
                              {date::year{2026} / 7 / 19, date::year{2026} / 7 / 31}, ignore),
           "read");
  EXPECT_EQ(none.events, 0u);
  EXPECT_TRUE(none.cases.empty());
}

// `korrin verify` over the same ledger in its three forms; a sample too small is said, and a
// range without events says there is nothing to verify.
TEST_F(VerifyReaderTest, TheCommandPrintsTablesCsvAndJson) {
  clock.set(utc(16, 0));
  const auto batch = must(store.insert_forecast_batch(
      "ZSPD", "2026-07-18", gamma::ExtremeKind::Lowest, {{"gfs_seamless", {27.0, 28.0}}}));
  scan(utc(16, 18), batch, 0.0);
  must(store.insert_settlement(
      {"sh", "Shanghai", gamma::ExtremeKind::Lowest, "2026-07-18", "27°C"}));
  test_support::TempDir files;
  files.write("stations.toml", kStations);
  const auto config = files.write("korrin.toml", test_support::config_head(15, "unused.db"));
  const auto run = [&](VerifyOptions options) {
    options.db = path;
    std::ostringstream out, err;
    EXPECT_EQ(run_verify(config, options, out, err), 0) << err.str();
    return out.str();
  };
  VerifyOptions table;
  const std::string text = run(table);
  EXPECT_NE(text.find("1 event cases from 1 settled events (0 gave none)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("too few cases (< 10)"), std::string::npos) << text;

  VerifyOptions csv;
  csv.format = VerifyFormat::Csv;
  const std::string lines = run(csv);
  EXPECT_EQ(lines.rfind("lead,column,n,days,brier,rps,log,floor_hits,sample,brier_skill,", 0), 0u)
      << lines;
  EXPECT_NE(lines.find("\n1,market,1,1,,,,0,too_few_cases,"), std::string::npos) << lines;

  VerifyOptions json;
  json.format = VerifyFormat::Json;
  json.by = verify::GroupBy::City;
  const auto report = nlohmann::json::parse(run(json));
  EXPECT_EQ(report["group_by"], "city");
  EXPECT_EQ(report["cases"], 1);
  EXPECT_EQ(report["rows"][0]["key"], "Shanghai");
  EXPECT_TRUE(report["rows"][0]["columns"]["raw"]["brier"].is_null());
  EXPECT_EQ(report["reliability"]["raw"]["pairs"], 4);

  VerifyOptions later;
  later.range.from = date::year{2026} / 8 / 1;
  EXPECT_EQ(run(later).rfind("nothing to verify", 0), 0u);
}

}  // namespace
}  // namespace korrin::driver
