#pragma once
// The analysis half of a scan cycle, shared by `korrin scan` and `korrin report`: the
// listing's weather events, the filters, the forecasts through the cache, the station
// biases, the four bucket probabilities and both sides of every priced bucket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clob.h"
#include "edge.h"
#include "gamma.h"
#include "jobs/jobs.h"
#include "store.h"

namespace korrin::driver {

// One bucket priced in this cycle.
struct PricedBucket {
  std::size_t event = 0;               // index into Analysis::events
  std::size_t bucket = 0;              // index into that event's buckets
  store::Snapshot snapshot;            // as the scan writes it
  double prob_yes = 0.0;               // the deciding probability: family average, calibrated
  std::optional<double> edge_yes;      // prob_yes - YES ask, when there is an ask
  std::optional<double> edge_no;       // (1 - prob_yes) - (1 - YES bid), when there is a bid
  std::optional<edge::Signal> signal;  // the side that passed the screen (larger edge first)
  clob::TopOfBook book;  // the YES quotes traded against; sizes are infinite without a book
  std::optional<double> market_prob;  // midpoint of the decision quotes
};

struct Analysis {
  std::vector<gamma::WeatherEvent> events;  // every weather event of the listing
  std::vector<bool> priced_event;           // per event: at least one bucket priced
  std::vector<PricedBucket> priced;         // in event, then bucket order
  std::uint64_t listed = 0;                 // entries of the listing
  std::uint64_t skipped = 0;                // weather events refused or without a forecast
};

// Listing -> events -> filters -> forecasts -> probabilities -> both sides. Forecasts come
// from the cache, restored from the ledger or fetched on a miss or expiry; fetched ones are
// stored as batches only when `store_forecasts`. Fails on a listing that cannot be had or
// read, and on a ledger error.
[[nodiscard]] Result<Analysis> analyze(Context& context, bool store_forecasts);

}  // namespace korrin::driver
