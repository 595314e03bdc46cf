#pragma once
// The venue's event listing read from a file or an http(s) URL: a JSON array of event
// objects.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "gamma.h"
#include "sources/fetch.h"

namespace korrin::driver {

// The weather events of a listing in listing order, with the count of what was skipped.
struct ListingEvents {
  std::vector<gamma::WeatherEvent> events;
  std::size_t listed = 0;       // entries of the listing
  std::size_t unreadable = 0;   // entries with a known key of the wrong JSON type
  std::size_t not_weather = 0;  // readable entries that are not usable temperature events
};

// Parses listing text; `what` names it in the error ("event listing"). Fails when it is not
// JSON or not an array.
[[nodiscard]] Result<nlohmann::json> parse_listing_text(std::string_view text,
                                                        std::string_view what);

// Reads the listing at `location`, a file or an http(s) URL. Fails, naming it, when it
// cannot be read, is not JSON (with the parser's position) or is not an array.
[[nodiscard]] Result<nlohmann::json> read_listing(const std::string& location,
                                                  const FetchOptions& options = {});

// Reads and parses every entry of `listing` (a JSON array); a skipped entry is counted and
// logged (target "korrin::driver"), never fatal.
ListingEvents parse_listing(const nlohmann::json& listing);

}  // namespace korrin::driver
