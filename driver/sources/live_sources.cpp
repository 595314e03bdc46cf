/*
 * Fetches a live run's inputs from files or services and returns them as text bodies or parsed fee
 * values. Two calls leave state for later ones: listing() stores the fee schedules that fees()
 * looks up, and prepare_books() stores the snapshot that top_of_book() reads, so each must run
 * before its reader. When the `fees` setting is present, fees() goes to that file or URL and
 * ignores the listing's schedules. Failures travel back as error results, with the station, market
 * or file added as context at several of the steps.
 */
#include "sources/live_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "korrin/clock.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "sources/listing.h"

namespace korrin::driver {
namespace {

// Key of the fee file entry that serves markets without an entry of their own.
constexpr const char* kDefaultFeeEntry = "default";

// The comma depends on whether `out` is still empty, so empty items at the front leave no comma:
// {"", "a"} gives "a".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// The doubled braces in the format string are literal ones, so the name "station" gives the needle
// "{station}".
std::string fill_template(std::string text, std::string_view name, std::string_view value) {
  const std::string needle = fmt::format("{{{}}}", name);
  // The search resumes after the inserted value, not at its start. A value that itself contains
  // the needle is therefore left as it is, and the loop still ends.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + value.size())) {
    text.replace(at, needle.size(), value);
  }
  return text;
}

std::string forecast_url(const std::string& base_url, const Station& station,
                         const std::vector<std::string>& models, date::year_month_day date) {
  // The station's local day lies within the UTC days before and after it, whatever the zone.
  const auto today = date::floor<date::days>(clock::utc_now());
  const auto target = date::sys_days{date};
  // Whole days from today's UTC date to the target, negative for a past date. Today (0) gives
  // forecast_days 2 and past_days 1; three days ahead gives 5 and 0; yesterday (-1) gives 1 and 2.
  // The upper clamps take hold beyond 33 days ahead or 91 days back, and from there the request no
  // longer reaches the whole window around the date.
  const auto ahead = (target - today).count();
  const long long forecast_days = std::clamp<long long>(ahead + 2, 1, 35);
  const long long past_days = std::clamp<long long>(1 - ahead, 0, 92);
  // The base URL may already carry a query, in which case the parameters are appended with '&'.
  return fmt::format(
      "{}{}latitude={}&longitude={}&hourly=temperature_2m&models={}&timezone=GMT&past_days={}"
      "&forecast_days={}",
      base_url, base_url.find('?') == std::string::npos ? '?' : '&', station.latitude,
      station.longitude, url_encode(join(models)), past_days, forecast_days);
}

namespace {

// The first of `names` that `value` holds.
nlohmann::json::const_iterator find_any(const nlohmann::json& value,
                                        std::initializer_list<const char*> names) {
  // Order matters when several spellings are present: the first one wins. A key holding null
  // counts as present, so the later names are not tried.
  for (const char* name : names) {
    if (const auto it = value.find(name); it != value.end()) return it;
  }
  return value.end();
}

// A fee field read as the venue writes numbers (a JSON number or a decimal text); the error
// names the field: fee "rate" is not a number: "x".
Result<double> fee_number(const nlohmann::json& value, const char* field) {
  auto number = gamma::venue_number(value, field);
  if (!number) {
    Error error = number.error();
    error.message = "fee " + error.message;
    return tl::unexpected(std::move(error));
  }
  return number;
}

Result<FeeSchedule> from_base_fee(const nlohmann::json& base_fee) {
  auto bps = fee_number(base_fee, "base_fee");
  if (!bps) return tl::unexpected(bps.error());
  // The comparison is exact: 0 gives rate 0 with exponent 1, while 0.5 or 200 is refused with the
  // number in the message.
  if (*bps == 0.0) return FeeSchedule{clob::FeeDetails{0.0, 1, false}, {}};
  return fail(ErrorKind::InvalidInput,
              fmt::format("a base fee of {:g} basis points does not give the fee curve's rate and "
                          "exponent; set the market's fee schedule or a fee file",
                          *bps));
}

// The curve's exponent: a whole number, within what a double holds exactly.
Result<std::int64_t> fee_exponent(const nlohmann::json& value) {
  auto number = fee_number(value, "exponent");
  if (!number) return tl::unexpected(number.error());
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Written as a negated <= so that NaN, which fails every such comparison, is refused too. The
  // range test also protects the cast below, which is undefined for a double outside the integer's
  // range. 2.0 passes, 1.5 fails the trunc test and 1e300 fails the range test.
  if (!(std::abs(*number) <= kExact) || std::trunc(*number) != *number) {
    // With its default handler dump throws on invalid UTF-8; replacing the bad bytes keeps this an
    // ordinary error result.
    return fail(ErrorKind::InvalidInput,
                fmt::format("fee \"exponent\" is not a whole number: {}",
                            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  return static_cast<std::int64_t>(*number);
}

}  // namespace

// The presence of "rate" decides the form: with it a base fee is ignored, without it only a base
// fee is accepted. Parsing stops at the first bad field, and optional fields that are left out
// keep their defaults. {"rate": "0.05", "exponent": 2} gives rate 0.05, exponent 2 and no rebate.
Result<FeeSchedule> parse_fee_schedule(const nlohmann::json& value) {
  if (!value.is_object())
    return fail(ErrorKind::InvalidInput,
                fmt::format("fee parameters are a JSON {}, not an object", value.type_name()));
  const auto rate = value.find("rate");
  if (rate == value.end()) {
    if (const auto base_fee = find_any(value, {"base_fee", "baseFee"}); base_fee != value.end())
      return from_base_fee(*base_fee);
    return fail(ErrorKind::InvalidInput, "fee parameters without a \"rate\"");
  }
  FeeSchedule out;
  clob::FeeDetails& fee = out.fee;
  auto rate_value = fee_number(*rate, "rate");
  if (!rate_value) return tl::unexpected(rate_value.error());
  fee.rate = *rate_value;
  if (const auto exponent = value.find("exponent"); exponent != value.end()) {
    auto whole = fee_exponent(*exponent);
    if (!whole) return tl::unexpected(whole.error());
    fee.exponent = *whole;
  }
  if (const auto taker_only = find_any(value, {"taker_only", "takerOnly"});
      taker_only != value.end()) {
    // get<bool> throws on any other JSON type, so 1 or "true" has to be turned into an error
    // first.
    if (!taker_only->is_boolean())
      return fail(ErrorKind::InvalidInput, "fee \"taker_only\" is not a boolean");
    fee.taker_only = taker_only->get<bool>();
  }
  if (const auto rebate = find_any(value, {"rebate_rate", "rebateRate"}); rebate != value.end()) {
    auto rebate_rate = fee_number(*rebate, "rebate_rate");
    if (!rebate_rate) return tl::unexpected(rebate_rate.error());
    // Both ends are allowed, and the negated form refuses NaN as well.
    if (!(*rebate_rate >= 0.0 && *rebate_rate <= 1.0))
      return fail(ErrorKind::InvalidInput, "fee \"rebate_rate\" is not a number in [0, 1]");
    out.rebate_rate = *rebate_rate;
  }
  return out;
}

Result<clob::FeeDetails> parse_fee_object(const nlohmann::json& value) {
  return parse_fee_schedule(value).transform([](const FeeSchedule& s) { return s.fee; });
}

namespace {

// The market's id as the listing reader takes it: "conditionId" when it is a text, else "id".
std::optional<std::string> market_id(const nlohmann::json& market) {
  // fees() looks schedules up by BucketMarket::market_id, so this choice of key must agree with it
  // or the lookup misses.
  for (const char* key : {"conditionId", "id"}) {
    const auto it = market.find(key);
    if (it != market.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Same numbers as a base fee of 0; only the flag tells the two apart. fees() returns just the
// `fee` part, so the flag is visible through listing_fees() alone.
FeeSchedule fee_free() {
  FeeSchedule out{clob::FeeDetails{0.0, 1, false}, {}};
  out.fee_free = true;
  return out;
}

}  // namespace

// Entries of the wrong shape are passed over, not reported. When an id occurs twice, the later
// market's schedule replaces the earlier one, but a later copy without any schedule leaves the
// earlier one in place.
std::map<std::string, Result<FeeSchedule>, std::less<>> listing_fee_schedules(
    const nlohmann::json& listing) {
  std::map<std::string, Result<FeeSchedule>, std::less<>> out;
  if (!listing.is_array()) return out;
  for (const nlohmann::json& event : listing) {
    // For a non-object event the end iterator is only a placeholder; the is_object test below
    // comes first and skips the event before `markets` is used.
    const auto markets = event.is_object() ? event.find("markets") : event.end();
    if (!event.is_object() || markets == event.end() || !markets->is_array()) continue;
    for (const nlohmann::json& market : *markets) {
      if (!market.is_object()) continue;
      const auto id = market_id(market);
      if (!id) continue;
      // Only the JSON boolean false matches; 0 or "false" does not. The test precedes the schedule
      // lookup so that it overrides any schedule the market carries.
      if (const auto enabled = market.find("feesEnabled");
          enabled != market.end() && *enabled == false) {
        out.insert_or_assign(*id, fee_free());
        continue;
      }
      const auto schedule = find_any(market, {"feeSchedule", "fee_schedule"});
      // A null schedule counts as none; passed on, it would be stored as a "not an object" error.
      if (schedule == market.end() || schedule->is_null()) continue;
      // An unreadable schedule is stored as its error, so it affects only its own market, and only
      // once fees() is asked for it.
      out.insert_or_assign(*id, parse_fee_schedule(*schedule));
    }
  }
  return out;
}

LiveSources::LiveSources(const DriverSettings& settings)
    : LiveSources(settings, fetch_options(settings)) {}

// `settings` is kept by reference and must outlive this object. `options` has been moved from by
// the time the body runs, which is why the book source is given `options_`.
LiveSources::LiveSources(const DriverSettings& settings, FetchOptions options)
    : settings_(settings), options_(std::move(options)) {
  if (settings.books_api) {
    book_source_ = std::make_unique<RestBookSource>(
        *settings.books_api, static_cast<std::size_t>(settings.books_batch), options_);
  }
}

// The snapshot already taken stays readable until the next prepare_books call.
void LiveSources::set_book_source(std::unique_ptr<BookSource> source) {
  book_source_ = std::move(source);
}

void LiveSources::announce(const char* what, std::string_view location) {
  // The URL test comes first so that a file does not use up the label. Labels, not locations, are
  // remembered: forecasts for ten stations are announced once.
  if (!is_url(location) || !announced_.emplace(what).second) return;
  log::info("korrin::driver", fmt::format("reading {} from a service", what),
            {{"url", url_for_log(location)},
             {"timeout_s", std::to_string(options_.timeout.count())},
             {"retries", std::to_string(options_.retries)}});
}

Result<Body> LiveSources::listing() {
  if (settings_.listing_api) {
    announce("the event listing", *settings_.listing_api);
    // A failed read returns before `listing_fees_` is assigned, so the schedules of the previous
    // listing remain.
    auto paged = read_paged_listing(listing_query(settings_), options_);
    if (!paged) return tl::unexpected(paged.error());
    listing_fees_ = listing_fee_schedules(paged->events);
    return text_body(paged->events.dump());
  }
  if (!settings_.listing)
    return fail(ErrorKind::InvalidInput,
                "no event listing: set 'listing' or 'listing_api' in the [driver] table");
  const std::string& location = *settings_.listing;
  announce("the event listing", location);
  auto text = fetch(location, options_).or_else([&](const Error& e) -> Result<std::string> {
    return tl::unexpected(e.with_context("event listing"));
  });
  // With a `fees` setting the schedules would not be consulted by fees(), so the extra parse is
  // skipped.
  if (text && !settings_.fees) {
    // Unreadable text leaves no schedules; the caller reports the listing itself.
    const auto json = parse_json(*text, "event listing");
    listing_fees_ = json ? listing_fee_schedules(*json) : decltype(listing_fees_){};
  }
  return std::move(text).transform(text_body);
}

// `models` and `date` matter only for a URL. A directory is searched for the station's own file,
// "<code>.json", while any other path is read as it stands for every station.
Result<Body> LiveSources::forecast(const Station& station, const std::vector<std::string>& models,
                                   date::year_month_day date) {
  std::string location = settings_.forecast;
  if (is_url(location)) {
    announce("forecasts", location);
    location = forecast_url(location, station, models, date);
  } else if (std::error_code ec; std::filesystem::is_directory(location, ec)) {
    location = (std::filesystem::path(location) / (station.code + ".json")).string();
  }
  return fetch(location, options_)
      .or_else([&](const Error& e) -> Result<std::string> {
        return tl::unexpected(e.with_context(fmt::format("forecast for {}", station.code)));
      })
      .transform(text_body);
}

Result<clob::FeeDetails> LiveSources::fees(const gamma::BucketMarket& market) {
  if (settings_.fees) return override_fees(market);
  // A stored error is returned as this market's failure; there is no fallback to another source.
  if (const auto it = listing_fees_.find(market.market_id); it != listing_fees_.end()) {
    if (it->second) return it->second->fee;
    return tl::unexpected(
        it->second.error().with_context(fmt::format("fee schedule of {}", market.market_id)));
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("no fee source for market {}: its listing entry has no fee schedule "
                          "and 'fees' is not set in the [driver] table",
                          market.market_id));
}

BookRequests LiveSources::prepare_books(const std::vector<std::string>& token_ids) {
  // Cleared before anything else, so old quotes are gone even when there is no book source.
  books_.clear();
  if (!book_source_) return {};
  std::vector<std::string> unique = token_ids;
  // std::unique drops only adjacent duplicates, hence the sort: b, a, b becomes a, b.
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  if (settings_.books_api) announce("order books", *settings_.books_api);
  BookSnapshot snapshot = book_source_->books(unique);
  books_ = std::move(snapshot.books);
  std::size_t without = 0;
  for (const std::string& token : unique) {
    const auto it = books_.find(token);
    // Counts tokens whose book is missing or lacks a side. Of three tokens, one absent and one
    // with only a bid, this gives 2.
    without += (it == books_.end() || !it->second.bid || !it->second.ask) ? 1 : 0;
  }
  log::info("korrin::driver", "book snapshot",
            {{"tokens", std::to_string(unique.size())},
             {"books", std::to_string(books_.size())},
             {"listing_quotes", std::to_string(without)},
             {"requests", std::to_string(snapshot.requests)},
             {"failed_requests", std::to_string(snapshot.failed_requests)},
             {"malformed", std::to_string(snapshot.malformed)},
             {"unasked", std::to_string(snapshot.unasked)}});
  return {snapshot.requests, snapshot.failed_requests, std::move(snapshot.first_failure)};
}

// Absent means the last snapshot held no book for the token; a book with only one side is still
// returned.
std::optional<clob::TopOfBook> LiveSources::top_of_book(std::string_view token_id) {
  const auto it = books_.find(token_id);
  if (it == books_.end()) return std::nullopt;
  return it->second;
}

// Callers must tell three outcomes apart: an error, success without a body when `listing_api` is
// unset, and a body, which is an empty array when no event has the slug.
Result<std::optional<Body>> LiveSources::event_by_slug(std::string_view slug) {
  if (!settings_.listing_api) return std::optional<Body>();
  announce("events by slug", *settings_.listing_api);
  auto events = read_event_by_slug(*settings_.listing_api, slug, options_);
  if (!events) return tl::unexpected(events.error());
  return std::optional<Body>(text_body(events->dump()));
}

// A URL is requested anew for each call, since its answer belongs to one market, while a file is
// read once and serves all markets.
Result<clob::FeeDetails> LiveSources::override_fees(const gamma::BucketMarket& market) {
  const std::string& location = *settings_.fees;
  if (is_url(location)) {
    announce("fees", location);
    std::string url = fill_template(location, "market_id", url_encode(market.market_id));
    // A market without a `token_yes` fills {token_id} with an empty text.
    url = fill_template(std::move(url), "token_id", url_encode(market.token_yes.value_or("")));
    auto body = fetch(url, options_);
    if (!body)
      return tl::unexpected(body.error().with_context(fmt::format("fees of {}", market.market_id)));
    auto json = parse_json(*body, fmt::format("fee answer for {}", market.market_id));
    if (!json) return tl::unexpected(json.error());
    return parse_fee_object(*json).or_else([&](const Error& e) -> Result<clob::FeeDetails> {
      return tl::unexpected(e.with_context(fmt::format("fees of {}", market.market_id)));
    });
  }
  if (!fee_table_) {
    announce("fees", location);
    auto body = fetch(location, options_);
    if (!body) return tl::unexpected(body.error().with_context("fee file"));
    auto json = parse_json(*body, fmt::format("fee file {}", location));
    if (!json) return tl::unexpected(json.error());
    if (!json->is_object())
      return fail(ErrorKind::InvalidInput,
                  fmt::format("fee file {} is not a JSON object", location));
    // Built locally and stored only after every entry has parsed. One bad entry thus fails the
    // call and leaves `fee_table_` unset, so the next call reads the file again.
    std::map<std::string, clob::FeeDetails, std::less<>> table;
    for (const auto& [id, value] : json->items()) {
      auto fee = parse_fee_object(value);
      if (!fee)
        return tl::unexpected(
            fee.error().with_context(fmt::format("fee file {}: entry {}", location, id)));
      table.emplace(id, *fee);
    }
    fee_table_ = std::move(table);
  }
  // The market's own entry takes precedence over the shared one.
  if (auto it = fee_table_->find(market.market_id); it != fee_table_->end()) return it->second;
  if (auto it = fee_table_->find(kDefaultFeeEntry); it != fee_table_->end()) return it->second;
  return fail(ErrorKind::NotFound,
              fmt::format("fee file {} has no entry for market {} and no \"default\"", location,
                          market.market_id));
}

Result<Body> LiveSources::observations(const Station& station) {
  const bool url = is_url(settings_.observations_url);
  // Only a URL needs the code encoded; a file path takes it unchanged.
  const std::string location = fill_template(settings_.observations_url, "station",
                                             url ? url_encode(station.code) : station.code);
  announce("station observations", location);
  return fetch(location, options_)
      .or_else([&](const Error& e) -> Result<std::string> {
        return tl::unexpected(e.with_context(fmt::format("observations of {}", station.code)));
      })
      .transform(text_body);
}

}  // namespace korrin::driver

namespace korrin::driver {

std::unique_ptr<Sources> make_live_sources(const DriverSettings& settings,
                                           const std::filesystem::path& config_path) {
  (void)config_path;  // the settings' paths are already resolved from the configuration
  return std::make_unique<LiveSources>(settings);
}

}  // namespace korrin::driver
