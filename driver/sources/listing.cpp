/*
 * Reads the event listing as a JSON array and sorts its entries into weather events and skipped
 * ones. The configuration picks either a paged service, whose pages are merged into one array, or
 * a single file or URL. Both ways go through fetch() and parse_listing_text(), so a body that is
 * not an array fails before an entry is looked at. Parsing is a separate step on the finished
 * array, where a bad entry is skipped and counted instead of failing the whole listing.
 */
#include "sources/listing.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "korrin/json_text.h"
#include "korrin/log.h"

namespace korrin::driver {

Result<nlohmann::json> read_listing(const std::string& location, const FetchOptions& options) {
  const char* kind = is_url(location) ? "listing" : "listing file";
  const std::string what = fmt::format("{} {}", kind, location);
  const auto text = fetch(location, options);
  if (!text) {
    // The fetch error starts with the location.
    Error error = text.error();
    // Only the message of the copied error changes, so its other fields reach the caller as
    // fetch() set them.
    error.message = fmt::format("cannot read {} {}", kind, error.message);
    return tl::unexpected(std::move(error));
  }
  return parse_listing_text(*text, what);
}

Result<nlohmann::json> parse_listing_text(std::string_view text, std::string_view what) {
  auto listing = parse_json(text, what);
  if (!listing) return listing;
  // An empty array passes: read_paged_listing() takes it as the end of the listing, and a slug
  // lookup may return one as a success.
  if (!listing->is_array()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} holds a JSON {}, not an array of events",
                                                     what, listing->type_name()));
  }
  return listing;
}

ListingQuery listing_query(const DriverSettings& settings) {
  ListingQuery query;
  // The base is empty without listing_api, so check that setting first, as
  // read_configured_listing() does.
  query.base = settings.listing_api.value_or("");
  query.filter = settings.listing_filter;
  query.page_size = static_cast<std::size_t>(settings.listing_page_size);
  query.max_pages = static_cast<std::size_t>(settings.listing_max_pages);
  return query;
}

std::string listing_page_url(const ListingQuery& query, std::size_t offset) {
  std::string url =
      fmt::format("{}/events?limit={}&offset={}&closed=false", query.base, query.page_size, offset);
  if (!query.filter.empty()) {
    url += '&';
    // The filter may be written with or without its leading '&': "tag=a" and "&tag=a" both give
    // "...&closed=false&tag=a". It is appended as it stands, so it must already be URL-encoded.
    url += query.filter.starts_with('&') ? query.filter.substr(1) : query.filter;
  }
  return url;
}

namespace {

// The merge key of a listed event: its "id" as text; absent when it has none.
std::optional<std::string> event_key(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto id = event.find("id");
  if (id == event.end() || id->is_null()) return std::nullopt;
  // A text id "12" and a number 12 give the same key, 12, and so count as the same event.
  return id->is_string() ? id->get<std::string>() : id->dump();
}

}  // namespace

Result<nlohmann::json> read_listing_page(const ListingQuery& query, std::size_t page,
                                         std::size_t offset, const FetchOptions& options) {
  const std::string url = listing_page_url(query, offset);
  const std::string what = fmt::format("listing page {} (offset {})", page, offset);
  auto text = fetch(url, options);
  if (!text) return tl::unexpected(text.error().with_context(fmt::format("cannot read {}", what)));
  return parse_listing_text(*text, fmt::format("{} of {}", what, url_for_log(url)));
}

