// The analysis half of a scan: everything up to the priced buckets, no orders.

#include "jobs/analyze.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "jobs/scan_detail.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/prob.h"
#include "sources/fetch.h"
#include "sources/listing.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::driver";

// Forecast response bodies of this cycle per station and date: one request serves both kinds.
using BodyMemo = std::map<std::string, Result<Body>, std::less<>>;
using JsonValue = std::shared_ptr<const nlohmann::json>;

struct ForecastState {
  BodyMemo bodies;
  // The last body text parsed per station: the dates and kinds of a station often share one
  // response (both kinds always; every date when the source answers a station with one
  // response), and it is parsed once instead of once per event.
  std::map<std::string, std::pair<std::shared_ptr<const std::string>, Result<JsonValue>>,
           std::less<>>
      parsed;
  bool rate_limited = false;  // a refusal for rate limiting stops requests for the cycle
  // With store_forecasts: the forecasts to store with the cycle, and the key of each.
  std::vector<NewForecastBatch>* new_batches = nullptr;
  std::map<std::string, std::size_t, std::less<>> new_batch_of;
};

// The forecast as the cycle will store it: a new batch (once per key) whose placeholder id the
// snapshots carry until the scan writes it; as it is without a batch to store.
openmeteo::CachedForecast to_store(ForecastState& state, const Station& station,
                                   const gamma::WeatherEvent& event,
                                   openmeteo::CachedForecast forecast) {
  if (state.new_batches == nullptr || forecast.batch_id) return forecast;
  const std::string key = openmeteo::cache_key(station.code, event.target_date, event.kind);
  auto [at, added] = state.new_batch_of.try_emplace(key, state.new_batches->size());
  if (added) {
    state.new_batches->push_back({station.code, event.target_date, event.kind, forecast.ensembles});
  }
  forecast.batch_id = placeholder_id(at->second);
  return forecast;
}

// The body as JSON: as the source holds it, else parsed once per station and cycle while its
// text stays the same.
Result<JsonValue> parsed_body(ForecastState& state, const std::string& station, const Body& body) {
  if (body.json) return body.json;
  auto it = state.parsed.find(station);
  // The pointers are compared first, which spares comparing long texts when events share one body.
  // The entry holds the text itself, so its address cannot be reused by another body while the
  // entry lives.
  if (it == state.parsed.end() ||
      (it->second.first != body.text && *it->second.first != *body.text)) {
    auto value = body_json(body, "ensemble response");
    // A failed parse is kept like a good one, so the same bad text is not parsed again. Only the
    // latest text of a station is held: one whose text differs for each date is parsed once per
    // change.
    it = state.parsed.insert_or_assign(station, std::pair(body.text, std::move(value))).first;
  }
  return it->second.second;
}

// The ensembles of the event's day from the body, as parse_daily_extremes_text reads them;
// from a body the source holds as JSON, read once while it lives.
Result<std::vector<openmeteo::ModelEnsemble>> daily_extremes(
    ForecastState& state, ScanMemory& memory, const Station& station, const Body& body,
    const std::vector<std::string>& selectors, const gamma::WeatherEvent& event) {
  const auto read = [&]() -> Result<std::vector<openmeteo::ModelEnsemble>> {
    const Result<JsonValue> value = parsed_body(state, station.code, body);
    if (!value) return tl::unexpected(value.error());
    return openmeteo::parse_daily_extremes(**value, selectors, *station.zone, event.target_date,
                                           event.kind);
  };
  if (!body.json) return read();
  const std::string key = fmt::format(
      "{}|{}|{}", station.code, detail::date_text(event.target_date), gamma::as_str(event.kind));
  auto it = memory.ensembles.find(key);
  if (it != memory.ensembles.end() && it->second.selectors == selectors &&
      it->second.body.lock() == body.json)
    return it->second.ensembles;
  // Entries of bodies no source serves any more go, once there are twice as many as kept.
  if (memory.ensembles.size() >= 2 * memory.ensembles_kept) {
    std::erase_if(memory.ensembles, [](const auto& e) { return e.second.body.expired(); });
    memory.ensembles_kept = std::max<std::size_t>(memory.ensembles.size(), 64);
  }
  ReadEnsembles entry{body.json, selectors, read()};
  return memory.ensembles.insert_or_assign(key, std::move(entry)).first->second.ensembles;
}

