/*
 * Prints the weather events of a listing with the reasons the configuration would pass them over.
 * run_events() loads the configuration, picks the listing, parses it and hands each event to
 * format_event(), then ends with a count line. The reasons are only noted: a filtered event is
 * still printed and counted.
 */
#include "commands/events_command.h"

#include <fmt/format.h>

#include "run/exit_code.h"
#include "sources/listing.h"
#include "sources/settings.h"

namespace korrin::driver {
namespace {

// The missing price is padded to five characters, the width of a price such as 0.420, so that the
// ask column stays in line.
std::string quote(const std::optional<double>& price) {
  return price ? fmt::format("{:.3f}", *price) : std::string("    -");
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string format_event(const gamma::WeatherEvent& event, const config::Config& config) {
  std::string out =
      fmt::format("{} | {} | {} | station {} | liquidity {:.2f} | volume {:.2f}", event.city,
                  gamma::as_str(event.kind),
                  fmt::format("{:04}-{:02}-{:02}", static_cast<int>(event.target_date.year()),
                              static_cast<unsigned>(event.target_date.month()),
                              static_cast<unsigned>(event.target_date.day())),
                  event.station_code.value_or("unknown"), event.liquidity, event.volume);
  // The notes are independent of one another, so one event can carry several.
  if (event.closed) out += " | closed";
  if (!config.city_allowed(event.city)) out += " | not traded: city filtered out";
  if (event.liquidity < config.min_liquidity) out += " | not traded: below min_liquidity";
  out += '\n';
  // The label is padded to 16 characters; a longer one is not cut and pushes its prices to the
  // right.
  for (const gamma::BucketMarket& b : event.buckets) {
    out += fmt::format("  {:<16} bid {}  ask {}", b.label, quote(b.best_bid), quote(b.best_ask));
    if (b.winning == true) out += "  won";
    out += '\n';
  }
  return out;
}

int run_events(const std::filesystem::path& config_path,
               const std::optional<std::filesystem::path>& listing_path, std::ostream& out,
               std::ostream& err) {
  const auto loaded = load_configuration(config_path);
  if (!loaded) {
    err << "korrin: " << loaded.error().message << '\n';
    return exit_code(loaded.error());
  }
  const auto& [config, settings] = *loaded;
  // Checked before fetching, so that the message can name the ways to supply a listing.
  if (!listing_path && !settings.listing && !settings.listing_api) {
    err << "korrin: no event listing: pass --listing FILE or set 'listing' or 'listing_api' in "
           "the [driver] table of "
        << config_path.string() << '\n';
    return exit_code(Outcome::Failed);
  }
  const FetchOptions options = fetch_options(settings);
  // A listing given by the caller wins over the configured one, but is read with the same fetch
  // options.
  const auto listing = listing_path ? read_listing(listing_path->string(), options)
                                    : read_configured_listing(settings, options);
  if (!listing) {
    err << "korrin: " << listing.error().message << '\n';
    return exit_code(listing.error());
  }
  const ListingEvents parsed = parse_listing(*listing);
  // format_event() ends with a newline of its own; the second one leaves a blank line between
  // events.
  for (const gamma::WeatherEvent& event : parsed.events) out << format_event(event, config) << '\n';
  // Skipped is the sum of the two counts in brackets: 3 not weather and 1 unreadable print as "4
  // skipped (3 not weather events, 1 unreadable)".
  out << fmt::format("{}: {}, {} skipped ({}, {} unreadable)\n",
                     plural(parsed.listed, "listed event", "listed events"),
                     plural(parsed.events.size(), "weather event", "weather events"),
                     parsed.not_weather + parsed.unreadable,
                     plural(parsed.not_weather, "not a weather event", "not weather events"),
                     parsed.unreadable);
  return exit_code(Outcome::Done);
}

}  // namespace korrin::driver
