#pragma once
// The driver's own settings: the [driver] table of the configuration file, which the core's
// Config does not read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/config.h"
#include "korrin/error.h"
#include "sources/fetch.h"

namespace korrin::driver {

struct DriverSettings {
  // [driver] listing: the event listing, a file (taken from the configuration file's folder)
  // or an http(s) URL; read by the scan, settle and maker, and by `korrin events` when
  // --listing is not given.
  std::optional<std::string> listing;
  // [driver] listing_api: the listing service's base URL instead of `listing`; the listing is
  // then read page by page from "<listing_api>/events?limit=..&offset=..&closed=false" until
  // an empty page, and settle looks up events that left it by slug. At most one of the two.
  std::optional<std::string> listing_api;
  // [driver] listing_filter: more query parameters of every listing page, as written
  // ("tag_slug=weather"); empty: none.
  std::string listing_filter;
  // [driver] listing_page_size: the `limit` asked for per page (the service may send fewer).
  std::int64_t listing_page_size = 100;
  // [driver] listing_max_pages: pages read at most; a listing longer than that fails.
  std::int64_t listing_max_pages = 50;
  // [driver] books_api: the order-book service's base URL; when set, the scan snapshots the
  // books of the YES tokens it prices ("POST <books_api>/books"). None: listing quotes.
  std::optional<std::string> books_api;
  // [driver] books_batch: tokens asked for in one book request, at most.
  std::int64_t books_batch = 50;

  // ---- Scan sources and strategy settings ----
  // [driver] forecast: the ensemble forecast service (an http(s) base URL, asked for hourly
  // 2 m temperatures), or a local file (one response for every station) or folder
  // ("<folder>/<STATION>.json") for offline use.
  std::string forecast = "https://ensemble-api.open-meteo.com/v1/ensemble";
  // [driver] fees: a JSON file mapping market id -> {"rate","exponent","taker_only"} with an
  // optional "default" entry, or a URL template with {market_id} and/or {token_id} answering
  // one such object. No default: without it every fee lookup fails.
  std::optional<std::string> fees;
  // [driver] observations_url: station observations, a URL or file template with {station}.
  std::string observations_url =
      "https://aviationweather.gov/api/data/metar?ids={station}&format=json&hours=48";
  // [driver] trend_cash_usd: US dollars (fee included) spent by one trend entry.
  double trend_cash_usd = 5.0;
  // [driver] rearm_quiet_min: minutes without a trend signal before "shadow_c4" may enter
  // an event again.
  std::int64_t rearm_quiet_min = 60;
  // [driver] forecast_restore_max_age_min: oldest stored forecast batch restored into the
  // cache, in minutes.
  std::int64_t forecast_restore_max_age_min = 720;
  // [driver] bias_max_age_days: oldest station bias used, in days.
  std::int64_t bias_max_age_days = 30;
  // [driver] http_timeout_s: timeout of one outside request, in seconds.
  std::int64_t http_timeout_s = 20;
  // [driver] http_retries: further attempts after a timeout, transport failure, 5xx or 429.
  std::int64_t http_retries = 3;
  // [driver] http_backoff_ms: milliseconds before the first retry, doubled for each next one
  // (at most 30 s).
  std::int64_t http_backoff_ms = 500;
  // [driver] http_retry_after_max_s: longest wait a 429's Retry-After is granted, seconds.
  std::int64_t http_retry_after_max_s = 60;
  // [driver] http_min_interval_ms: least milliseconds between two requests to one host.
  std::int64_t http_min_interval_ms = 100;

  // ---- Dashboard server ----
  // [driver] serve_host: the address `korrin serve` listens on when --host is not given.
  std::string serve_host = "127.0.0.1";
  // [driver] serve_port: its TCP port when --port is not given (0..65535; 0 picks a free one).
  std::int64_t serve_port = 8080;

  // ---- The order-book feed (`korrin maker`) ----
  // [driver] book_feed: the venue's order-book messages, a JSON-lines file or an http(s) URL
  // answering such lines. No default: the venue's endpoints are not built in.
  std::optional<std::string> book_feed;
  // [driver] book_state: the file keeping the compacted books and how far the feed was
  // applied. Default: the ledger's path with ".books.json" appended (none for ":memory:").
  std::optional<std::filesystem::path> book_state;
  // [driver] book_poll_s: seconds between two reads of the feed in a loop (0: one second).
  std::int64_t book_poll_s = 5;

  // ---- `korrin run`: the live jobs in one process ----
  // [driver] serve: whether `korrin run` also serves the dashboard (serve_host, serve_port).
  bool serve = false;
  // [driver] settle_interval_min: minutes between two settle runs of `korrin run`.
  std::int64_t settle_interval_min = 30;
  // [driver] calibrate_hour_utc: the UTC hour (0..23) at which `korrin run` calibrates, daily.
  std::int64_t calibrate_hour_utc = 6;

  bool operator==(const DriverSettings&) const = default;
};

// The configuration file as a command reads it: the core's settings and the [driver] table.
struct Configuration {
  config::Config config;
  DriverSettings settings;
};

// The request options of the settings: timeout, retries, backoff, Retry-After cap, pace.
FetchOptions fetch_options(const DriverSettings& settings);

// Reads the [driver] table of the TOML text of the configuration file at `config_path`
// (used to resolve relative paths). A missing table gives no settings; a `driver` key that
// is not a table, or a setting of the wrong type, fails naming the key ("driver.listing").
[[nodiscard]] Result<DriverSettings> parse_driver_settings(
    std::string_view toml_text, const std::filesystem::path& config_path);

// The keys of the [driver] table that parse_driver_settings reads.
std::span<const std::string_view> driver_setting_keys();

// A key of the configuration file that no reader asks for: the core and the driver ignore it,
// so a misspelt optional key would otherwise run with its default unnoticed.
struct UnknownKey {
  std::string key;  // as messages name keys: "maker_queue_modle", "driver.settle_intervl_min"
  std::uint32_t line = 0;                 // its line in the file, from 1; 0 when not known
  std::optional<std::string> suggestion;  // the known key it is a near miss of, named as `key`
  bool operator==(const UnknownKey&) const = default;
};

// The warning about `key` in the file named `file_name`: "unknown key 'maker_queue_modle'
// (korrin.toml:12), did you mean 'maker_queue_model'?"; without the question when there is
// no suggestion, without ":12" when the line is not known.
std::string unknown_key_warning(const UnknownKey& key, std::string_view file_name);

// Reads and parses the file at `config_path` once: the core's settings, then the [driver]
// table. Each unknown key is logged as a warning (unknown_key_warning, with the file's base
// name), once per key and file in the process however often the file is loaded. Errors name
// the file; a missing required key names an unknown key that is a near miss of it.
[[nodiscard]] Result<Configuration> load_configuration(const std::filesystem::path& config_path);

}  // namespace korrin::driver