Result<Body> forecast_body(Context& context, ForecastState& state, const Station& station,
                           date::year_month_day date, const std::vector<std::string>& selectors) {
  const std::string key = fmt::format("{}|{}", station.code, detail::date_text(date));
  if (auto it = state.bodies.find(key); it != state.bodies.end()) return it->second;
  if (state.rate_limited) {
    return fail(ErrorKind::RateLimited,
                "forecast requests paused for this cycle after a rate limit");
  }
  auto body = context.sources.forecast(station, selectors, date);
  if (!body && body.error().kind == ErrorKind::RateLimited) {
    context.cache.record_rate_limit();
    state.rate_limited = true;
  }
  state.bodies.emplace(key, body);
  return body;
}

// The forecast of an event, or why it has none.
struct EventForecast {
  std::optional<openmeteo::CachedForecast> forecast;
  SkipReason reason = SkipReason::NoForecast;  // without a forecast
  std::string why;                             // without a forecast: the source's error
};

// Restores the event's forecast from the ledger into a cache that has no entry for it: a
// batch stored within the restore age spares a fetch after a restart.
Result<void> restore_forecast(Context& context, const gamma::WeatherEvent& event,
                              const Station& station) {
  openmeteo::ForecastCache& cache = context.cache;
  if (cache.contains(station.code, event.target_date, event.kind)) return {};
  const auto max_age = std::chrono::duration<std::uint64_t>(
      static_cast<std::uint64_t>(context.settings.forecast_restore_max_age_min) * 60u);
  auto stored =
      context.store.load_recent_forecast_batch(station.code, detail::date_text(event.target_date),
                                               event.kind, context.config.models, max_age);
  if (!stored) return tl::unexpected(stored.error());
  if (*stored) {
    cache.hydrate(station.code, event.target_date, event.kind, (*stored)->fetched_at, (*stored)->id,
                  std::move((*stored)->ensembles));
  }
  return {};
}

// Why a fetch gave no usable forecast: the source's error or what the response lacks, the
// reason the event is skipped for, and the response's HTTP status (0 without one).
struct FetchFailure {
  std::string why;
  SkipReason reason = SkipReason::NoForecast;
  int code = 0;
};

// Fetches the event's forecast into the cache (noting the source healthy), or says why
// none could be had.
std::optional<FetchFailure> fetch_forecast(Context& context, ForecastState& state,
                                           const gamma::WeatherEvent& event,
                                           const Station& station) {
  const config::Config& config = context.config;
  std::vector<std::string> selectors = config.models;
  selectors.insert(selectors.end(), config.deterministic_models.begin(),
                   config.deterministic_models.end());
  auto body = forecast_body(context, state, station, event.target_date, selectors);
  if (!body) {
    return FetchFailure{body.error().message, SkipReason::NoForecast,
                        body.error().http_status.value_or(0)};
  }
  auto ensembles = daily_extremes(state, context.memory, station, *body, selectors, event);
  if (!ensembles) {
    return FetchFailure{fmt::format("unusable forecast response: {}", ensembles.error().message),
                        SkipReason::Unreadable, 0};
  }
  if (const auto missing = openmeteo::missing_required_models(*ensembles, config.models);
      !missing.empty()) {
    return FetchFailure{fmt::format("forecast lacks required models: {}", fmt::join(missing, ", ")),
                        SkipReason::ModelMissing, 0};
  }
  context.health.ok(Source::Forecast);
  context.cache.store_fetch(station.code, event.target_date, event.kind,
                            {std::move(*ensembles), std::nullopt});
  return std::nullopt;
}

