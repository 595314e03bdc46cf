#pragma once
// What one scan cycle decides, as pure functions over records: the main strategy's orders
// under its caps (with its trend entries), the trend strategies' entries and their exits on
// a reversal, and the early exits of positions that the day's running extreme has already
// decided. The job reads the ledger and the sources, calls these and writes what they
// return; every refusal comes back as a value for the job to count and log. No I/O: fees
// come through the caller's lookup, the rest as records.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korrin/clob.h"
#include "korrin/clock.h"
#include "korrin/config.h"
#include "korrin/edge.h"
#include "korrin/error.h"
#include "korrin/gamma.h"
#include "korrin/paper.h"
#include "korrin/store.h"
#include "korrin/trend.h"

namespace korrin::cycle {

// ---- The cycle's inputs ----

// One bucket priced in this cycle.
struct PricedBucket {
  std::size_t event = 0;               // index into the cycle's events
  std::size_t bucket = 0;              // index into that event's buckets
  store::Snapshot snapshot;            // as the scan writes it
  double prob_yes = 0.0;               // the deciding probability: family average, calibrated
  std::optional<double> edge_yes;      // prob_yes - YES ask, when there is an ask
  std::optional<double> edge_no;       // (1 - prob_yes) - (1 - YES bid), when there is a bid
  std::optional<edge::Signal> signal;  // the side that passed the screen (larger edge first)
  clob::TopOfBook book;  // the YES quotes traded against; sizes are infinite without a book
  std::optional<double> market_prob;  // midpoint of the decision quotes
};

// The cycle's events and the buckets it priced; an event is priced when one of its buckets is.
struct Priced {
  std::span<const gamma::WeatherEvent> events;
  std::span<const PricedBucket> buckets;  // in event, then bucket order
};

// The fees of a priced bucket's market as looked up for this cycle (an error when the lookup
// failed). Called only where a decision needs them, in the order the decisions are taken.
using FeeLookup = std::function<const Result<clob::FeeDetails>&(const PricedBucket&)>;

// The probability of `side` from the YES probability.
double of_side(edge::Side side, double prob_yes);
std::optional<double> of_side(edge::Side side, std::optional<double> prob_yes);

// ---- Orders from candidates ----

// The candidate of buying `signal`'s side of the bucket `snapshot` records: identity and the
// side's probabilities from the snapshot, the market probability from `market_prob_yes` (the
// YES midpoint; absent leaves it absent).
paper::OrderCandidate candidate(const store::Snapshot& snapshot, const edge::Signal& signal,
                                std::optional<double> market_prob_yes);

// The signal a snapshot records (side, price, edge, stake); absent when it has none or lacks
// one of them, or its market id is empty. The probability and the share count are not kept.
std::optional<edge::Signal> recorded_signal(const store::Snapshot& snapshot);

// The main strategy's candidates: every priced bucket with a signal, in bucket order.
std::vector<paper::OrderCandidate> candidates(const Priced& priced);

// A trend strategy's order: the paper order's fields with the trend's strength.
store::NewShadowOrder shadow_order(const store::NewOrder& order, double strength);

// ---- Trend entries ----

// Trend metrics per (event slug, bucket label) of the buckets priced this cycle.
using TrendIndex = std::map<std::pair<std::string, std::string>, trend::TrendMetrics>;

// The metrics of every priced bucket from its `history` with this cycle's reference mid
// added at `now` (when 0 < bid < ask < 1); a bucket without a point or without metrics is
// left out.
TrendIndex trend_index(std::span<const PricedBucket> buckets, const store::PriceHistory& history,
                       clock::WallTime now);

// The strongest trending bucket of an event priced this cycle.
struct TrendPick {
  const PricedBucket* bucket = nullptr;
  edge::Side side = edge::Side::Yes;
  double strength = 0.0;
};
using TrendPicks = std::map<std::string, TrendPick, std::less<>>;  // by event slug

// Per event (by slug): the bucket with an entry side and the largest strength; the first in
// bucket order on a tie. A market that no longer trades is never picked.
TrendPicks trend_picks(const Priced& priced, const TrendIndex& trends);

// Why a trend entry was or was not made; the main strategy's gates come first for its own
// entries (Duplicate, EventCap), its exposure cap last.
enum class TrendReason {
  Duplicate,        // the main strategy already has an order on the market and side
  EventCap,         // the event holds max_open_orders_per_event open paper orders
  NoBook,           // the side has no usable book (both YES levels, 0 < bid < ask < 1)
  FeeLookupFailed,  // the market's fees could not be had
  FeeError,         // the taker fee cannot be computed (`why` says why)
  NoFill,           // the cash does not fit the visible size, or the price with fee reaches 1
  ExposureCap,      // past the main strategy's max_open_exposure_usd
  Entered,
};

// "duplicate", "event_cap", "no_book", "fee_lookup_failed", "fee_error", "no_fill",
// "exposure_cap" or "entered".
const char* as_str(TrendReason reason);

// The decision on one trend pick.
struct TrendEntry {
  std::string event_slug;
  std::string market_id;
  double strength = 0.0;  // the pick's
  TrendReason reason = TrendReason::Entered;
  std::optional<store::NewOrder> order;  // when entered
  std::string why;                       // FeeError: the fee's error message
};

// A fixed-cash entry of `cash_usd` (fee included) on the pick at its side's entry price;
// the fee is looked up only when the side has a usable book.
TrendEntry trend_entry(const Priced& priced, const TrendPick& pick, const FeeLookup& fee_of,
                       double cash_usd);

// ---- The main strategy ----

// The keys whose ledger orders the main strategy's book must know: every candidate's, then
// the trend picks' when enable_trend_entries.
std::vector<paper::OrderKey> order_keys(const std::vector<paper::OrderCandidate>& candidates,
                                        const TrendPicks& picks, const config::Config& config);

// The ranked candidates decided under the caps against `book`, which takes every booking
// (paper::plan_entries); a candidate's fees are looked up through the first priced bucket of
// its market, only once it passes the duplicate rule and the event cap.
paper::EntryPlan main_entries(const Priced& priced, std::vector<paper::OrderCandidate> candidates,
                              paper::OpenBook& book, const FeeLookup& fee_of,
                              const config::Config& config);

// The paper orders of the plan's booked candidates, in booking order.
std::vector<store::NewOrder> booked_orders(const paper::EntryPlan& plan);

// The main strategy's trend entries, one decision per pick in slug order: the duplicate
// rule and the event cap first, then trend_entry, then the exposure cap; `book` takes every
// entry.
std::vector<TrendEntry> main_trend_entries(const Priced& priced, const TrendPicks& picks,
                                           paper::OpenBook& book, const FeeLookup& fee_of,
                                           const config::Config& config, double cash_usd);

// The trend strategies' view of one priced event.
struct EventTrend {
  std::string event_slug;
  std::optional<TrendEntry> entry;  // absent when the event has no pick
};

// Per priced event, in event order: its pick's trend_entry, or none without a pick.
std::vector<EventTrend> trend_entries(const Priced& priced, const TrendPicks& picks,
                                      const FeeLookup& fee_of, double cash_usd);

// ---- Exits ----

// Why an open trend position was or was not closed on a reversal.
enum class ExitReason {
  NotPriced,    // its bucket was not priced this cycle
  NoTrend,      // no metrics for its bucket
  NotReversed,  // the trend still runs its way
  NoBook,       // the side has no usable book
  FeeError,     // the exit fee cannot be computed (`why` says why): the exit is postponed
  Closed,
};

// "not_priced", "no_trend", "not_reversed", "no_book", "fee_error" or "closed".
const char* as_str(ExitReason reason);

// The decision on one open position.
struct Exit {
  std::int64_t id = 0;  // the row id within its ledger
  ExitReason reason = ExitReason::NotPriced;
  std::optional<store::OrderClose> close;  // when Closed
  std::string why;                         // FeeError: the fee's error message
};

// Per open trend position, in row order: closed ("trend_reversal") at the side's exit price,
// with its stored fee (rate 0 and exponent 1 where absent), when its trend has reversed and
// its bucket has a usable book.
std::vector<Exit> reversal_exits(std::span<const store::OpenOrder> rows, const Priced& priced,
                                 const TrendIndex& trends);

// The close of a position the running extreme `extreme` (degrees Celsius) of its event's day
// has already decided against (settlement::knocked_out): at price 0, no exit fee, the stake
// lost, reason "knockout"; absent while the bucket can still pay the side.
std::optional<store::OrderClose> knockout(const store::OpenOrder& order, gamma::ExtremeKind kind,
                                          double extreme);

// One early exit: the position (an index into the orders given) and its close.
struct EarlyExit {
  std::size_t order = 0;
  store::OrderClose close;
};

// The knockouts among the open `orders` of one event, in their order.
std::vector<EarlyExit> early_exits(std::span<const store::OpenOrder> orders,
                                   gamma::ExtremeKind kind, double extreme);

}  // namespace korrin::cycle
