#pragma once
// Where the driver's outside data comes from. A live run reads files and URLs named in the
// [driver] table; a replay serves a recorded period at the replay clock's current time.
// The scan, settle and calibrate jobs see only this interface.

#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clob.h"
#include "error.h"
#include "gamma.h"
#include "sources/stations.h"

namespace korrin::driver {

class Sources {
 public:
  virtual ~Sources() = default;

  // The venue's current event listing: the JSON text of an array of event objects.
  [[nodiscard]] virtual Result<std::string> listing() = 0;

  // An Open-Meteo ensemble response body (JSON text) for `station` holding the hourly
  // 2 m temperature of every model in `models`, covering `date` in the station's zone.
  // Fails with code 429 when the service refuses for rate limiting.
  [[nodiscard]] virtual Result<std::string> forecast(const Station& station,
                                                     const std::vector<std::string>& models,
                                                     date::year_month_day date) = 0;

  // The taker fee parameters of a bucket market.
  [[nodiscard]] virtual Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) = 0;

  // Routine observations of `station`: the JSON text of an array of reports with "obsTime"
  // (Unix seconds) and "temp" (degrees Celsius), covering at least the last two days.
  [[nodiscard]] virtual Result<std::string> observations(const Station& station) = 0;

  // The top of a token's order book when a book feed or snapshot is known to the source;
  // absent otherwise (the scan then sizes without depth).
  virtual std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) {
    (void)token_id;
    return std::nullopt;
  }

  // Called by the scan before it prices: the YES tokens it is about to quote. A source that
  // takes book snapshots takes them here; top_of_book then answers from them.
  virtual void prepare_books(const std::vector<std::string>& token_ids) { (void)token_ids; }

  // The JSON text of an array with the event `slug` (empty when the venue does not know it),
  // closed or not, for settling events that left the listing; absent when the source cannot
  // look events up.
  [[nodiscard]] virtual Result<std::optional<std::string>> event_by_slug(std::string_view slug) {
    (void)slug;
    return std::optional<std::string>();
  }

  // Whether the scan serves the cached forecast under `key` (openmeteo::cache_key) without a
  // new fetch, given what the cache's age rule says: that rule itself, unless the source
  // replays a recording, which answers what the recorded run decided.
  virtual bool forecast_fresh(std::string_view key, bool cache_says) {
    (void)key;
    return cache_says;
  }
};

}  // namespace korrin::driver