// The forecast of the event from the cache: restored from the ledger when the cache has no
// entry, fetched when the entry is missing or expired, the expired entry served when no
// fresh one can be had. Without any (logged), the reason. Notes the forecast source's health
// when it was asked.
Result<EventForecast> event_forecast(Context& context, ForecastState& state,
                                     const gamma::WeatherEvent& event, const Station& station) {
  openmeteo::ForecastCache& cache = context.cache;
  if (auto restored = restore_forecast(context, event, station); !restored)
    return tl::unexpected(restored.error());
  const auto entry = cache.find(station.code, event.target_date, event.kind);
  if (entry &&
      context.sources.forecast_fresh(
          openmeteo::cache_key(station.code, event.target_date, event.kind), entry->fresh)) {
    cache.record_memory_hit();
    return EventForecast{to_store(state, station, event, *entry->forecast), {}, {}};
  }
  auto failed = fetch_forecast(context, state, event, station);
  if (!failed) {
    return EventForecast{
        to_store(state, station, event,
                 *cache.find(station.code, event.target_date, event.kind)->forecast),
        {},
        {}};
  }
  const std::string code = std::to_string(failed->code);
  context.health.failed(Source::Forecast, failed->why);
  if (entry) {
    cache.record_stale_fallback();
    log::warn(kTarget, "forecast fetch failed; serving the expired forecast",
              {{"event", event.slug},
               {"key", openmeteo::cache_key(station.code, event.target_date, event.kind)},
               {"age_min",
                fmt::format("{:.1f}", std::chrono::duration<double>(entry->age).count() / 60.0)},
               {"code", code},
               {"reason", failed->why}});
    return EventForecast{to_store(state, station, event, *entry->forecast), {}, {}};
  }
  log::warn(kTarget, "no forecast for event; skipped",
            {{"event", event.slug}, {"code", code}, {"reason", failed->why}});
  return EventForecast{std::nullopt, failed->reason, std::move(failed->why)};
}

// Why the configuration does not trade the event `index`, before its station is looked at.
std::optional<SkippedEvent> refusal(const config::Config& config, const gamma::WeatherEvent& event,
                                    std::size_t index) {
  if (event.closed) return SkippedEvent{index, SkipReason::Closed, {}};
  if (!config.city_allowed(event.city))
    return SkippedEvent{index, SkipReason::CityFilter, event.city};
  if (event.liquidity < config.min_liquidity) {
    return SkippedEvent{
        index, SkipReason::Liquidity,
        fmt::format("{:.2f} < min_liquidity {:.2f}", event.liquidity, config.min_liquidity)};
  }
  return std::nullopt;
}

// The YES quotes the bucket is traded against: the order book when the source knows both
// of its sides, else the listing's quotes with unknown (infinite) size.
BucketQuotes decision_quotes(Context& context, const gamma::BucketMarket& bucket) {
  if (bucket.token_yes) {
    // A book with only one side is set aside entirely, so book and listing quotes are never mixed
    // within one bucket.
    if (auto book = context.sources.top_of_book(*bucket.token_yes);
        book && book->bid && book->ask) {
      return {*book, true};
    }
  }
  constexpr double kUnknownSize = std::numeric_limits<double>::infinity();
  clob::TopOfBook quotes;
  if (bucket.best_bid) quotes.bid = std::pair{*bucket.best_bid, kUnknownSize};
  if (bucket.best_ask) quotes.ask = std::pair{*bucket.best_ask, kUnknownSize};
  // The false flag makes price_bucket() pass no depth on and leave the sizes out of the snapshot,
  // so the infinite sizes are not taken for real ones.
  return {quotes, false};
}

// The quote step: the quotes of every bucket the forecast can price.
EventQuotes event_quotes(Context& context, const gamma::WeatherEvent& event,
                         const openmeteo::CachedForecast& forecast) {
  // One slot per bucket, at the bucket's own index. Slots of buckets that cannot be priced stay
  // empty, and price_event() passes over them.
  EventQuotes quotes(event.buckets.size());
  for (const std::size_t b : priceable_buckets(context.config, event, forecast)) {
    quotes[b] = decision_quotes(context, event.buckets[b]);
  }
  return quotes;
}

