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
  std::optional<gamma::WeatherEvent> event;
  const Station* station = nullptr;
  const gamma::BucketMarket* market = nullptr;
};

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
      break;
    }
    if (sample.event) break;
  }
  if (sample.event) {
    for (const gamma::BucketMarket& market : sample.event->buckets) {
      if (market.token_yes && market.token_no) {
        sample.market = &market;
        break;
      }
    }
  }
  return sample;
}

std::string side_text(const std::optional<std::pair<double, double>>& level) {
  return level ? fmt::format("{:g} x {:g}", level->first, level->second) : std::string("none");
}

}  // namespace

int run_check(const std::filesystem::path& config_path, std::ostream& out, std::ostream& err) {
  auto loaded = load_configuration(config_path);
  if (!loaded) {
    err << "korrin: " << loaded.error().message << '\n';
    return exit_code(loaded.error());
  }
  const config::Config& config = loaded->config;
  const DriverSettings& settings = loaded->settings;
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  if (!stations) {
    err << "korrin: " << stations.error().message << '\n';
    return exit_code(stations.error());
  }
  const FetchOptions options = fetch_options(settings);
  auto sources = make_live_sources(settings, config_path);
  bool ok = true;

  // The listing as a scan reads it: every page of a paged listing, else the file or URL.
  ListingEvents listed;
  nlohmann::json listing_json;
  ok &= report(out, "listing", [&]() -> Probe {
    std::string pages;
    if (settings.listing_api) {
      auto paged = read_paged_listing(listing_query(settings), options);
      if (!paged) return tl::unexpected(paged.error());
      listing_json = std::move(paged->events);
      pages = fmt::format(
          " on {} pages{}", paged->pages,
          paged->repeats > 0 ? fmt::format(" ({} repeated)", paged->repeats) : std::string());
    } else {
      auto whole = sources->listing().and_then(
          [](const Body& body) { return parse_listing_text(*body.text, "event listing"); });
      if (!whole) return tl::unexpected(whole.error());
      listing_json = std::move(*whole);
    }
    listed = parse_listing(listing_json);
    return fmt::format("{} entries{}, {} temperature events", listed.listed, pages,
                       listed.events.size());
  });
  const Sample sample = pick_sample(listed, *stations);
  // Without a listed event to ask about, forecasts and observations are still probed: for the
  // table's first station and its local today.
  const Station* station = sample.station != nullptr ? sample.station : stations->first();
  std::optional<date::year_month_day> day;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  if (sample.event) {
    day = sample.event->target_date;
    kind = sample.event->kind;
  } else if (station != nullptr && station->zone != nullptr) {
    day = local_date(*station->zone, date::floor<std::chrono::seconds>(clock::utc_now()));
  }
  if (!sample.event) {
    out << "(no listed event with a known station and both tokens: the probes below that need "
           "one are skipped";
    if (station != nullptr && day) {
      out << fmt::format("; forecasts and observations are asked for station {}, {}", station->code,
                         date::format("%F", date::sys_days{*day}));
    }
    out << ")\n";
  }

  if (station == nullptr || !day) {
    skipped(out, "forecast", "(no event or station to ask about)");
    skipped(out, "observations", "(no event or station to ask about)");
    ok = false;
  } else {
    ok &= report(out, "forecast", [&]() -> Probe {
      auto body = sources->forecast(*station, config.models, *day);
      if (!body) return tl::unexpected(body.error());
      auto ensembles = openmeteo::parse_daily_extremes_text(*body->text, config.models,
                                                            *station->zone, *day, kind);
      if (!ensembles) return tl::unexpected(ensembles.error());
      std::size_t members = 0;
      for (const auto& e : *ensembles) members += e.members.size();
      return fmt::format("{} models, {} members for {}", ensembles->size(), members, station->code);
    });
    ok &= report(out, "observations", [&]() -> Probe {
      auto body = sources->observations(*station);
      if (!body) return tl::unexpected(body.error());
      auto reports = parse_json(*body->text, "observations");
      if (!reports) return tl::unexpected(reports.error());
      if (!reports->is_array())
        return fail(ErrorKind::InvalidInput, "observations are not an array");
      return fmt::format("{} reports for {}", reports->size(), station->code);
    });
  }

  if (sample.market == nullptr) {
    skipped(out, "fees", "(no market to ask about)");
    ok = false;
  } else {
    ok &= report(out, "fees", [&]() -> Probe {
      // The fee source overrides the listing's schedules, as in a scan.
      if (settings.fees) {
        auto fee = sources->fees(*sample.market);
        if (!fee) return tl::unexpected(fee.error());
        return fmt::format("rate {:g}, exponent {} for market {} (from {})", fee->rate,
                           fee->exponent, sample.market->market_id, url_for_log(*settings.fees));
      }
      const auto schedules = listing_fee_schedules(listing_json);
      const auto found = schedules.find(sample.market->market_id);
      if (found == schedules.end()) {
        return fail(ErrorKind::NotFound,
                    fmt::format("market {} has no fee schedule in the listing and 'fees' is not "
                                "set in the [driver] table",
                                sample.market->market_id));
      }
      if (!found->second) return tl::unexpected(found->second.error());
      if (found->second->fee_free) {
        return fmt::format("fee-free: feesEnabled false for market {} (from the listing)",
                           sample.market->market_id);
      }
      return fmt::format("rate {:g}, exponent {} for market {} (from the listing)",
                         found->second->fee.rate, found->second->fee.exponent,
                         sample.market->market_id);
    });
  }

  if (!settings.books_api) {
    skipped(out, "books", "(no books_api: quotes come from the listing)");
  } else if (sample.market == nullptr) {
    skipped(out, "books", "(no token to ask about)");
    ok = false;
  } else {
    ok &= report(out, "books", [&]() -> Probe {
      // The snapshot a scan takes of the event's YES tokens; a token without a book is normal.
      std::vector<std::string> tokens;
      for (const gamma::BucketMarket& m : sample.event->buckets) {
        if (m.token_yes) tokens.push_back(*m.token_yes);
      }
      RestBookSource source(*settings.books_api, static_cast<std::size_t>(settings.books_batch),
                            options);
      const BookSnapshot snapshot = source.books(tokens);
      if (snapshot.failed_requests > 0) {
        // The reason is in the log; repeat the first token's request for it.
        auto top = fetch_book(*settings.books_api, tokens.front(), options);
        return fail(
            ErrorKind::Unavailable,
            fmt::format("{} of {} book requests failed{}", snapshot.failed_requests,
                        snapshot.requests, top ? std::string() : ": " + top.error().message));
      }
      // The source keeps only books of the tokens asked for; those are what is counted.
      const std::set<std::string> asked(tokens.begin(), tokens.end());
      std::size_t with_book = 0;
      std::string best;
      for (const auto& [token, top] : snapshot.books) {
        if (!asked.contains(token)) continue;
        if (with_book++ == 0) {
          best = fmt::format("; {}: best bid {}, best ask {}", token, side_text(top.bid),
                             side_text(top.ask));
        }
      }
      return fmt::format(
          "{} of {} tokens have a book{}{}{}", with_book, asked.size(),
          snapshot.malformed > 0 ? fmt::format(", {} unreadable", snapshot.malformed)
                                 : std::string(),
          snapshot.unasked > 0
              ? fmt::format(", {} books of tokens not asked for left out", snapshot.unasked)
              : std::string(),
          best);
    });
  }

  if (!settings.book_feed || !is_channel_url(*settings.book_feed)) {
    skipped(out, "market feed",
            settings.book_feed ? "(book_feed is not a ws:// or wss:// URL)"
                               : "(no book_feed: no maker quotes)");
  } else if (sample.market == nullptr) {
    skipped(out, "market feed", "(no token to subscribe to)");
    ok = false;
  } else {
    ok &= report(out, "market feed", [&]() -> Probe {
      MarketChannelOptions channel;
      channel.url = *settings.book_feed;
      auto probe = probe_market_channel(
          channel, {*sample.market->token_yes, *sample.market->token_no}, Millis(15'000));
      if (!probe) return tl::unexpected(probe.error());
      return fmt::format("first message \"{}\" after {} ms", probe->first_type,
                         probe->latency.count());
    });
  }
  return exit_code(ok ? Outcome::Done : Outcome::Failed);
}

void add_check_command(CLI::App& app, const std::string& config_path) {
  CLI::App* command = app.add_subcommand(
      "check",
      "probe every configured outside source once and print one line per source; exits 1 "
      "when a required source fails");
  command->callback([&config_path] {
    require_config(config_path);
    if (const int code = run_check(config_path, std::cout, std::cerr); code != 0) {
      throw CLI::RuntimeError(code);
    }
  });
}

}  // namespace korrin::driver
