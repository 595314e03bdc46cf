/*
 * Tries the outside sources one after another and prints a line for each, then folds the results
 * into one exit code. The listing comes first, because the event, station and market picked from
 * it decide what the later probes ask. Each probe returns a figure or an error, and report turns
 * that into a timed line and a bool. A failed probe does not stop the ones after it; only an
 * unreadable configuration or station table ends the run early.
 */
#include "commands/check_command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/job_command.h"
#include "feed/market_channel.h"
#include "korrin/clock.h"
#include "korrin/json_text.h"
#include "korrin/openmeteo.h"
#include "run/exit_code.h"
#include "sources/books.h"
#include "sources/fetch.h"
#include "sources/files.h"
#include "sources/listing.h"
#include "sources/live_sources.h"
#include "sources/settings.h"
#include "sources/stations.h"

namespace korrin::driver {
namespace {

using Millis = std::chrono::milliseconds;

// What one probe found: its figure, or the failure.
using Probe = Result<std::string>;

// Runs `probe`, timing it, and prints its line; false when it failed.
bool report(std::ostream& out, const char* source, const std::function<Probe()>& probe) {
  // The steady clock is used because a change of the system time during a probe would distort the
  // figure. The time covers the whole probe, parsing included, and is printed only on success.
  const auto started = std::chrono::steady_clock::now();
  const Probe found = probe();
  const auto took =
      std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started).count();
  if (found) {
    out << fmt::format("{:<13} ok      {} ({} ms)\n", source, *found, took);
  } else {
    out << fmt::format("{:<13} FAILED  {}\n", source, found.error().message);
  }
  return found.has_value();
}

void skipped(std::ostream& out, const char* source, const char* why) {
  out << fmt::format("{:<13} skipped {}\n", source, why);
}

// The first listed event with a known station and a market with both tokens; what the
// other probes ask about.
struct Sample {
  // A copy of the listed event, not a reference; market points into this copy's buckets. Copying a
  // Sample would leave the new market pointer aimed at the first one's event.
  std::optional<gamma::WeatherEvent> event;
  const Station* station = nullptr;
  const gamma::BucketMarket* market = nullptr;
};

// Works in two passes: the first finds and copies an event that qualifies, the second finds the
// market again inside the copy. Event and market are therefore set together or not at all, which
// lets callers test either one.
Sample pick_sample(const ListingEvents& listed, const Stations& stations) {
  Sample sample;
  for (const gamma::WeatherEvent& event : listed.events) {
    if (!event.station_code) continue;
    auto station = stations.find(*event.station_code);
    if (!station) continue;
    for (const gamma::BucketMarket& market : event.buckets) {
      if (!market.token_yes || !market.token_no) continue;
      sample.event = event;
      sample.station = *station;
      // Leaves only the bucket loop; the check on sample.event after it ends the event loop.
      break;
    }
    if (sample.event) break;
  }
  if (sample.event) {
    // Runs after the copy is in place, so that the pointer refers to sample.event and not to the
    // caller's listing.
    for (const gamma::BucketMarket& market : sample.event->buckets) {
      if (market.token_yes && market.token_no) {
        sample.market = &market;
        break;
      }
    }
  }
  return sample;
}

// Joins the two numbers of a level, so 0.45 and 120 give "0.45 x 120"; a side without a level
// reads "none".
std::string side_text(const std::optional<std::pair<double, double>>& level) {
  return level ? fmt::format("{:g} x {:g}", level->first, level->second) : std::string("none");
}

// What every probe reads: the configuration and the sources it names.
struct Probing {
  // These references do not keep anything alive: the loaded configuration and the sources belong
  // to run_check and must outlast this struct.
  const config::Config& config;
  const DriverSettings& settings;
  FetchOptions options;
  Sources& sources;
};

// The listing as parsed, and its JSON, which also carries the fee schedules.
struct Listing {
  ListingEvents listed;
  nlohmann::json json;
};

// The listing as a scan reads it: every page of a paged listing, else the file or URL.
Probe probe_listing(const Probing& c, Listing& listing) {
  // Stays empty for a listing read whole, so the summary then mentions no pages.
  std::string pages;
  if (c.settings.listing_api) {
    auto paged = read_paged_listing(listing_query(c.settings), c.options);
    // Returning here leaves the listing empty. pick_sample then finds nothing, and the market
    // probes are skipped instead of run on partial data.
    if (!paged) return tl::unexpected(paged.error());
    listing.json = std::move(paged->events);
    pages = fmt::format(
        " on {} pages{}", paged->pages,
        paged->repeats > 0 ? fmt::format(" ({} repeated)", paged->repeats) : std::string());
  } else {
    // and_then parses only after a successful read, so one check below covers both a failed fetch
    // and unreadable text.
    auto whole = c.sources.listing().and_then(
        [](const Body& body) { return parse_listing_text(*body.text, "event listing"); });
    if (!whole) return tl::unexpected(whole.error());
    listing.json = std::move(*whole);
  }
  listing.listed = parse_listing(listing.json);
  // Reads, for example, "412 entries on 3 pages (2 repeated), 37 temperature events". Zero
  // temperature events still count as success here; the check fails later, when no market can be
  // sampled.
  return fmt::format("{} entries{}, {} temperature events", listing.listed.listed, pages,
                     listing.listed.events.size());
}

// Where and for which day forecasts and observations are asked; no station or no day when
// there is nothing to ask about.
struct WeatherTarget {
  const Station* station = nullptr;
  std::optional<date::year_month_day> day;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
};

// Without a listed event to ask about, forecasts and observations are still probed: for the
// table's first station and its local today.
WeatherTarget weather_target(const Sample& sample, const Stations& stations) {
  WeatherTarget target;
  // The sample's station wins, so that station, day and kind all describe the same event; the
  // table's first station is only the fallback, and is null when there is none.
  target.station = sample.station != nullptr ? sample.station : stations.first();
  if (sample.event) {
    target.day = sample.event->target_date;
    // The kind is taken from the event too, since probe_forecast parses the extreme of that kind.
    // Without an event it keeps its default, Highest.
    target.kind = sample.event->kind;
  } else if (target.station != nullptr && target.station->zone != nullptr) {
    // The day is taken in the station's zone because it can differ from the UTC day: at 23:30 UTC
    // it is already tomorrow in a zone two hours ahead. A station without a zone gets no day, and
    // check_weather then skips both probes.
    target.day =
        local_date(*target.station->zone, date::floor<std::chrono::seconds>(clock::utc_now()));
  }
  return target;
}

// Meant for a run without a sampled event. It names the fallback station and day only when both
// exist, which is also the condition for check_weather to ask anything.
void say_no_sample(std::ostream& out, const WeatherTarget& target) {
  out << "(no listed event with a known station and both tokens: the probes below that need "
         "one are skipped";
  if (target.station != nullptr && target.day) {
    out << fmt::format("; forecasts and observations are asked for station {}, {}",
                       target.station->code, date::format("%F", date::sys_days{*target.day}));
  }
  out << ")\n";
}

// Needs a target with both station and day, which check_weather has tested. Fetching is not enough
// to pass: the answer must also parse for the configured models, the day and the kind.
Probe probe_forecast(const Probing& c, const WeatherTarget& target) {
  const Station& station = *target.station;
  auto body = c.sources.forecast(station, c.config.models, *target.day);
  if (!body) return tl::unexpected(body.error());
  auto ensembles = openmeteo::parse_daily_extremes_text(*body->text, c.config.models, *station.zone,
                                                        *target.day, target.kind);
  if (!ensembles) return tl::unexpected(ensembles.error());
  std::size_t members = 0;
  // Adds up the members over the models, so four models of 51 members are reported as 204.
  for (const auto& e : *ensembles) members += e.members.size();
  return fmt::format("{} models, {} members for {}", ensembles->size(), members, station.code);
}

Probe probe_observations(const Probing& c, const Station& station) {
  auto body = c.sources.observations(station);
  if (!body) return tl::unexpected(body.error());
  auto reports = parse_json(*body->text, "observations");
  if (!reports) return tl::unexpected(reports.error());
  // An object has a size too, so without this test a JSON error message would be counted as
  // reports. An empty array passes, as "0 reports".
  if (!reports->is_array()) return fail(ErrorKind::InvalidInput, "observations are not an array");
  return fmt::format("{} reports for {}", reports->size(), station.code);
}

bool check_weather(std::ostream& out, const Probing& c, const WeatherTarget& target) {
  if (target.station == nullptr || !target.day) {
    // Having nothing to ask about counts as a failure, unlike a source that is left out of the
    // configuration.
    skipped(out, "forecast", "(no event or station to ask about)");
    skipped(out, "observations", "(no event or station to ask about)");
    return false;
  }
  bool ok = report(out, "forecast", [&] { return probe_forecast(c, target); });
  // The &= on bools evaluates its right side even when ok is already false, so observations are
  // probed after a failed forecast. Using && in its place would drop that line from the output.
  ok &= report(out, "observations", [&] { return probe_observations(c, *target.station); });
  return ok;
}

// The fee source overrides the listing's schedules, as in a scan.
Probe probe_fees(const Probing& c, const nlohmann::json& listing_json,
                 const gamma::BucketMarket& market) {
  if (c.settings.fees) {
    auto fee = c.sources.fees(market);
    if (!fee) return tl::unexpected(fee.error());
    return fmt::format("rate {:g}, exponent {} for market {} (from {})", fee->rate, fee->exponent,
                       market.market_id, url_for_log(*c.settings.fees));
  }
  const auto schedules = listing_fee_schedules(listing_json);
  // The lookup has four outcomes: no entry for the market, an entry that holds an error, a
  // fee-free market, or a rate with its exponent. The first two fail the probe.
  const auto found = schedules.find(market.market_id);
  if (found == schedules.end()) {
    return fail(ErrorKind::NotFound,
                fmt::format("market {} has no fee schedule in the listing and 'fees' is not "
                            "set in the [driver] table",
                            market.market_id));
  }
  // Must come before the fields are read, because the entry holds a schedule only when it is not
  // an error.
  if (!found->second) return tl::unexpected(found->second.error());
  if (found->second->fee_free) {
    return fmt::format("fee-free: feesEnabled false for market {} (from the listing)",
                       market.market_id);
  }
  return fmt::format("rate {:g}, exponent {} for market {} (from the listing)",
                     found->second->fee.rate, found->second->fee.exponent, market.market_id);
}

// How many of the tokens asked for have a book, and the first one's best levels.
std::string books_found(const BookSnapshot& snapshot, const std::vector<std::string>& tokens) {
  // The source keeps only books of the tokens asked for; those are what is counted.
  const std::set<std::string> asked(tokens.begin(), tokens.end());
  // Compared with the size of the set, where a token passed twice counts once: nine books for
  // eleven distinct tokens give "9 of 11 tokens have a book".
  std::size_t with_book = 0;
  std::string best;
  for (const auto& [token, top] : snapshot.books) {
    if (!asked.contains(token)) continue;
    // The old value is tested before the increment, so only the first counted book, in the
    // snapshot's own order, supplies the quoted levels.
    if (with_book++ == 0) {
      best = fmt::format("; {}: best bid {}, best ask {}", token, side_text(top.bid),
                         side_text(top.ask));
    }
  }
  return fmt::format(
      "{} of {} tokens have a book{}{}{}", with_book, asked.size(),
      snapshot.malformed > 0 ? fmt::format(", {} unreadable", snapshot.malformed) : std::string(),
      snapshot.unasked > 0
          ? fmt::format(", {} books of tokens not asked for left out", snapshot.unasked)
          : std::string(),
      best);
}

// The snapshot a scan takes of the event's YES tokens; a token without a book is normal.
Probe probe_books(const Probing& c, const gamma::WeatherEvent& event) {
  // Cannot end up empty for a sampled event, since pick_sample requires a market with both tokens.
  // The call to tokens.front() further down relies on that.
  std::vector<std::string> tokens;
  for (const gamma::BucketMarket& m : event.buckets) {
    if (m.token_yes) tokens.push_back(*m.token_yes);
  }
  // Dereferenced without a test here; check_market calls this probe only when books_api is set.
  const std::string& api = *c.settings.books_api;
  RestBookSource source(api, static_cast<std::size_t>(c.settings.books_batch), c.options);
  const BookSnapshot snapshot = source.books(tokens);
  // One failed request fails the probe even if other batches brought books, whereas a token that
  // merely lacks a book only lowers the count.
  if (snapshot.failed_requests > 0) {
    // The reason is in the log; repeat the first token's request for it.
    auto top = fetch_book(api, tokens.front(), c.options);
    // If the repeated request succeeds, there is no reason to add, and the message gives just the
    // counts, as in "1 of 3 book requests failed".
    return fail(ErrorKind::Unavailable,
                fmt::format("{} of {} book requests failed{}", snapshot.failed_requests,
                            snapshot.requests, top ? std::string() : ": " + top.error().message));
  }
  return books_found(snapshot, tokens);
}

Probe probe_market_feed(const std::string& url, const gamma::BucketMarket& market) {
  MarketChannelOptions channel;
  channel.url = url;
  // Both tokens are dereferenced unchecked, so the market must carry them, as the one chosen by
  // pick_sample does.
  auto probe = probe_market_channel(channel, {*market.token_yes, *market.token_no}, Millis(15'000));
  if (!probe) return tl::unexpected(probe.error());
  return fmt::format("first message \"{}\" after {} ms", probe->first_type, probe->latency.count());
}

// The probes of the sample market; those whose source is not configured are skipped without
// failing the check, those without a market to ask about fail it.
bool check_market(std::ostream& out, const Probing& c, const Listing& listing,
                  const Sample& sample) {
  const DriverSettings& settings = c.settings;
  bool ok = true;
  // There is no skip for an unset fee source here, because probe_fees then falls back to the
  // schedules in the listing.
  if (sample.market == nullptr) {
    skipped(out, "fees", "(no market to ask about)");
    ok = false;
  } else {
    ok &= report(out, "fees", [&] { return probe_fees(c, listing.json, *sample.market); });
  }

  // The setting is tested before the sample, so a source that is not configured does not fail the
  // check even when no market was found. The market feed below follows the same order.
  if (!settings.books_api) {
    skipped(out, "books", "(no books_api: quotes come from the listing)");
  } else if (sample.market == nullptr) {
    skipped(out, "books", "(no token to ask about)");
    ok = false;
  } else {
    ok &= report(out, "books", [&] { return probe_books(c, *sample.event); });
  }

  // A book_feed that is set but is not a channel URL is also skipped without failing; the second
  // test picks which reason is printed.
  if (!settings.book_feed || !is_channel_url(*settings.book_feed)) {
    skipped(out, "market feed",
            settings.book_feed ? "(book_feed is not a ws:// or wss:// URL)"
                               : "(no book_feed: no maker quotes)");
  } else if (sample.market == nullptr) {
    skipped(out, "market feed", "(no token to subscribe to)");
    ok = false;
  } else {
    ok &= report(out, "market feed",
                 [&] { return probe_market_feed(*settings.book_feed, *sample.market); });
  }
  return ok;
}

}  // namespace

// Problems with the configuration or the station table go to err and return that error's own exit
// code. From then on results go to out, and the code depends only on whether the required probes
// passed.
int run_check(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err) {
  auto loaded = load_configuration(config_path);
  if (!loaded) {
    err << "korrin: " << loaded.error().message << '\n';
    return exit_code(loaded.error());
  }
  const config::Config& config = loaded->config;
  const DriverSettings& settings = loaded->settings;
  // The path is resolved with the help of config_path, as the stations file is named inside the
  // configuration.
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) {
    err << "korrin: " << stations.error().message << '\n';
    return exit_code(stations.error());
  }
  // Owns the sources that probing refers to, so it has to be declared first and stay in scope
  // until the last probe.
  auto sources = make_live_sources(settings, config_path);
  const Probing probing{config, settings, fetch_options(settings), *sources};

  Listing listing;
  // Fills listing through the captured reference, so it must run before pick_sample reads the
  // result. After a failure the remaining steps still run, on an empty listing.
  bool ok = report(out, "listing", [&] { return probe_listing(probing, listing); });
  const Sample sample = pick_sample(listing.listed, *stations);
  const WeatherTarget target = weather_target(sample, *stations);
  if (!sample.event) say_no_sample(out, target);
  ok &= check_weather(out, probing, target);
  ok &= check_market(out, probing, listing, sample);
  return exit_code(ok ? Outcome::Done : Outcome::Failed);
}

void add_check_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "check",
      "probe every configured outside source once and print one line per source; exits 1 "
      "when a required source fails");
  // The path is captured by reference and read when the command runs, after this function has
  // returned. The caller's string must therefore outlive parsing, and a value set by then is the
  // one used.
  command->callback([&config_path] {
    require_config(config_path);
    if (const int code = run_check(config_path, std::cout, std::cerr); code != 0) {
      // Throwing carries the exit code out through CLI11's parsing, as a callback has no return
      // value; on code 0 it simply returns.
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
