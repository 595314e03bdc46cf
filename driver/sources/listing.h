#pragma once
// The venue's event listing read from a file: a JSON array of event objects.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "error.h"
#include "gamma.h"

namespace korrin::driver {

// The weather events of a listing in listing order, with the count of what was skipped.
struct ListingEvents {
  std::vector<gamma::WeatherEvent> events;
  std::size_t listed = 0;       // entries of the listing
  std::size_t unreadable = 0;   // entries with a known key of the wrong JSON type
  std::size_t not_weather = 0;  // readable entries that are not usable temperature events
};

// Reads the listing file at `path`. Fails, naming the file, when it cannot be read, is not
// JSON (with the parser's position) or is not an array.
[[nodiscard]] Result<nlohmann::json> read_listing(const std::filesystem::path& path);

// Reads and parses every entry of `listing` (a JSON array); a skipped entry is counted and
// logged (target "korrin::driver"), never fatal.
ListingEvents parse_listing(const nlohmann::json& listing);

}  // namespace korrin::driver
