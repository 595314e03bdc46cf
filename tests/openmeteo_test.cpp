// Response-key attribution, completeness, ensemble responses read into daily extremes, and the
// forecast cache.

#include "korrin/openmeteo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/paths.h"

namespace korrin::openmeteo {
namespace {

using date::days;
using gamma::ExtremeKind;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr date::year_month_day ymd(int y, unsigned m, unsigned d) {
  return date::year(y) / date::month(m) / date::day(d);
}

TEST(KeyMatchesModel, ContainmentAndTheGfsAlias) {
  struct Case {
    const char* key;
    const char* model;
    bool want;
  };
  // "ncep_gefs_seamless" does not contain "gfs_seamless", so that pair needs an alias. It covers
  // this one name in one direction: "ncep_gefs025" is not GFS here, and a "ncep_gefs025" selector
  // does not match the seamless key. An "icon_seamless_eps" key also contains "icon_seamless", so
  // several selectors may match one key, and the parser has to choose between them.
  const Case cases[] = {
      {"temperature_2m_member01_ncep_gefs_seamless", "gfs_seamless", true},
      {"temperature_2m_member01_ecmwf_ifs025_ensemble", "ecmwf_ifs025", true},
      {"temperature_2m_member01_icon_seamless_eps", "gfs_seamless", false},
      {"temperature_2m_member01_icon_seamless_eps", "icon_seamless", true},
      {"temperature_2m_gfs_seamless", "gfs_seamless", true},
      {"temperature_2m_member01_ncep_gefs025", "gfs_seamless", false},
      {"temperature_2m_member01_ncep_gefs_seamless", "ncep_gefs025", false},
      {"temperature_2m_member01_ECMWF_IFS025_ensemble", "ecmwf_ifs025", false},
      {"temperature_2m_member01", "gem_global", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + c.model);
    EXPECT_EQ(key_matches_model(c.key, c.model), c.want);
  }
}

TEST(MissingRequiredModels, OnlyRequiredNamesCount) {
  const std::vector<std::string> three = {"ecmwf", "gfs", "icon"};
  struct Case {
    const char* name;
    std::vector<ModelEnsemble> out;
    std::vector<std::string> required;
    std::vector<std::string> want;
  };
  // Only names are compared, and case matters. The answer follows the required list, including its
  // duplicates, so asking for "gfs" twice reports it twice. An ensemble with no members still
  // counts as present, so this check says nothing about how much data a model brought.
  const Case cases[] = {
      {"an extra model masks nothing", {{"ecmwf", {1.0}}, {"cma", {2.0}}}, three, {"gfs", "icon"}},
      {"complete without the optional model",
       {{"icon", {1.0}}, {"ecmwf", {1.0}}, {"gfs", {1.0}}},
       three,
       {}},
      {"empty required list", {}, {}, {}},
      {"an ensemble without members is present", {{"gfs", {}}}, {"gfs"}, {}},
      {"duplicates kept, case-sensitive", {{"GFS", {1.0}}}, {"gfs", "gfs"}, {"gfs", "gfs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_required_models(c.out, c.required), c.want);
  }
}

// ---- Ensemble responses ----

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty string,
  // which then fails as a parse error in the test that uses it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string gem_response() {
  return read_file(korrin::test_support::source_dir().string() +
                   "/tests/fixtures/open-meteo/"
                   "gem_global_ensemble_whistler_2025-12-14_temperature_2m.json");
}

TEST(ParseDailyExtremes, RealSingleModelResponse) {
  const std::string body = gem_response();
  struct Case {
    const char* zone;
    ExtremeKind kind;
    std::vector<double> want;
  };
  // Each list holds 21 values, one per member and not one per day, in member order and compared
  // exactly. The second case reads the same body with another day window and the other extreme, so
  // it fails if the response's own GMT day is used.
  const Case cases[] = {
      {"UTC", ExtremeKind::Highest, {3.1, 2.8, 4.6, 4.6, 3.7, 1.9, 4.2, 4.7, 4.6, 2.5, 2.0,
                                     2.7, 3.5, 1.9, 3.3, 2.8, 3.3, 2.5, 1.5, 4.7, 2.5}},
      // The response is in GMT; the local day of Vancouver runs 08:00 to 08:00 UTC.
      {"America/Vancouver", ExtremeKind::Lowest, {-3.2, -3.0, -2.5, -2.5, -3.5, -4.6, -3.3,
                                                  -2.8, -3.2, -3.2, -4.2, -3.2, -3.2, -3.3,
                                                  -2.9, -3.1, -3.8, -3.3, -3.6, -3.6, -3.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const auto got = parse_daily_extremes_text(body, {"gem_global"}, *date::locate_zone(c.zone),
                                               ymd(2025, 12, 15), c.kind);
    ASSERT_TRUE(got) << got.error().message;
    // Checked before indexing, since element 0 of an empty result must not be read.
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], (ModelEnsemble{"gem_global", c.want}));
  }
}

// A response of `hours` hourly values from `start`, one series per key, written either as
// local ISO times at `offset_s` or as Unix seconds.
json response(date::sys_seconds start, int hours, int offset_s, bool unix_times,
              const std::vector<std::pair<std::string, std::vector<json>>>& series) {
  // The "timezone" text stays "GMT" even when the offset is one hour, so a test with such an
  // offset passes only if the numeric offset is what gets applied.
  json body = {{"utc_offset_seconds", offset_s}, {"timezone", "GMT"}};
  json times = json::array();
  for (int i = 0; i < hours; ++i) {
    // Index i means i hours after `start` in UTC, whatever the offset. Spikes can therefore be
    // placed by UTC hour, and only the written text shifts.
    const date::sys_seconds t = start + std::chrono::hours(i);
    if (unix_times) {
      times.push_back(t.time_since_epoch().count());
    } else {
      // With an offset of 3600, the first hour of 10 January is written "2026-01-10T01:00";
      // subtracting the offset has to lead back to 00:00 UTC.
      times.push_back(date::format("%Y-%m-%dT%H:%M", t + std::chrono::seconds(offset_s)));
    }
  }
  body["hourly"]["time"] = times;
  // Lengths are not checked, so callers must supply `hours` values per series. The JSON object
  // sorts its keys, which loses the order given here; tests cannot rely on it for the order of
  // members.
  for (const auto& [key, values] : series) body["hourly"][key] = values;
  return body;
}

// `hours` values of `base`, with `spikes` (hour index -> value) laid over them.
std::vector<json> flat(int hours, json base, const std::vector<std::pair<int, json>>& spikes = {}) {
  // Spike indexes must be below `hours`, as the access is unchecked. A later spike on the same
  // index replaces an earlier one.
  std::vector<json> out(static_cast<std::size_t>(hours), base);
  for (const auto& [i, v] : spikes) out[static_cast<std::size_t>(i)] = v;
  return out;
}

TEST(ParseDailyExtremes, AttributionAndLocalDays) {
  using std::chrono::hours;
  // Starting at midnight UTC makes hours 0 to 23 the 10th and 24 to 47 the 11th, which is how the
  // spikes below are placed.
  const date::sys_seconds jan10{date::sys_days(ymd(2026, 1, 10))};
  const date::sys_seconds mar7{date::sys_days(ymd(2026, 3, 7))};
  // Holds both "icon_seamless" and the longer "icon_seamless_eps", so one key matches two
  // selectors. The longest must win, or the members would be credited to the wrong model.
  const std::vector<std::string> multi = {"ecmwf_ifs025", "gfs_seamless", "icon_seamless",
                                          "icon_seamless_eps"};
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> selectors;
    const char* zone;
    date::year_month_day day;
    ExtremeKind kind;
    // Ensembles follow the order of the selectors. A selector that ends up with no series is
    // absent here, not listed with an empty member list.
    std::vector<ModelEnsemble> want;
  };
  // In the first case 9.0 at hour 30 is on the 11th and counts, while 8.0 at hour 3 is on the 10th
  // and does not. The series without a member number comes first: for GFS that gives 6 then 7,
  // although "member02" sorts before "ncep" among the keys. A bare "temperature_2m" belongs to the
  // only selector. In New York's short day hours 29 to 51 count, 23 in all; in the long one hours
  // 28 to 52, 25 in all. The spikes at 28 and 52, or 27 and 53, lie just outside.
  const Case cases[] = {
      {"several models: member order, longest selector, other keys ignored",
       response(jan10, 48, 0, false,
                {{"temperature_2m_member01_ecmwf_ifs025_ensemble", flat(48, 5.0, {{30, 9.0}})},
                 {"temperature_2m_ecmwf_ifs025_ensemble", flat(48, 4.0)},
                 {"temperature_2m_member02_ncep_gefs_seamless", flat(48, 7.0)},
                 {"temperature_2m_ncep_gefs_seamless", flat(48, 6.0, {{3, 8.0}})},
                 {"temperature_2m_member01_icon_seamless_eps", flat(48, 1.0)},
                 {"temperature_2m_member01_gem_global_ensemble", flat(48, 2.0)},
                 {"precipitation_member01_ecmwf_ifs025_ensemble", flat(48, 0.5)}}),
       multi,
       "UTC",
       ymd(2026, 1, 11),
       ExtremeKind::Highest,
       {{"ecmwf_ifs025", {4.0, 9.0}}, {"gfs_seamless", {6.0, 7.0}}, {"icon_seamless_eps", {1.0}}}},
      {"a member without a value on the day is left out; nulls skipped",
       response(jan10, 48, 0, false,
                {{"temperature_2m_member01_ecmwf_ifs025_ensemble", flat(48, nullptr, {{2, 3.0}})},
                 {"temperature_2m_ecmwf_ifs025_ensemble", flat(48, nullptr, {{40, -1.5}})},
                 {"temperature_2m_gfs_seamless", flat(48, 2.0, {{30, nullptr}})}}),
       {"ecmwf_ifs025", "gfs_seamless"},
       "UTC",
       ymd(2026, 1, 11),
       ExtremeKind::Lowest,
       {{"ecmwf_ifs025", {-1.5}}, {"gfs_seamless", {2.0}}}},
      // Local times one hour ahead of UTC: "2026-01-11T00:00" is 23:00 UTC on the 10th.
      {"local response times are taken back to UTC by the response's offset",
       response(jan10, 48, 3600, false, {{"temperature_2m", flat(48, 0.0, {{23, 12.0}})}}),
       {"gfs_seamless"},
       "UTC",
       ymd(2026, 1, 10),
       ExtremeKind::Highest,
       {{"gfs_seamless", {12.0}}}},
      {"the same hour misses the next day",
       response(jan10, 48, 3600, false, {{"temperature_2m", flat(48, 0.0, {{23, 12.0}})}}),
       {"gfs_seamless"},
       "UTC",
       ymd(2026, 1, 11),
       ExtremeKind::Highest,
       {{"gfs_seamless", {0.0}}}},
      // New York springs forward on 2026-03-08: that day runs 05:00 UTC to 04:00 UTC.
      {"a 23-hour day in New York",
       response(
           mar7, 72, 0, true,
           {{"temperature_2m", flat(72, 0.0, {{28, 10.0}, {29, 1.0}, {51, 2.0}, {52, 20.0}})}}),
       {"gfs_seamless"},
       "America/New_York",
       ymd(2026, 3, 8),
       ExtremeKind::Highest,
       {{"gfs_seamless", {2.0}}}},
      // And falls back on 2026-11-01: that day runs 04:00 UTC to 05:00 UTC the next day.
      {"a 25-hour day in New York",
       response(
           date::sys_seconds{date::sys_days(ymd(2026, 10, 31))}, 72, 0, true,
           {{"temperature_2m", flat(72, 0.0, {{27, -9.0}, {28, -1.0}, {52, -2.0}, {53, -20.0}})}}),
       {"gfs_seamless"},
       "America/New_York",
       ymd(2026, 11, 1),
       ExtremeKind::Lowest,
       {{"gfs_seamless", {-2.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        parse_daily_extremes(c.body, c.selectors, *date::locate_zone(c.zone), c.day, c.kind);
    // Stops before the result is opened and shows the parser's message, which names the cause.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDailyExtremes, WrongShapesFailClearly) {
  const date::sys_seconds jan10{date::sys_days(ymd(2026, 1, 10))};
  // Builds a new valid response on each call, so every broken copy below differs from a good one
  // in a single respect.
  const auto ok = [&] {
    return response(jan10, 24, 0, false, {{"temperature_2m", flat(24, 1.0)}});
  };
  json no_offset = ok();
  no_offset.erase("utc_offset_seconds");
  json bad_time = ok();
  // A blank in place of the "T" is enough to fail the whole response; the hour is not dropped
  // silently.
  bad_time["hourly"]["time"][3] = "2026-01-10 03:00";
  json short_series = ok();
  // Leaves 23 values for 24 times. Pairing them by index would shift each value by an hour, so the
  // lengths must agree.
  short_series["hourly"]["temperature_2m"].erase(0);
  json text_value = ok();
  // Only numbers and null are readings here. Text is refused even when it spells a number, unlike
  // in the station reports.
  text_value["hourly"]["temperature_2m"][5] = "1.0";
  json fahrenheit = ok();
  // Units are optional, since the other responses here carry none, but a stated unit other than
  // the expected one is an error and is not converted.
  fahrenheit["hourly_units"] = {{"time", "iso8601"}, {"temperature_2m", "°F"}};
  json no_time = ok();
  no_time["hourly"].erase("time");
  struct Case {
    const char* name;
    json body;
    std::vector<std::string> selectors;
    const char* want;  // part of the message
  };
  // With two selectors a bare "temperature_2m" could belong to either, so it is credited to
  // neither and the response counts as having no temperature. A service error is passed on with
  // the service's own reason.
  const Case cases[] = {
      {"not an object", json::array(), {"gfs_seamless"}, "not a JSON object"},
      {"service error",
       {{"error", true}, {"reason", "Cannot initialize gfs from invalid String value"}},
       {"gfs_seamless"},
       "Cannot initialize gfs"},
      {"no hourly", {{"latitude", 1.0}}, {"gfs_seamless"}, "\"hourly\""},
      {"no times", no_time, {"gfs_seamless"}, "hourly.time"},
      {"local times without an offset", no_offset, {"gfs_seamless"}, "utc_offset_seconds"},
      {"a time that does not parse", bad_time, {"gfs_seamless"}, "does not parse"},
      {"a series shorter than the times", short_series, {"gfs_seamless"}, "temperature_2m"},
      {"a series holding text", text_value, {"gfs_seamless"}, "\"1.0\""},
      {"another unit", fahrenheit, {"gfs_seamless"}, "°F"},
      {"no series for any selector", ok(), {"gfs_seamless", "icon_seamless"}, "no temperature"},
      {"no selectors", ok(), {}, "no temperature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_daily_extremes(c.body, c.selectors, *date::locate_zone("UTC"),
                                          ymd(2026, 1, 10), ExtremeKind::Highest);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.want), std::string::npos) << got.error().message;
  }
  // The response is well formed but covers only 10 January. Asking for the 12th is an error naming
  // day and zone, not an empty list that might be taken for models without members.
  const auto no_day = parse_daily_extremes(ok(), {"gfs_seamless"}, *date::locate_zone("UTC"),
                                           ymd(2026, 1, 12), ExtremeKind::Highest);
  ASSERT_FALSE(no_day);
  EXPECT_EQ(no_day.error().message, "ensemble response: no hour falls on 2026-01-12 in UTC");
  const auto not_json =
      parse_daily_extremes_text("{\"hourly\":", {"gfs_seamless"}, *date::locate_zone("UTC"),
                                ymd(2026, 1, 10), ExtremeKind::Highest);
  ASSERT_FALSE(not_json);
  // Only the start is compared, because the rest of the text is the JSON library's own wording.
  EXPECT_THAT(not_json.error().message,
              testing::StartsWith("ensemble response is not JSON: parse error at line 1"));
  // A number no double holds is an error of the response, not an exception.
  const auto overflow = parse_daily_extremes_text(
      R"({"hourly": {"time": ["2026-01-10T00:00"], "temperature_2m": [1e999]}})", {"gfs_seamless"},
      *date::locate_zone("UTC"), ymd(2026, 1, 10), ExtremeKind::Highest);
  // The library reports this as json::out_of_range, a different type from json::parse_error, so a
  // handler for parse errors alone would let it escape.
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message,
            "ensemble response is not JSON: number overflow parsing '1e999'");
}

TEST(ParseDailyExtremes, TimesOnlyInTheirExactDigitForms) {
  const date::sys_seconds jan10{date::sys_days(ymd(2026, 1, 10))};
  // Hour 3 is the day's highest; a time read as another instant of the day changes nothing,
  // so each case is read as the same response with that hour's time text replaced.
  const json ok = response(jan10, 24, 0, false, {{"temperature_2m", flat(24, 1.0, {{3, 5.0}})}});
  struct Case {
    const char* time;
    bool accepted;
  };
  // Two forms pass: minutes, or minutes and whole seconds, with fixed digit counts, a capital T
  // and no zone mark. "24:00" and "03:60" have the right shape but are out of range, and must not
  // roll over into the next day or hour.
  const Case cases[] = {
      {"2026-01-10T03:00", true},       {"2026-01-10T03:00:00", true},
      {"2026-01-10T03:00:", false},  // the date library read its missing seconds unset
      {"2026-01-10T03:00:+0", false},   {"2026-01-10T03:00:-0", false},
      {"2026-01-10T03:00:;0", false},   {"2026-01-10T03:00:0", false},
      {"2026-01-10T03:00:00.5", false}, {"2026-01-10T03:00:00Z", false},
      {"2026-1-10T03:00", false},       {"+026-01-10T03:00", false},
      {"2026-01-10T3:00", false},       {"2026-01-10t03:00", false},
      {"2026-01-10T\u0663:00", false},  // an Arabic-Indic digit
      {"2026-01-10T24:00", false},      {"2026-01-10T03:60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    json body = ok;
    // Only one of the 24 times changes, so a rejection has to come from that text alone; one bad
    // time fails the response.
    body["hourly"]["time"][3] = json::parse(std::string("\"") + c.time + "\"");
    const auto got = parse_daily_extremes(body, {"gfs_seamless"}, *date::locate_zone("UTC"),
                                          ymd(2026, 1, 10), ExtremeKind::Highest);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message;
      // The 5.0 sits at hour 3. Had that time been moved to another day, the highest would be 1.0.
      EXPECT_EQ(*got, (std::vector<ModelEnsemble>{{"gfs_seamless", {5.0}}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, testing::HasSubstr("does not parse"));
    }
  }
}

// ---- Forecast cache ----

class ForecastCacheTest : public ::testing::Test {
 protected:
  clock::ManualClock clock_{clock::WallTime(date::sys_days(ymd(2026, 7, 14)))};
  // Must stay below `clock_`: members are built in order and destroyed in reverse, so the scope
  // ends before the clock it refers to. While it is active, time moves only when a test calls
  // `advance`, and ages can be compared exactly.
  clock::ScopedClock scoped_{clock_};
  const date::year_month_day day_ = ymd(2099, 1, 1);
  const std::vector<ModelEnsemble> one_ = {{"gfs_seamless", {20.0, 21.0}}};
};

TEST_F(ForecastCacheTest, Keys) {
  // Station, ISO date and kind are joined with bars. The station keeps its case, so "TEST" and
  // "test" are separate entries, as the lookups in the next test show.
  EXPECT_EQ(cache_key("TEST", day_, ExtremeKind::Highest), "TEST|2099-01-01|highest");
  EXPECT_EQ(cache_key("kLGA", ymd(2026, 3, 8), ExtremeKind::Lowest), "kLGA|2026-03-08|lowest");
}

TEST_F(ForecastCacheTest, HydratedForecastKeepsItsAge) {
  ForecastCache cache(360);
  EXPECT_EQ(cache.stats(), ForecastCacheStats{});
  EXPECT_FALSE(cache.find("TEST", day_, ExtremeKind::Highest));
  // Takes a fetch time on the wall clock and turns it into an age, so a forecast restored from
  // elsewhere does not start a new lifetime.
  cache.hydrate("TEST", day_, ExtremeKind::Highest, clock::utc_now() - 2h, 42, one_);
  EXPECT_TRUE(cache.contains("TEST", day_, ExtremeKind::Highest));
  EXPECT_FALSE(cache.contains("TEST", day_, ExtremeKind::Lowest));
  EXPECT_FALSE(cache.contains("test", day_, ExtremeKind::Highest));
  // The one count is the hydration. The earlier miss and the `contains` calls leave no trace:
  // looking something up does not touch the counters.
  EXPECT_EQ(cache.stats(), (ForecastCacheStats{0, 1, 0, 0, 0}));
  auto entry = cache.find("TEST", day_, ExtremeKind::Highest);
  ASSERT_TRUE(entry);
  EXPECT_GE(entry->age, 7200s);
  EXPECT_TRUE(entry->fresh);
  EXPECT_EQ(*entry->forecast, (CachedForecast{one_, 42}));

  // It expires when it would have, had it never left memory: at six hours after its fetch.
  clock_.advance(4h - 1s);
  // The age is 2 h + 4 h - 1 s, one second short of the 360 minutes.
  EXPECT_TRUE(cache.find("TEST", day_, ExtremeKind::Highest)->fresh);
  clock_.advance(1s);
  entry = cache.find("TEST", day_, ExtremeKind::Highest);
  EXPECT_EQ(entry->age, 6h);
  // The limit itself is already too old: an entry is fresh only while its age is below the
  // lifetime.
  EXPECT_FALSE(entry->fresh);
  // Expired entries stay available, which is what allows a caller to fall back on a stale
  // forecast.
  EXPECT_TRUE(cache.contains("TEST", day_, ExtremeKind::Highest));  // never evicted
}

TEST_F(ForecastCacheTest, HydrationReplacesAndClampsTheAge) {
  ForecastCache cache(360);
  cache.hydrate("TEST", day_, ExtremeKind::Highest, clock::utc_now() - 1h, 1, one_);
  cache.hydrate("TEST", day_, ExtremeKind::Highest, clock::utc_now() + 1h, 2, {});
  // Both calls count, though they share a key and leave one entry. The second wins even with an
  // empty list of ensembles.
  EXPECT_EQ(cache.stats().durable_hydrations, 2u);
  const auto entry = cache.find("TEST", day_, ExtremeKind::Highest);
  EXPECT_EQ(*entry->forecast, (CachedForecast{{}, 2}));
  EXPECT_EQ(entry->age, 0ns);  // a future fetched_at counts as just fetched

  // A timestamp older than the monotonic clock can reach back stays stale.
  cache.hydrate("OLD", day_, ExtremeKind::Lowest, clock::WallTime::min(), std::nullopt, one_);
  // The distance from the smallest WallTime to now is too large for its signed duration. An
  // unguarded subtraction could wrap round and make the oldest entry look new.
  EXPECT_FALSE(cache.find("OLD", day_, ExtremeKind::Lowest)->fresh);
}

TEST_F(ForecastCacheTest, FetchPathBookkeeping) {
  ForecastCache cache(30);
  EXPECT_EQ(cache.ttl(), 30min);
  cache.record_rate_limit();
  // Passes before anything is stored, so the 29 minutes below show that age runs from the store
  // call and not from the cache's creation.
  clock_.advance(90s);

  cache.store_fetch("TEST", day_, ExtremeKind::Highest, CachedForecast{one_, std::nullopt});
  clock_.advance(29min);
  auto entry = cache.find("TEST", day_, ExtremeKind::Highest);
  EXPECT_EQ(entry->age, 29min);
  EXPECT_TRUE(entry->fresh);
  // `find` does not count hits itself. The caller reports what it did with the entry, here and for
  // the stale fallback, so a forgotten call leaves the statistics short.
  cache.record_memory_hit();
  clock_.advance(1min);
  EXPECT_FALSE(cache.find("TEST", day_, ExtremeKind::Highest)->fresh);
  cache.record_stale_fallback();
  // Four of the five counters stand at 1, one for each recorded step; the 0 is the hydration
  // count, as a fetched forecast is not a hydrated one.
  EXPECT_EQ(cache.stats(), (ForecastCacheStats{1, 0, 1, 1, 1}));
}

TEST(ForecastCacheTtl, HugeLifetimeSaturates) {
  // 2^58 minutes is about 1.7e28 nanoseconds, while a signed 64-bit count ends near 9.2e18. The
  // lifetime has to stop at the maximum, since a wrapped product could be small or negative and
  // expire everything.
  EXPECT_EQ(ForecastCache(std::uint64_t{1} << 58).ttl(), std::chrono::nanoseconds::max());
  // Zero is kept as given. As an age equal to the lifetime is stale, such a cache has no fresh
  // entries, not even one just stored.
  EXPECT_EQ(ForecastCache(0).ttl(), 0ns);
}

}  // namespace
}  // namespace korrin::openmeteo