// Probabilities of one event's buckets from its forecast.
struct EventModel {
  std::vector<double> raw_pool;         // required members, as fetched
  std::vector<double> calibrated_pool;  // required members, shifted and widened per ensemble
  std::vector<openmeteo::ModelEnsemble> calibrated;  // calibrated required ensembles
  // Points at the ensembles of the forecast given to event_model(), required or not, so that
  // forecast must outlive this model.
  const std::vector<openmeteo::ModelEnsemble>* raw = nullptr;
};

// A deterministic model counts as required only if config.models names it as well.
bool required(const config::Config& config, const openmeteo::ModelEnsemble& e) {
  return std::find(config.models.begin(), config.models.end(), e.model) != config.models.end();
}

// Calibrates each required ensemble on its own, then pools the members. Larger ensembles weigh
// more in a pool: with 50 and 30 members, the first supplies 50 of 80 values. The separate
// ensembles are kept beside the pools for the family probabilities.
EventModel event_model(const config::Config& config, const openmeteo::CachedForecast& forecast,
                       std::optional<double> bias) {
  EventModel model;
  model.raw = &forecast.ensembles;
  for (const openmeteo::ModelEnsemble& e : forecast.ensembles) {
    if (!required(config, e)) continue;
    model.raw_pool.insert(model.raw_pool.end(), e.members.begin(), e.members.end());
    // Without a known bias the shift is zero, but the spread factor still applies.
    auto members = prob::calibrate_members(e.members, bias.value_or(0.0), config.spread_factor);
    model.calibrated_pool.insert(model.calibrated_pool.end(), members.begin(), members.end());
    // The members are moved away here, so they must already have been copied into the pool.
    model.calibrated.push_back({e.model, std::move(members)});
  }
  return model;
}

// One bucket priced from its probabilities and quotes: the edges, the screened side and the
// snapshot row.
PricedBucket price_bucket(const config::Config& config, const gamma::BucketMarket& bucket,
                          const BucketQuotes& quotes, double prob_yes) {
  PricedBucket p;
  p.prob_yes = prob_yes;
  p.book = quotes.book;
  const std::optional<double> bid = p.book.bid ? std::optional(p.book.bid->first) : std::nullopt;
  const std::optional<double> ask = p.book.ask ? std::optional(p.book.ask->first) : std::nullopt;
  if (bid && ask) p.market_prob = (*bid + *ask) / 2.0;
  if (ask) p.edge_yes = p.prob_yes - *ask;
  if (bid) p.edge_no = (1.0 - p.prob_yes) - (1.0 - *bid);
  const std::optional<clob::TopOfBook> depth =
      quotes.from_book ? std::optional(p.book) : std::nullopt;
  // A market that no longer trades (closed, or not accepting orders) is still priced and
  // snapshotted, for research and for the exits of positions held on it, but it gets no
  // signal: no strategy enters it and no maker quote is placed on it, whatever its quotes.
  if (bucket.tradable()) {
    auto yes = edge::evaluate_side(config, edge::Side::Yes, p.prob_yes, bid, ask, depth);
    auto no = edge::evaluate_side(config, edge::Side::No, p.prob_yes, bid, ask, depth);
    if (yes && no) {
      p.signal = yes->edge >= no->edge ? yes : no;
    } else {
      p.signal = yes ? yes : no;
    }
  }
  store::Snapshot& s = p.snapshot;
  s.bucket = bucket.label;
  s.market_id = bucket.market_id;
  s.best_bid = bid;
  s.best_ask = ask;
  if (quotes.from_book) {
    s.best_bid_size = p.book.bid->second;
    s.best_ask_size = p.book.ask->second;
  }
  s.reference_bid = bid;
  s.reference_ask = ask;
  s.quote_source = quotes.from_book ? "clob" : "gamma";
  if (p.signal) {
    s.edge = p.signal->edge;
    s.signal_side = p.signal->side;
    s.signal_price = p.signal->price;
    s.signal_usd = p.signal->stake_usd;
  }
  return p;
}

