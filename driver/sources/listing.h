#pragma once
// The venue's event listing read from a file or an http(s) URL: a JSON array of event
// objects.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/error.h"
#include "korrin/gamma.h"
#include "sources/fetch.h"
#include "sources/settings.h"

namespace korrin::driver {

// An entry of a listing that gave no event.
struct SkippedEntry {
  std::size_t index = 0;  // in the listing
  bool unreadable = false;
  std::string detail;  // unreadable: the reason; otherwise the entry's title
};

// The weather events of a listing in listing order, with the count of what was skipped.
struct ListingEvents {
  std::vector<gamma::WeatherEvent> events;
  std::size_t listed = 0;             // entries of the listing
  std::size_t unreadable = 0;         // entries with a known key of the wrong JSON type
  std::size_t not_weather = 0;        // readable entries that are not usable temperature events
  std::vector<SkippedEntry> skipped;  // in listing order
};

// Parses listing text; `what` names it in the error ("event listing"). Fails when it is not
// JSON or not an array.
[[nodiscard]] Result<nlohmann::json> parse_listing_text(std::string_view text,
                                                        std::string_view what);

// Reads the listing at `location`, a file or an http(s) URL. Fails, naming it, when it
// cannot be read, is not JSON (with the parser's position) or is not an array.
[[nodiscard]] Result<nlohmann::json> read_listing(const std::string& location,
                                                  const FetchOptions& options = {});

// Where and how a paged listing is read.
struct ListingQuery {
  std::string base;             // the service's base URL, without a trailing '/'
  std::string filter;           // more query parameters, as written ("tag_slug=weather"), or empty
  std::size_t page_size = 100;  // the `limit` asked for
  std::size_t max_pages = 50;   // pages read at most before the listing counts as unending
};

// A paged listing read whole: the events merged by "id" (a later copy replaces an earlier one
// in its place), the pages read and how many events came again on a later page.
struct PagedListing {
  nlohmann::json events = nlohmann::json::array();
  std::size_t pages = 0;
  std::size_t repeats = 0;
};

// The query of the [driver] settings; REQUIRES: settings.listing_api is set.
ListingQuery listing_query(const DriverSettings& settings);

// "<base>/events?limit=<page_size>&offset=<offset>&closed=false[&<filter>]".
std::string listing_page_url(const ListingQuery& query, std::size_t offset);

// One page: the entries at `offset` (a JSON array, empty past the end). `page` (1-based) only
// names it in errors ("listing page 2 (offset 100)").
[[nodiscard]] Result<nlohmann::json> read_listing_page(const ListingQuery& query, std::size_t page,
                                                       std::size_t offset,
                                                       const FetchOptions& options);

// Reads pages from offset 0, each at the offset after the entries read so far, until a page
// is empty (a service may send fewer than `limit`, so a short page does not end it). Fails
// naming the page (1-based) and its offset when one cannot be read or is not a JSON array,
// and when `max_pages` pages were read without an empty one: no half listing is returned.
// Logs the pages, events and repeats (target "korrin::driver").
[[nodiscard]] Result<PagedListing> read_paged_listing(const ListingQuery& query,
                                                      const FetchOptions& options);

// The events (a JSON array, empty when none) of "<base>/events?slug=<slug>", closed or not.
[[nodiscard]] Result<nlohmann::json> read_event_by_slug(const std::string& base,
                                                        std::string_view slug,
                                                        const FetchOptions& options);

// The listing the settings name: paged from `listing_api`, or the `listing` file or URL read
// whole. Fails when neither is set, naming the keys.
[[nodiscard]] Result<nlohmann::json> read_configured_listing(const DriverSettings& settings,
                                                             const FetchOptions& options);

// Reads and parses every entry of `listing` (a JSON array); a skipped entry is counted and
// logged (target "korrin::driver"), never fatal.
ListingEvents parse_listing(const nlohmann::json& listing);

// parse_listing without the log: a listing read once and used many times logs its skipped
// entries at each use (log_skipped).
ListingEvents read_listing_events(const nlohmann::json& listing);

// Logs the skipped entries of `listing` as parse_listing does.
void log_skipped(const ListingEvents& listing);

}  // namespace korrin::driver
