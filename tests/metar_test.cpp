// Observed daily extremes from station reports, in the station's local day.

#include "korrin/metar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace korrin::metar {
namespace {

using gamma::ExtremeKind;
using json = nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;

// Composing a date this way does not check that the day exists, so callers must pass real ones.
constexpr date::year_month_day ymd(int y, unsigned m, unsigned d) {
  return date::year(y) / date::month(m) / date::day(d);
}

// A report at the UTC instant `day` + `since_midnight`.
json obs(date::year_month_day day, std::chrono::seconds since_midnight, json temp) {
  // The offset may exceed 24 hours: `hours(40)` on the 13th is 16:00 UTC on the 14th. That lets a
  // table describe a local day that spans two UTC days from one base date.
  const date::sys_seconds at = date::sys_days(day) + since_midnight;
  return {{"obsTime", at.time_since_epoch().count()}, {"temp", std::move(temp)}};
}

json read_fixture() {
  // If the file cannot be opened, the parse throws on the empty stream, so a wrong path fails the
  // test instead of yielding no reports.
  std::ifstream in(korrin::test_support::source_dir() /
                   "tests/fixtures/aviationweather/awc_metar_LEJR_2023-10-27_hours6.json");
  return json::parse(in);
}

TEST(ExtremeFromObs, LocalDaysAndReadings) {
  const auto jul13 = ymd(2026, 7, 13);
  // Shanghai is UTC+8: 15:59 UTC on the 13th is 23:59 local, 16:00 UTC is local midnight.
  const json shanghai =
      json::array({obs(jul13, hours(15) + minutes(59), 40.0), obs(jul13, hours(17), 28.0),
                   obs(jul13, hours(18), "31.5"), obs(jul13, hours(18) + minutes(30), nullptr)});
  // The second report is local midnight at the end of the 14th and belongs to the 15th: the day
  // includes its start and excludes its end.
  const json midnight = json::array({obs(jul13, hours(16), 7.0), obs(jul13, hours(40), 9.0)});
  // New York springs forward on 2026-03-08 (local day 05:00 to 04:00 UTC) and falls back on
  // 2026-11-01 (04:00 to 05:00 UTC the next day).
  const auto mar8 = ymd(2026, 3, 8);
  // The readings of 50 and -50 sit just outside the day and would win an extreme if let in. From
  // hour 5 up to hour 28 is 23 hours.
  const json spring =
      json::array({obs(mar8, hours(4) + minutes(59), 50.0), obs(mar8, hours(5), 1.0),
                   obs(mar8, hours(27) + minutes(59), 2.0), obs(mar8, hours(28), -50.0)});
  const auto nov1 = ymd(2026, 11, 1);
  // Same layout, with the outliers swapped: from hour 4 up to hour 29 is 25 hours, so a fixed
  // 24-hour window would lose the 4.0.
  const json fall =
      json::array({obs(nov1, hours(3) + minutes(59), -50.0), obs(nov1, hours(4), 3.0),
                   obs(nov1, hours(28) + minutes(59), 4.0), obs(nov1, hours(29), 50.0)});
  const json fixture = read_fixture();
  // Surrounding blanks, a leading plus and an exponent are accepted, so the extremes are 3.5 and
  // -25. Trailing letters, a double sign, a boolean or an array make the reading unusable, and
  // `true` does not count as 1.
  const json texts = json::array({obs(jul13, hours(1), " +3.5\t"), obs(jul13, hours(2), "-2.5e1"),
                                  obs(jul13, hours(3), "abc"), obs(jul13, hours(4), ""),
                                  obs(jul13, hours(5), "3.5C"), obs(jul13, hours(6), "+-1"),
                                  obs(jul13, hours(7), true), obs(jul13, hours(8), json::array())});
  json bad_times = json::array({obs(jul13, hours(1), 5.0)});
  // 1783904400 is 01:00 UTC on the 13th, the very time of the good report. If the text or the
  // fraction were taken as a time, 99 would become the highest. The first large integer does not
  // fit a signed 64-bit value; the second does, but is no usable date.
  for (const json& t : {json("1783904400"), json(1783904400.5), json(nullptr),
                        json(std::uint64_t{18'000'000'000'000'000'000u}),
                        json(std::int64_t{9'000'000'000'000'000'000})}) {
    bad_times.push_back({{"obsTime", t}, {"temp", 99.0}});
  }
  bad_times.push_back({{"temp", 99.0}});
  bad_times.push_back(json::array({1783904400, 99.0}));
  bad_times.push_back({{"obsTime", 1783904400}});

  struct Case {
    const char* name;
    json body;
    const char* zone;
    date::year_month_day day;
    std::optional<double> highest;
    std::optional<double> lowest;
  };
  // A day without a usable reading gives no value, and so does a body that is no array. In the
  // Jerez cases the same reports belong to 27 October in Madrid, at UTC+2, and to the 28th at
  // UTC+14.
  const Case cases[] = {
      {"previous local day excluded, text parsed, null skipped", shanghai, "Asia/Shanghai",
       ymd(2026, 7, 14), 31.5, 28.0},
      {"local midnight opens the day", midnight, "Asia/Shanghai", ymd(2026, 7, 14), 7.0, 7.0},
      {"23-hour day", spring, "America/New_York", mar8, 2.0, 1.0},
      {"25-hour day", fall, "America/New_York", nov1, 4.0, 3.0},
      {"real reports, Jerez in summer time", fixture, "Europe/Madrid", ymd(2023, 10, 27), 22.0,
       18.0},
      {"the same reports fall on the next day at UTC+14", fixture, "Pacific/Kiritimati",
       ymd(2023, 10, 28), 22.0, 18.0},
      {"nothing on another day", fixture, "Pacific/Kiritimati", ymd(2023, 10, 27), std::nullopt,
       std::nullopt},
      {"text readings", texts, "UTC", jul13, 3.5, -25.0},
      {"unusable times and missing readings are skipped", bad_times, "UTC", jul13, 5.0, 5.0},
      {"empty array", json::array(), "UTC", jul13, std::nullopt, std::nullopt},
      {"error object", {{"error", 1}}, "UTC", jul13, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first star opens the result of find_zone, the second follows the pointer inside it.
    const date::time_zone& zone = **find_zone(c.zone);
    // Each case asks for both extremes, so a stray reading shows whether it is too high or too
    // low.
    EXPECT_EQ(extreme_from_obs(c.body, zone, c.day, ExtremeKind::Highest), c.highest);
    EXPECT_EQ(extreme_from_obs(c.body, zone, c.day, ExtremeKind::Lowest), c.lowest);
  }
}

TEST(ExtremeFromObs, NotANumberOnlySurvivesAlone) {
  const auto day = ymd(2026, 7, 14);
  const date::time_zone& utc = **find_zone("UTC");
  // NaN stands both before and after the real readings, because a running maximum that starts from
  // NaN could keep it: comparisons with it are false. Minus infinity is a reading like others and
  // wins the lowest.
  const json mixed = json::array({obs(day, hours(1), "NaN"), obs(day, hours(2), 5.0),
                                  obs(day, hours(3), "nan"), obs(day, hours(4), "-inf")});
  EXPECT_EQ(extreme_from_obs(mixed, utc, day, ExtremeKind::Highest), 5.0);
  EXPECT_EQ(extreme_from_obs(mixed, utc, day, ExtremeKind::Lowest), -INFINITY);
  const auto alone =
      extreme_from_obs(json::array({obs(day, hours(1), " nan ")}), utc, day, ExtremeKind::Highest);
  ASSERT_TRUE(alone);
  // NaN is unequal to itself, so a plain equality check could not confirm it. The result holds a
  // value, unlike a day with no reading.
  EXPECT_TRUE(std::isnan(*alone));
}

TEST(FindZone, UnknownNameFails) {
  EXPECT_TRUE(find_zone("Europe/London"));
  // The failure comes back as a value naming the zone, whereas `date::locate_zone` throws for an
  // unknown name.
  const auto bad = find_zone("Mars/Olympus_Mons");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Mars/Olympus_Mons"), std::string::npos);
}

}  // namespace
}  // namespace korrin::metar
