// Station codes read from the links in market descriptions.

#include "korrin/station.h"

#include <gtest/gtest.h>

#include <string>

namespace korrin::station {
namespace {

// Checks how parse_station_code finds a station code in free text. It knows a daily-history link,
// a time-series link and the Hong Kong observatory's domain, and returns nothing when none of them
// fits. The two constants are link prefixes to which the cases append a code.
const std::string kDaily = "https://www.wunderground.com/history/daily/us/ny/new-york-city/";
const std::string kSeries = "https://www.weather.gov/wrh/timeseries?site=";

TEST(ParseStationCode, Rules) {
  struct Case {
    const char* name;
    // An owned string, because most cases are joined from a prefix and a tail at run time.
    std::string text;
    std::optional<std::string> want;
  };
  // In a daily-history link at least one path segment must precede the code, which is three or
  // four upper-case letters or digits, not digits alone, and must end there: KLGAX gives nothing.
  // If several segments qualify the last one counts, so K3J7/x/2B1 yields 2B1. The time-series
  // rule has no such end check and cuts KSTLX to KSTL. The observatory's domain gives HKO whatever
  // site parameter follows it.
  const Case cases[] = {
      {"daily history, full stop after the code", "available here: " + kDaily + "KLGA.", "KLGA"},
      {"daily history with the site's date segment after the code",
       "See https://www.wunderground.com/history/daily/us/il/des-plaines/KORD/date/2026-7-18 for "
       "the rules",
       "KORD"},
      {"daily history, code right after the path, then a date",
       "https://www.wunderground.com/history/daily/YSSY/date/2020-8-26", std::nullopt},
      {"daily history, codes with digits", kDaily + "K3J7/x/2B1", "2B1"},
      {"daily history, only digit segments", kDaily + "2026/123", std::nullopt},
      {"daily history, code right after the path",
       "https://www.wunderground.com/history/daily/YSSY", std::nullopt},
      {"daily history, three-character code", kDaily + "NYC", "NYC"},
      {"daily history, lower-case code", "available here: " + kDaily + "klga.", std::nullopt},
      {"daily history, five-letter segment", "available here: " + kDaily + "KLGAX.", std::nullopt},
      {"daily history, code followed by a letter of another script", kDaily + "KLGA\u00e9",
       std::nullopt},
      {"daily history, code followed by a space", kDaily + "EGLC and more", "EGLC"},
      {"daily history, upper-case domain", "https://www.WUNDERGROUND.com/history/daily/x/KLGA",
       std::nullopt},
      {"daily history, unescaped dot would have matched",
       "https://www.wundergroundXcom/history/daily/x/KLGA", std::nullopt},
      {"daily history, old airport form", "https://www.wunderground.com/history/airport/EBFS/",
       std::nullopt},
      {"time series, prose after", "available here: " + kSeries + "LTFM\n\nThe market resolves",
       "LTFM"},
      {"time series, five characters give the first four", kSeries + "KSTLX", "KSTL"},
      {"time series, lower-case site", kSeries + "kstl", std::nullopt},
      {"daily history wins over an earlier time series", kSeries + "KSTL and " + kDaily + "KLGA",
       "KLGA"},
      {"observatory climate page", "available here: https://www.weather.gov.hk/en/cis/climat.htm",
       "HKO"},
      {"observatory domain alone", "data.weather.gov.hk", "HKO"},
      {"observatory domain never satisfies the time-series rule",
       "https://www.weather.gov.hk/wrh/timeseries?site=VHHH", "HKO"},
      {"no site", "Resolves on the official reading at the airport.", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_station_code(c.text), c.want);
  }
}

}  // namespace
}  // namespace korrin::station