// The station of the event, or (logged) why there is none to use: it names none, the table
// lacks it or it has no time zone.
const Station* event_station(const Context& context, const gamma::WeatherEvent& event,
                             std::vector<SkippedEvent>& skips, std::size_t index) {
  if (!event.station_code) {
    log::error(kTarget, "event names no resolution station; skipped", {{"event", event.slug}});
    skips.push_back({index, SkipReason::NoStation, {}});
    return nullptr;
  }
  auto found = context.stations.find(*event.station_code);
  if (!found) {
    log::error(kTarget, "event's station is not in the station table; skipped",
               {{"event", event.slug}, {"reason", found.error().message}});
    skips.push_back({index, SkipReason::UnknownStation, *event.station_code});
    return nullptr;
  }
  if ((*found)->zone == nullptr) {
    log::error(kTarget, "event's station has no time zone; skipped",
               {{"event", event.slug}, {"station", (*found)->code}});
    skips.push_back({index, SkipReason::NoTimeZone, (*found)->code});
    return nullptr;
  }
  return *found;
}

// The failure of the listing source as the scan returns it, noted in the context's health.
Error listing_failure(Context& context, Error error) {
  context.health.failed(Source::Listing, error.message);
  return error;
}

// The book service's health from what the scan's snapshot asked of it; nothing when it was
// not asked.
void note_books(Context& context, const BookRequests& requests) {
  if (requests.sent == 0) return;
  if (requests.failed == 0) {
    context.health.ok(Source::Books);
    return;
  }
  context.health.failed(Source::Books,
                        fmt::format("{} of {} book requests failed: {}", requests.failed,
                                    requests.sent, requests.first_failure));
}

}  // namespace

Result<Resolution> resolve_events(Context& context) {
  auto body = context.sources.listing();
  if (!body) return tl::unexpected(listing_failure(context, body.error()));
  auto parsed = body_events(*body, "event listing");
  if (!parsed) return tl::unexpected(listing_failure(context, parsed.error()));
  context.health.ok(Source::Listing);
  Resolution out;
  out.listed = (*parsed)->listed;
  out.unreadable = (*parsed)->unreadable;
  out.events = (*parsed)->events;
  auto biases = detail::load_biases(context.store, context.settings.bias_max_age_days);
  if (!biases) return tl::unexpected(biases.error());
  const config::Config& config = context.config;
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    const gamma::WeatherEvent& event = out.events[i];
    // An event the configuration does not trade needs no station.
    if (auto refused = refusal(config, event, i)) {
      out.skips.push_back(std::move(*refused));
      continue;
    }
    const Station* station = event_station(context, event, out.skips, i);
    if (station == nullptr) continue;
    if (config.skip_same_day && detail::local_today(*station) == event.target_date) {
      out.skips.push_back({i, SkipReason::SameDay, detail::date_text(event.target_date)});
      continue;
    }
    const std::int64_t lead =
        (date::sys_days{event.target_date} - date::sys_days{detail::local_today(*station)}).count();
    out.tradable.push_back(
        {i, station, detail::find_bias(*biases, station->code, event.kind, lead)});
  }
  return out;
}

std::vector<std::size_t> priceable_buckets(const config::Config& config,
                                           const gamma::WeatherEvent& event,
                                           const openmeteo::CachedForecast& forecast) {
  std::vector<std::size_t> out;
  // The family probabilities need a required model with members, whatever the bucket.
  const bool any = std::any_of(
      forecast.ensembles.begin(), forecast.ensembles.end(),
      [&](const openmeteo::ModelEnsemble& e) { return !e.members.empty() && required(config, e); });
  // With no usable model the list is empty, so no bucket is quoted and analyze() counts the event
  // as skipped.
  if (!any) return out;
  for (std::size_t b = 0; b < event.buckets.size(); ++b) {
    if (prob::parse_bucket(event.buckets[b].label)) out.push_back(b);
  }
  return out;
}

