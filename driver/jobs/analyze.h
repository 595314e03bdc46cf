#pragma once
// The analysis half of a scan cycle, shared by `korrin scan` and `korrin report`: the
// listing's weather events, the filters, the forecasts through the cache, the station
// biases, the four bucket probabilities and both sides of every priced bucket.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/scan.h"
#include "korrin/clob.h"
#include "korrin/cycle.h"
#include "korrin/edge.h"
#include "korrin/gamma.h"
#include "korrin/openmeteo.h"
#include "korrin/store.h"
#include "sources/stations.h"

namespace korrin::driver {

// One bucket priced in this cycle (the core's record, which the cycle's decisions take).
using PricedBucket = cycle::PricedBucket;

// A weather event of the listing that the cycle did not price, and why.
struct SkippedEvent {
  std::size_t event = 0;  // index into the events of the listing
  SkipReason reason = SkipReason::Closed;
  std::string detail;  // what the reason does not say (the forecast's error, the station); or empty
};

// A forecast the analysis fetched (or holds in the cache unstored) for the scan to store in
// its cycle's transaction, so that a cycle cut short leaves no batch its recording lacks.
// Until then the snapshots priced on it carry `placeholder_id(k)` for the k-th new batch.
struct NewForecastBatch {
  std::string station;
  date::year_month_day date;
  gamma::ExtremeKind kind = gamma::ExtremeKind::Highest;
  std::vector<openmeteo::ModelEnsemble> ensembles;
};
// The stand-in batch id of the k-th new batch: negative, so never a row's id.
constexpr std::int64_t placeholder_id(std::size_t k) { return -static_cast<std::int64_t>(k) - 1; }

struct Analysis {
  std::vector<gamma::WeatherEvent> events;    // every weather event of the listing
  std::vector<NewForecastBatch> new_batches;  // with store_forecasts: the batches to store
  std::vector<bool> priced_event;             // per event: at least one bucket priced
  std::vector<PricedBucket> priced;           // in event, then bucket order
  std::uint64_t listed = 0;                   // entries of the listing
  std::uint64_t unreadable = 0;               // entries of the listing that could not be read
  std::uint64_t skipped = 0;                  // weather events refused or without a forecast
  std::vector<SkippedEvent> skips;            // the skipped events, in event order
  std::uint64_t forecast_events = 0;          // events that passed the filters and asked for one
  std::unique_lock<std::mutex> turn;          // the context's turn, held when it has one
};

// ---- The steps of an analysis ----

// An event of the listing that the configuration trades, with its station.
struct ResolvedEvent {
  std::size_t event = 0;             // index into Resolution::events
  const Station* station = nullptr;  // from the station table; has a time zone
  std::optional<double> bias;        // the station's bias at the event's lead, degrees Celsius
};

// The listing resolved: its events, and those that may be traded.
struct Resolution {
  std::vector<gamma::WeatherEvent> events;  // every weather event of the listing
  std::vector<ResolvedEvent> tradable;      // in event order
  std::uint64_t listed = 0;                 // entries of the listing
  std::uint64_t unreadable = 0;             // entries of the listing that could not be read
  std::vector<SkippedEvent> skips;          // events refused or without a usable station
};

// The resolve step: listing -> events -> filters and stations -> station biases. Fails on a
// listing that cannot be had or read, and on a ledger error. Notes the listing's health.
[[nodiscard]] Result<Resolution> resolve_events(Context& context);

// The YES quotes one bucket is traded against.
struct BucketQuotes {
  clob::TopOfBook book;    // sizes are infinite without an order book
  bool from_book = false;  // from the order book, else the listing's quotes
};
// Per bucket of an event, in bucket order; absent where the bucket is not priced.
using EventQuotes = std::vector<std::optional<BucketQuotes>>;

// The buckets of `event` that the forecast can price, in bucket order: those whose label
// parses, none when no required model has members.
std::vector<std::size_t> priceable_buckets(const config::Config& config,
                                           const gamma::WeatherEvent& event,
                                           const openmeteo::CachedForecast& forecast);

// The price step: the four probabilities and both sides of every bucket of the event that
// has quotes, with the forecast calibrated by `bias`; `event_index` is the event's place in
// the analysis. Pure: the same inputs give the same buckets.
std::vector<PricedBucket> price_event(const config::Config& config, std::size_t event_index,
                                      const gamma::WeatherEvent& event,
                                      const openmeteo::CachedForecast& forecast,
                                      std::optional<double> bias, const EventQuotes& quotes);

// Listing -> events -> filters -> forecasts -> book snapshot -> probabilities -> both
// sides. Forecasts come from the cache, restored from the ledger or fetched on a miss or
// expiry; with `store_forecasts` those not stored yet are listed in `new_batches` for the
// scan to store with its cycle (nothing is written here). The context's turn,
// when it has one, is taken after the forecasts and before the book snapshot, and returned
// held. Each skipped event is logged once at debug ("event skipped", with its reason); what
// the sources did is noted in the context's health (not written). Fails on a listing that
// cannot be had or read, and on a ledger error.
[[nodiscard]] Result<Analysis> analyze(Context& context, bool store_forecasts);

// The failure of an analysis that priced nothing because the forecast source failed for some
// of the events that asked for a forecast ("forecast service failed for 4 of 4 events: FIRST
// ERROR"); absent when an event was priced, or when every skip was a choice or a fact.
[[nodiscard]] std::optional<Error> forecast_outage(const Analysis& analysis);

}  // namespace korrin::driver
