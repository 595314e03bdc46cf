#pragma once
// Where the driver's outside data comes from. A live run reads files and URLs named in the
// [driver] table; a replay serves a recorded period at the replay clock's current time.
// The scan, settle and calibrate jobs see only this interface.

#include <date/date.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/clob.h"
#include "korrin/error.h"
#include "korrin/gamma.h"
#include "korrin/json_text.h"
#include "sources/listing.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {

// A JSON body as a source answers it: its text and, from a source that holds it read already
// (a replayed period reads each file once for all its replays), what the jobs read from it.
struct Body {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const nlohmann::json> json;   // the text parsed; null: parse `text`
  std::shared_ptr<const ListingEvents> events;  // a listing's events; null: read the text
};

// A body of `text` alone.
inline Body text_body(std::string text) {
  return {std::make_shared<const std::string>(std::move(text)), nullptr, nullptr};
}

// The JSON of `body`: the source's own, else its text parsed (parse_json, naming it `what`).
[[nodiscard]] inline Result<std::shared_ptr<const nlohmann::json>> body_json(
    const Body& body, std::string_view what) {
  if (body.json) return body.json;
  auto value = parse_json(*body.text, what);
  if (!value) return tl::unexpected(value.error());
  return std::make_shared<const nlohmann::json>(std::move(*value));
}

// The events of a listing body (a listing, or an event looked up by slug): those the source
// read, their skipped entries logged as parse_listing logs them, else its text read by
// parse_listing_text (naming it `what`) and parse_listing.
[[nodiscard]] inline Result<std::shared_ptr<const ListingEvents>> body_events(
    const Body& body, std::string_view what) {
  if (body.events) {
    log_skipped(*body.events);
    return body.events;
  }
  auto listing = parse_listing_text(*body.text, what);
  if (!listing) return tl::unexpected(listing.error());
  return std::make_shared<const ListingEvents>(parse_listing(*listing));
}

// What a book snapshot asked of an order-book service: nothing sent when none was asked (no
// books_api, a replay, the books of a feed in the same process).
struct BookRequests {
  std::size_t sent = 0;
  std::size_t failed = 0;     // of those sent; their tokens got no book
  std::string first_failure;  // why the first failed request failed
};

class Sources {
 public:
  virtual ~Sources() = default;

  // Each body below is its text and, from a source holding it read already, what was read
  // of it (Body); a caller wanting the text alone takes `text`.

  // The venue's current event listing: the JSON text of an array of event objects.
  [[nodiscard]] virtual Result<Body> listing() = 0;

  // An Open-Meteo ensemble response body (JSON text) for `station` holding the hourly
  // 2 m temperature of every model in `models`, covering `date` in the station's zone.
  // Fails with code 429 when the service refuses for rate limiting.
  [[nodiscard]] virtual Result<Body> forecast(const Station& station,
                                              const std::vector<std::string>& models,
                                              date::year_month_day date) = 0;

  // The taker fee parameters of a bucket market.
  [[nodiscard]] virtual Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) = 0;

  // Routine observations of `station`: the JSON text of an array of reports with "obsTime"
  // (Unix seconds) and "temp" (degrees Celsius), covering at least the last two days.
  [[nodiscard]] virtual Result<Body> observations(const Station& station) = 0;

  // The top of a token's order book when a book feed or snapshot is known to the source;
  // absent otherwise (the scan then sizes without depth).
  virtual std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) {
    (void)token_id;
    return std::nullopt;
  }

  // Called by the scan before it prices: the YES tokens it is about to quote. A source that
  // takes book snapshots takes them here; top_of_book then answers from them. Returns what
  // the snapshot asked of a book service.
  virtual BookRequests prepare_books(const std::vector<std::string>& token_ids) {
    (void)token_ids;
    return {};
  }

  // The JSON text of an array with the event `slug` (empty when the venue does not know it),
  // closed or not, for settling events that left the listing; absent when the source cannot
  // look events up.
  [[nodiscard]] virtual Result<std::optional<Body>> event_by_slug(std::string_view slug) {
    (void)slug;
    return std::optional<Body>();
  }

  // Whether the scan serves the cached forecast under `key` (openmeteo::cache_key) without a
  // new fetch, given what the cache's age rule says: that rule itself, unless the source
  // replays a recording, which answers what the recorded run decided.
  virtual bool forecast_fresh(std::string_view key, bool cache_says) {
    (void)key;
    return cache_says;
  }
};

// Makes the sources of a run; tests pass recorded ones.
using SourcesFactory = std::function<std::unique_ptr<Sources>(
    const DriverSettings& settings, const std::filesystem::path& config_path)>;

}  // namespace korrin::driver