// Prices the buckets that have a quote, in listing order, and works only from its arguments: it
// reads no source and writes nothing to the ledger. Buckets whose label does not parse or that
// lack a family probability are left out, so the result may be shorter than the event or empty.
std::vector<PricedBucket> price_event(const config::Config& config, std::size_t event_index,
                                      const gamma::WeatherEvent& event,
                                      const openmeteo::CachedForecast& forecast,
                                      std::optional<double> bias, const EventQuotes& quotes) {
  std::vector<PricedBucket> out;
  const EventModel model = event_model(config, forecast, bias);
  const std::string date = detail::date_text(event.target_date);
  for (std::size_t b = 0; b < event.buckets.size() && b < quotes.size(); ++b) {
    if (!quotes[b]) continue;
    const gamma::BucketMarket& bucket = event.buckets[b];
    const auto spec = prob::parse_bucket(bucket.label);
    if (!spec) continue;
    // Computed twice, from the ensembles as fetched and from the calibrated ones; a bucket needs
    // both to be priced.
    const auto family = edge::family_probability(*model.raw, config.models, *spec, std::nullopt);
    const auto family_corr =
        edge::family_probability(model.calibrated, config.models, *spec, std::nullopt);
    if (!family || !family_corr) continue;
    // Edges and signal rest on the calibrated family probability alone. The raw and pooled
    // probabilities are only recorded in the snapshot below.
    PricedBucket p = price_bucket(config, bucket, *quotes[b], *family_corr);
    // Both indexes lead back to the source of the row: `event` into the list the caller indexes
    // by, `bucket` into that event's buckets.
    p.event = event_index;
    p.bucket = b;
    store::Snapshot& s = p.snapshot;
    s.event_slug = event.slug;
    s.city = event.city;
    s.kind = event.kind;
    s.target_date = date;
    s.model_prob = prob::bucket_probability(model.raw_pool, *spec);
    s.model_prob_corr = prob::bucket_probability(model.calibrated_pool, *spec);
    s.model_prob_family = family;
    s.model_prob_family_corr = family_corr;
    s.forecast_batch_id = forecast.batch_id;
    out.push_back(std::move(p));
  }
  return out;
}

// The forecasts of the tradable events, in their order, fetched before the turn is taken.
// A stop asked for meanwhile ends the cycle.
Result<std::vector<EventForecast>> tradable_forecasts(
    Context& context, ForecastState& state, const Resolution& resolved,
    const std::vector<gamma::WeatherEvent>& events) {
  std::vector<EventForecast> forecasts;
  forecasts.reserve(resolved.tradable.size());
  for (const ResolvedEvent& r : resolved.tradable) {
    if (context.stop.stop_requested()) {
      return fail(ErrorKind::Unavailable, "stopped before every event was priced");
    }
    auto forecast = event_forecast(context, state, events[r.event], *r.station);
    if (!forecast) return tl::unexpected(forecast.error());
    forecasts.push_back(std::move(*forecast));
  }
  return forecasts;
}

// One book snapshot for every YES token of the tradable events that may be quoted.
void prepare_tradable_books(Context& context, const Resolution& resolved,
                            const std::vector<gamma::WeatherEvent>& events) {
  std::vector<std::string> tokens;
  for (const ResolvedEvent& r : resolved.tradable) {
    for (const gamma::BucketMarket& bucket : events[r.event].buckets) {
      if (bucket.token_yes) tokens.push_back(*bucket.token_yes);
    }
  }
  note_books(context, context.sources.prepare_books(tokens));
}