Result<PagedListing> read_paged_listing(const ListingQuery& query, const FetchOptions& options) {
  PagedListing out;
  std::map<std::string, std::size_t, std::less<>> position;  // event key -> index in out.events
  std::size_t offset = 0;
  for (std::size_t page = 1;; ++page) {
    // The empty page that ends the listing counts too: three filled pages need max_pages of at
    // least 4. Past the limit the events read so far are dropped, so a caller never takes a
    // partial listing for a whole one.
    if (page > query.max_pages) {
      return fail(ErrorKind::Unavailable,
                  fmt::format("listing {} did not end within {} pages (listing_max_pages)",
                              url_for_log(query.base), query.max_pages));
    }
    auto entries = read_listing_page(query, page, offset, options);
    if (!entries) return tl::unexpected(entries.error());
    if (entries->empty()) break;
    ++out.pages;
    // Advances by the entries received, not by page_size: if 100 are asked for and 50 come, the
    // next page starts at offset 50 and nothing is passed over. Repeats count here as well.
    offset += entries->size();
    for (auto& entry : *entries) {
      const auto key = event_key(entry);
      if (!key) {
        // Without a key there is nothing to match on, so such entries are all kept, even identical
        // ones.
        out.events.push_back(std::move(entry));
        continue;
      }
      if (const auto it = position.find(*key); it != position.end()) {
        ++out.repeats;
        // The later copy takes the place of the earlier one, keeping its position. Stored indexes
        // stay valid because events are only appended or replaced, never removed.
        out.events[it->second] = std::move(entry);
        continue;
      }
      position.emplace(*key, out.events.size());
      out.events.push_back(std::move(entry));
    }
  }
  log::info("korrin::driver", "listing read",
            {{"pages", std::to_string(out.pages)},
             {"events", std::to_string(out.events.size())},
             {"repeats", std::to_string(out.repeats)}});
  return out;
}

Result<nlohmann::json> read_event_by_slug(const std::string& base, std::string_view slug,
                                          const FetchOptions& options) {
  // Encoding keeps a slug inside its own parameter: an '&' in it becomes %26.
  const std::string url = fmt::format("{}/events?slug={}", base, url_encode(slug));
  auto text = fetch(url, options);
  if (!text) {
    return tl::unexpected(text.error().with_context(fmt::format("cannot look up event {}", slug)));
  }
  return parse_listing_text(*text, fmt::format("event {} from {}", slug, url_for_log(url)));
}

Result<nlohmann::json> read_configured_listing(const DriverSettings& settings,
                                               const FetchOptions& options) {
  // When both settings are present, listing_api wins and 'listing' is not read.
  if (settings.listing_api) {
    auto paged = read_paged_listing(listing_query(settings), options);
    if (!paged) return tl::unexpected(paged.error());
    return std::move(paged->events);
  }
  if (settings.listing) return read_listing(*settings.listing, options);
  return fail(ErrorKind::InvalidInput,
              "no event listing: set 'listing' or 'listing_api' in the [driver] table");
}

ListingEvents parse_listing(const nlohmann::json& listing) {
  ListingEvents out = read_listing_events(listing);
  log_skipped(out);
  return out;
}

// Each entry of the array ends in either events or skipped: of 10 entries with 2 unreadable and 3
// not about weather, 5 are events and 5 are skipped. A value that is not an array gives an empty
// result, not an error.
ListingEvents read_listing_events(const nlohmann::json& listing) {
  ListingEvents out;
  if (!listing.is_array()) return out;
  out.listed = listing.size();
  for (std::size_t i = 0; i < listing.size(); ++i) {
    auto raw = gamma::read_raw_event(listing[i]);
    if (!raw) {
      ++out.unreadable;
      out.skipped.push_back({i, true, raw.error().message});
      continue;
    }
    // Copied first, since the raw event is moved into parse_event() and the title is still needed
    // if that fails.
    std::string title = raw->title;
    auto event = gamma::parse_event(std::move(*raw));
    if (!event) {
      ++out.not_weather;
      out.skipped.push_back({i, false, std::move(title)});
      continue;
    }
    out.events.push_back(std::move(*event));
  }
  return out;
}

void log_skipped(const ListingEvents& listing) {
  // A listing is read every cycle, and one of many bad entries would log them all each time.
  static log::SampledWarnings unreadable("korrin::driver", "listed event unreadable");
  for (const SkippedEntry& entry : listing.skipped) {
    if (entry.unreadable) {
      unreadable.warn("", {{"index", std::to_string(entry.index)}, {"reason", entry.detail}});
    } else {
      log::debug("korrin::driver", "not a weather event",
                 {{"index", std::to_string(entry.index)}, {"title", entry.detail}});
    }
  }
}

}  // namespace korrin::driver
