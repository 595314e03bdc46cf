#include "sources/listing.h"

#include <fmt/format.h>

#include "log.h"
#include "sources/files.h"

namespace korrin::driver {

Result<nlohmann::json> read_listing(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) {
    return fail(
        fmt::format("cannot read listing file {}: {}", path.string(), text.error().message));
  }
  nlohmann::json listing;
  try {
    listing = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string reason = e.what();
    if (const auto at = reason.find("] "); at != std::string::npos) reason.erase(0, at + 2);
    return fail(fmt::format("listing file {} is not JSON: {}", path.string(), reason));
  }
  if (!listing.is_array()) {
    return fail(fmt::format("listing file {} holds a JSON {}, not an array of events",
                            path.string(), listing.type_name()));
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