// Prices the buckets of every tradable event with a forecast into `out`; an event without
// a forecast or a priceable bucket is skipped, with its reason.
void price_tradable(Context& context, const Resolution& resolved,
                    std::vector<EventForecast>& forecasts, Analysis& out) {
  for (std::size_t i = 0; i < resolved.tradable.size(); ++i) {
    const ResolvedEvent& r = resolved.tradable[i];
    const gamma::WeatherEvent& event = out.events[r.event];
    EventForecast& f = forecasts[i];
    if (!f.forecast) {
      out.skips.push_back({r.event, f.reason, std::move(f.why)});
      continue;
    }
    const EventQuotes quotes = event_quotes(context, event, *f.forecast);
    std::vector<PricedBucket> priced =
        price_event(context.config, r.event, event, *f.forecast, r.bias, quotes);
    if (priced.empty()) {
      out.skips.push_back({r.event, SkipReason::NoPriceableBucket, {}});
      continue;
    }
    out.priced_event[r.event] = true;
    std::move(priced.begin(), priced.end(), std::back_inserter(out.priced));
  }
}

// Puts the skips in the events' order, counts them and logs each.
void settle_skips(Analysis& out) {
  std::sort(out.skips.begin(), out.skips.end(),
            [](const SkippedEvent& a, const SkippedEvent& b) { return a.event < b.event; });
  out.skipped = out.skips.size();
  for (const SkippedEvent& skip : out.skips) {
    std::vector<log::Field> fields{{"event", out.events[skip.event].slug},
                                   {"reason", as_str(skip.reason)}};
    if (!skip.detail.empty()) fields.push_back({"detail", skip.detail});
    log::debug(kTarget, "event skipped", std::move(fields));
  }
}

void log_cache_stats(const openmeteo::ForecastCache& cache) {
  const auto stats = cache.stats();
  log::info(kTarget, "forecast cache",
            {{"memory_hits", std::to_string(stats.memory_hits)},
             {"durable_hydrations", std::to_string(stats.durable_hydrations)},
             {"fresh_fetches", std::to_string(stats.fresh_fetches)},
             {"stale_fallbacks", std::to_string(stats.stale_fallbacks)},
             {"rate_limits", std::to_string(stats.rate_limits)}});
}

Result<Analysis> analyze(Context& context, bool store_forecasts) {
  auto resolved = resolve_events(context);
  if (!resolved) return tl::unexpected(resolved.error());
  Analysis out;
  out.listed = resolved->listed;
  out.unreadable = resolved->unreadable;
  out.skips = std::move(resolved->skips);
  out.forecast_events = resolved->tradable.size();
  out.events = std::move(resolved->events);
  out.priced_event.assign(out.events.size(), false);
  std::size_t buckets = 0;
  for (const gamma::WeatherEvent& event : out.events) buckets += event.buckets.size();
  out.priced.reserve(buckets);

  // Every forecast first: fetching them may take a while, and the turn is not held meanwhile.
  ForecastState state;
  if (store_forecasts) state.new_batches = &out.new_batches;
  auto forecasts = tradable_forecasts(context, state, *resolved, out.events);
  if (!forecasts) return tl::unexpected(forecasts.error());
  if (context.turn != nullptr) out.turn = std::unique_lock(*context.turn);
  prepare_tradable_books(context, *resolved, out.events);
  price_tradable(context, *resolved, *forecasts, out);
  settle_skips(out);
  log_cache_stats(context.cache);
  return out;
}

std::optional<Error> forecast_outage(const Analysis& analysis) {
  for (const bool priced : analysis.priced_event) {
    if (priced) return std::nullopt;
  }
  std::uint64_t failed = 0;
  const std::string* first = nullptr;
  for (const SkippedEvent& skip : analysis.skips) {
    if (!is_source_failure(skip.reason)) continue;
    if (failed++ == 0) first = &skip.detail;
  }
  if (failed == 0) return std::nullopt;
  return Error::unavailable(fmt::format("forecast service failed for {} of {} events: {}", failed,
                                        analysis.forecast_events, *first));
}

}  // namespace korrin::driver
