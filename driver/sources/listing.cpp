#include "sources/listing.h"

#include <fmt/format.h>

#include "json_text.h"
#include "log.h"

namespace korrin::driver {

Result<nlohmann::json> read_listing(const std::string& location, const FetchOptions& options) {
  const char* kind = is_url(location) ? "listing" : "listing file";
  const std::string what = fmt::format("{} {}", kind, location);
  const auto text = fetch(location, options);
  if (!text) {
    // The fetch error starts with the location.
    Error error = text.error();
    error.message = fmt::format("cannot read {} {}", kind, error.message);
    return tl::unexpected(std::move(error));
  }
  return parse_listing_text(*text, what);
}

Result<nlohmann::json> parse_listing_text(std::string_view text, std::string_view what) {
  auto listing = parse_json(text, what);
  if (!listing) return listing;
  if (!listing->is_array()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} holds a JSON {}, not an array of events",
                                                     what, listing->type_name()));
  }
  return listing;
}

ListingEvents parse_listing(const nlohmann::json& listing) {
  ListingEvents out;
  if (!listing.is_array()) return out;
  out.listed = listing.size();
  for (std::size_t i = 0; i < listing.size(); ++i) {
    auto raw = gamma::read_raw_event(listing[i]);
    if (!raw) {
      ++out.unreadable;
      log::warn("korrin::driver", "listed event unreadable",
                {{"index", std::to_string(i)}, {"reason", raw.error().message}});
      continue;
    }
    std::string title = raw->title;
    auto event = gamma::parse_event(std::move(*raw));
    if (!event) {
      ++out.not_weather;
      log::debug("korrin::driver", "not a weather event",
                 {{"index", std::to_string(i)}, {"title", std::move(title)}});
      continue;
    }
    out.events.push_back(std::move(*event));
  }
  return out;
}

}  // namespace korrin::driver
