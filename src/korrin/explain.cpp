/*
 * Builds an Explanation of one ledger order from records already gathered, and compares an order
 * with those booked by a re-run. explain() drives the first part: it copies the order into the
 * Explanation, finds the bucket's snapshot, then runs helpers that each fill a part of the same
 * object. Order of calls matters, because later helpers read fields set by earlier ones, such as
 * the side, the market and the ranked candidates. What cannot be told stays an empty Figure, often
 * with a note saying why. The compare() overloads share one template that picks the matching order
 * and collects the values that differ.
 */
#include "korrin/explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "korrin/clob.h"
#include "korrin/cycle.h"
#include "korrin/prob.h"

namespace korrin::explain {
namespace {

// Probabilities recomputed from the members may differ from the stored ones in the last
// bits where the families are averaged in another order; anything more is a difference.
constexpr double kSameProbability = 1e-12;
// The same for dollar amounts and share counts recomputed from stored doubles.
constexpr double kSameAmount = 1e-9;

// An absent value falls back to the default Figure, whose source is NotRecorded, so a figure made
// here is never marked Recorded while empty.
Figure recorded(std::optional<double> value) {
  return value ? Figure{value, Source::Recorded} : Figure{};
}
Figure recomputed(double value) { return {value, Source::Recomputed}; }
Figure setting(double value) { return {value, Source::Setting}; }

using cycle::of_side;

bool close_to(double a, double b, double tolerance) {
  return std::fabs(a - b) <= tolerance * std::max(1.0, std::fabs(b));
}

// The snapshot of the order's bucket among the cycle's.
const store::Snapshot* bucket_snapshot(const OrderInputs& in, const std::string& event_slug,
                                       const std::string& market_id, const std::string& bucket) {
  // A maker order is tied to one snapshot by id, so that one is used without a search. Here and
  // below the pointer leads into `in`, which must outlive its use.
  if (in.maker_snapshot) return &in.maker_snapshot->snapshot;
  for (const store::SnapshotRecord& r : in.cycle_snapshots) {
    const store::Snapshot& s = r.snapshot;
    // Both tests run on each record in turn, and the first record to meet either one wins. An
    // empty market id must not match, or it would pair with a snapshot that has none; the event
    // and bucket then decide.
    if (!market_id.empty() && s.market_id == market_id) return &s;
    if (s.event_slug == event_slug && s.bucket == bucket) return &s;
  }
  return nullptr;
}

// The stored time `days` days before `ts`, or absent when `ts` is not a stored time.
std::optional<std::string> days_before(const std::string& ts, std::int64_t days) {
  const auto at = store::parse_timestamp(ts);
  if (!at) return std::nullopt;
  // More than a century back reaches past any ledger.
  const std::int64_t capped = std::clamp<std::int64_t>(days, 0, 36500);
  // The clamp also turns a negative age into 0, which makes the cutoff `ts` itself, and keeps the
  // product at or below 876,000 hours.
  return store::format_timestamp(*at - std::chrono::hours(24 * capped));
}

std::string bias_name(const store::BiasRecord& b) {
  return b.lead_days ? fmt::format("station_lead_bias lead {}", *b.lead_days) : "station_bias";
}

// The bias the scan used at `at`, looked up as it looks: the exact lead, else lead 0, else
// the station-level calibration, each only when written within `max_age_days`. A
// calibration written after `at` hides what was there before, so the bias is then not known.
void derive_bias(const OrderInputs& in, const std::string& at, std::int64_t max_age_days,
                 Explanation& out) {
  // The three early returns leave out.bias without a value, which later stops calibration() from
  // recomputing anything. The lead check must also come before *in.lead_days is read below.
  if (!in.batch) {
    out.bias_from = "not recorded: the forecast batch, and so the station, is not known";
    return;
  }
  if (!in.lead_days) {
    out.bias_from = "not recorded: the station is not in the station table";
    return;
  }
  // Calibration times are compared as strings, so the cutoff is written in the store's own format.
  // The comparisons hold only while that format sorts in time order.
  const auto cutoff = days_before(at, max_age_days);
  if (!cutoff) {
    out.bias_from = "not recorded: the cycle's time is not readable";
    return;
  }
  // Two empty optionals compare equal, so find(std::nullopt) returns the station-level row, the
  // one without a lead.
  const auto find = [&](std::optional<std::int64_t> lead) -> const store::BiasRecord* {
    for (const store::BiasRecord& b : in.biases) {
      if (b.lead_days == lead) return &b;
    }
    return nullptr;
  };
  // For a lead of 2 the order is lead 2, lead 0, station level. For a lead of 0 the first two
  // entries are the same row, which changes nothing: a row that is skipped once is skipped again.
  const store::BiasRecord* order[] = {find(*in.lead_days), find(std::int64_t{0}),
                                      find(std::nullopt)};
  for (const store::BiasRecord* b : order) {
    if (b == nullptr) continue;
    // This ends the search instead of moving on to the next fallback: the scan may have used the
    // overwritten value of this row, so a bias taken from a later row could be wrong. A row
    // written exactly at `at` still counts as available.
    if (b->updated_ts > at) {
      out.bias_from = fmt::format("not recorded: {} was rewritten after the cycle (at {})",
                                  bias_name(*b), b->updated_ts);
      return;
    }
    // A row that is too old is passed over and the next fallback is tried. With a limit of 30 days
    // and a cycle on 31 March at 12:00, a row from 1 March at 11:00 is skipped and one from 12:00
    // is kept.
    if (b->updated_ts < *cutoff) continue;
    out.bias = recorded(b->bias);
    out.bias_from = fmt::format("{} written at {}", bias_name(*b), b->updated_ts);
    return;
  }
  // Finding no usable calibration is a known result, not a gap, so the bias gets the value 0 and
  // the probabilities can still be recomputed with it.
  out.bias = {0.0, Source::Recorded};
  out.bias_from = "none: no calibration of the station within bias_max_age_days";
}

// The four YES probabilities of the bucket from the batch's members with the bias and the
// spread, as the scan computes them: [raw, corrected, family, family corrected].
std::optional<std::array<double, 4>> probabilities(const OrderInputs& in,
                                                   const config::Config& config,
                                                   const std::string& label, double bias) {
  const auto spec = prob::parse_bucket(label);
  if (!spec) return std::nullopt;
  // The required models in the configuration's order, as a fresh fetch lists them.
  std::vector<openmeteo::ModelEnsemble> raw;
  // The outer loop runs over the configuration because the order of the models affects the last
  // bits of the floating-point sums. Ensembles of models that are not configured drop out here.
  for (const std::string& model : config.models) {
    for (const openmeteo::ModelEnsemble& e : in.ensembles) {
      if (e.model == model) raw.push_back(e);
    }
  }
  std::vector<double> raw_pool;
  std::vector<double> calibrated_pool;
  std::vector<openmeteo::ModelEnsemble> calibrated;
  // The members are kept in two shapes: flat pools for the bucket probabilities, and lists still
  // grouped by model for the family probabilities. Calibration runs once per model, not on the
  // pool.
  for (const openmeteo::ModelEnsemble& e : raw) {
    raw_pool.insert(raw_pool.end(), e.members.begin(), e.members.end());
    auto members = prob::calibrate_members(e.members, bias, config.spread_factor);
    // The pool copies the members before the next line moves the vector away; swapped, the pool
    // would be filled from a moved-from vector.
    calibrated_pool.insert(calibrated_pool.end(), members.begin(), members.end());
    calibrated.push_back({e.model, std::move(members)});
  }
  const auto family = edge::family_probability(raw, config.models, *spec, std::nullopt);
  const auto family_corr = edge::family_probability(calibrated, config.models, *spec, std::nullopt);
  // All four probabilities are returned or none, so the caller never compares a partial set.
  if (!family || !family_corr) return std::nullopt;
  return std::array<double, 4>{prob::bucket_probability(raw_pool, *spec),
                               prob::bucket_probability(calibrated_pool, *spec), *family,
                               *family_corr};
}

// Lists every model of the batch, including those that are not configured; these are only marked
// as not required. The figures describe the members as stored, before bias and spread.
void summarize_models(const OrderInputs& in, const config::Config& config, Explanation& out) {
  for (const openmeteo::ModelEnsemble& e : in.ensembles) {
    ModelSummary m;
    m.model = e.model;
    m.family = edge::model_family(e.model);
    m.required =
        std::find(config.models.begin(), config.models.end(), e.model) != config.models.end();
    m.members = e.members.size();
    // Without members the mean would divide by zero and minmax_element would return end iterators
    // that must not be read. The three figures then stay 0.0, and a member count of 0 tells this
    // apart from a real 0 degrees.
    if (!e.members.empty()) {
      double sum = 0.0;
      for (const double x : e.members) sum += x;
      m.mean = sum / static_cast<double>(e.members.size());
      const auto [lo, hi] = std::minmax_element(e.members.begin(), e.members.end());
      m.min = *lo;
      m.max = *hi;
    }
    out.models.push_back(std::move(m));
  }
  // Required models first, each group by name.
  std::stable_sort(out.models.begin(), out.models.end(),
                   [](const ModelSummary& a, const ModelSummary& b) {
                     if (a.required != b.required) return a.required;
                     return a.model < b.model;
                   });
}

// ---- Candidates and caps ----

struct Cycle {
  // explain() takes this from the first cycle snapshot, or from the cycle's own time when there
  // are no snapshots, in which case it equals end_ts.
  std::string start_ts;  // the earliest snapshot of the cycle: the book was read before it
  std::string end_ts;    // the cycle's own time
  std::optional<std::string> after_ts;  // the cycle before
};

// The window excludes its start and includes its end, so neighbouring cycles never share an order.
// With cycles at 12:00 and 12:05, an order stamped 12:00 belongs to the earlier one and 12:05 to
// the later. The first cycle has no lower bound.
bool in_cycle(const Cycle& c, const std::string& ts) {
  return (!c.after_ts || ts > *c.after_ts) && ts <= c.end_ts;
}

// Whether an earlier paper order was open at `at`; absent when the ledger cannot tell (an
// order closed early keeps no time of its close).
std::optional<bool> open_at(const store::PaperOrderMark& m, const std::string& at) {
  // An order still open now was also open at `at`, provided it was booked before then; the caller
  // must pass only such orders.
  if (m.status == "open") return true;
  // Settling exactly at `at` counts as closed. A settled order without a settlement time falls
  // through to the unknown case.
  if (m.status == "settled" && m.settled_ts) return *m.settled_ts > at;
  return std::nullopt;
}

// The gate of the refused candidates that neither booked nor were duplicates, from the
// cycle's funnel counts.
std::string refused_outcome(const paper::Funnel& funnel, std::size_t refused) {
  // The funnel holds counts per gate, not which candidate each gate stopped, so a gate can be
  // named for certain only when it alone accounts for every refusal.
  const std::pair<const char*, std::uint64_t> gates[] = {
      {paper::as_str(paper::EntryReason::EventCap), funnel.event_cap_skipped},
      {paper::as_str(paper::EntryReason::FeeLookupFailed), funnel.fee_lookup_failed},
      {paper::as_str(paper::EntryReason::FeeGate), funnel.fee_gate_skipped},
      {paper::as_str(paper::EntryReason::ExposureCap), funnel.exposure_cap_skipped}};
  std::vector<std::string> possible;
  std::uint64_t total = 0;
  for (const auto& [name, count] : gates) {
    if (count > 0) possible.emplace_back(name);
    total += count;
  }
  // With 3 refused and a count of 3 at FeeGate alone, the result is that gate's plain name. With 2
  // refused it gets the "refused: " prefix, since the counts do not add up. Counts at both FeeGate
  // and ExposureCap give the two names joined by "or".
  if (possible.size() == 1 && total == refused) return possible.front();
  if (possible.empty()) return "refused: gate not recorded";
  return fmt::format("refused: {}", fmt::join(possible, " or "));
}

void rank_candidates(const OrderInputs& in, const config::Config& config, const Cycle& cycle,
                     Explanation& out) {
  // The candidates as the scan made them, from the signals the snapshots record.
  std::vector<paper::OrderCandidate> ranked;
  for (const store::SnapshotRecord& r : in.cycle_snapshots) {
    // A snapshot without a recorded signal was no candidate and takes no rank.
    if (const auto signal = cycle::recorded_signal(r.snapshot)) {
      ranked.push_back(cycle::candidate(r.snapshot, *signal, std::nullopt));
    }
  }
  // Ranking has to come before the loop below, which takes each rank from the position in the
  // vector.
  paper::rank_candidates(ranked, config.priority_edge_cap);
  std::set<paper::OrderKey> booked;
  std::set<paper::OrderKey> earlier;
  for (const store::PaperOrderMark& m : in.paper_orders) {
    const paper::OrderKey key{m.market_id, m.side};
    // Orders are matched to candidates by market and side. Those stamped in the cycle count as its
    // bookings, those before it as earlier ones, and those after its end are left out of both
    // sets.
    if (in_cycle(cycle, m.ts)) {
      booked.insert(key);
    } else if (m.ts <= cycle.end_ts) {
      earlier.insert(key);
    }
  }
  std::size_t refused = 0;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const paper::OrderCandidate& c = ranked[i];
    const paper::OrderKey key{c.market_id, c.signal.side};
    Candidate out_c{i + 1,         c.event_slug,   c.bucket,           c.market_id,   c.signal.side,
                    c.signal.edge, c.signal.price, c.signal.stake_usd, std::string(), false};
    // An earlier order on the same market and side is tested first, so such a candidate is a
    // duplicate whatever else the cycle holds.
    if (earlier.contains(key)) {
      out_c.outcome = paper::as_str(paper::EntryReason::Duplicate);
    } else if (booked.contains(key)) {
      out_c.outcome = paper::as_str(paper::EntryReason::Booked);
    } else {
      // The outcome stays empty for now: refused_outcome() needs the full number of refusals,
      // which is known only after the loop. The empty string marks the entries to fill in below.
      ++refused;
    }
    // Restricted to the paper ledger because an order of another ledger can share market and side
    // with a candidate without having come from it.
    out_c.this_order = in.ledger == store::Ledger::Paper && c.market_id == out.market_id &&
                       c.signal.side == out.side;
    out.candidates.push_back(std::move(out_c));
  }
  if (!in.cycle) return;
  const std::string gate = refused_outcome(in.cycle->row.funnel, refused);
  for (Candidate& c : out.candidates) {
    if (c.outcome.empty()) c.outcome = gate;
  }
  // A mismatch means the snapshots do not show the same set the funnel counted, so the refusal
  // count compared with the gates above may be off. The outcomes are kept and a note is added.
  if (in.cycle->row.funnel.candidate_count != ranked.size()) {
    out.notes.push_back(fmt::format(
        "the cycle counted {} candidates, its snapshots show {} signals: outcomes of refused "
        "candidates are read from the counts and may not apply",
        in.cycle->row.funnel.candidate_count, ranked.size()));
  }
}

// The open paper orders of the book when this order was decided: those open before the
// cycle plus the cycle's bookings ranked ahead of it.
void derive_caps(const OrderInputs& in, const config::Config& config, const Cycle& cycle,
                 Explanation& out) {
  // The limits and the order's own cash do not depend on a cycle, so they are filled before the
  // early return.
  out.max_open_orders_per_event = setting(static_cast<double>(config.max_open_orders_per_event));
  out.max_open_exposure = setting(config.max_open_exposure_usd);
  // The cash is stake plus fee, the same sum used for each order in the book below: a stake of
  // $10.00 with a fee of $0.12 gives $10.12.
  out.order_cash = recorded(out.usd + (out.entry_fee.value ? *out.entry_fee.value : 0.0));
  if (!in.cycle) return;
  // The book as the scan's gates saw it: the orders open before the cycle, then the cycle's
  // bookings ranked ahead of this one.
  paper::OpenBook book;
  std::size_t unknown = 0;
  bool unknown_on_event = false;
  std::map<paper::OrderKey, const store::PaperOrderMark*> in_cycle_orders;
  for (const store::PaperOrderMark& m : in.paper_orders) {
    const paper::OrderKey key{m.market_id, m.side};
    if (in_cycle(cycle, m.ts)) {
      // Set aside instead of being added to the book, because only the bookings ranked ahead of
      // this order count, and the rank is known only from out.candidates. The pointers lead into
      // in.paper_orders.
      in_cycle_orders.emplace(key, &m);
      continue;
    }
    if (m.ts > cycle.end_ts) continue;
    // The state is taken at the start of the cycle. An order settled at 12:03 in a cycle whose
    // first snapshot is from 12:01 therefore still counts as open.
    const auto open = open_at(m, cycle.start_ts);
    if (!open) {
      // The two unknowns are kept apart because they spoil different figures. An order of another
      // event that was closed early makes the total exposure unknown, while the count of open
      // orders on this event can still be given.
      ++unknown;
      unknown_on_event = unknown_on_event || m.event_slug == out.event_slug;
      continue;
    }
    if (*open) paper::add_entry(book, key, m.event_slug, m.usd + m.entry_fee);
  }
  // The cycle's bookings ranked ahead; a trend entry of the main strategy comes after all.
  const bool ranked_itself = std::any_of(out.candidates.begin(), out.candidates.end(),
                                         [](const Candidate& c) { return c.this_order; });
  for (const Candidate& c : out.candidates) {
    // The list is in rank order, so everything after this order was decided later and must not
    // count against it. When no entry is marked as this order, the loop runs to the end and takes
    // in every booking.
    if (c.this_order) break;
    if (c.outcome != paper::as_str(paper::EntryReason::Booked)) continue;
    const paper::OrderKey key{c.market_id, c.side};
    const auto it = in_cycle_orders.find(key);
    if (it == in_cycle_orders.end()) continue;
    paper::add_entry(book, key, c.event_slug, it->second->usd + it->second->entry_fee);
  }
  const auto held = book.open_per_event.find(out.event_slug);
  // An event with no entry in the book has no open orders, so a missing key reads as 0.
  const std::uint64_t on_event = held == book.open_per_event.end() ? 0 : held->second;
  const double stake = book.stake;
  if (!ranked_itself) {
    out.notes.push_back(
        "the order is not among the cycle's ranked candidates (a trend entry of the main "
        "strategy): every booking of the cycle is counted ahead of it");
  }
  if (unknown_on_event) {
    out.notes.push_back(
        "the event's open orders at the decision are not recorded: an earlier order of the "
        "event was closed early, and the ledger keeps no time of that close");
  } else {
    out.event_open_orders = recomputed(static_cast<double>(on_event));
  }
  // One order of unknown state is enough to leave the exposure empty, as a sum without it could be
  // too low.
  if (unknown > 0) {
    out.notes.push_back(fmt::format(
        "the open exposure at the decision is not recorded: {} earlier paper order(s) closed "
        "early at a time the ledger does not keep",
        unknown));
  } else {
    out.open_exposure = recomputed(stake);
  }
}

// ---- Orders ----

void order_fields(const store::OrderRecord& o, Explanation& out) {
  out.strategy = o.strategy;
  out.status = o.status;
  out.booked_ts = o.ts;
  out.event_slug = o.event_slug;
  out.city = o.city;
  out.kind = o.kind;
  out.target_date = o.target_date;
  out.bucket = o.bucket;
  out.market_id = o.market_id;
  out.side = o.side;
  out.price = o.price;
  out.shares = o.shares;
  out.usd = o.usd;
  out.pnl = o.pnl;
  out.exit_price = o.exit_price;
  out.exit_reason = o.exit_reason;
  out.fee_rate = recorded(o.fee_rate);
  // A Figure holds a double, so the exponent is converted, with an absent one kept absent instead
  // of becoming 0.
  out.fee_exponent =
      recorded(o.fee_exponent ? std::optional(static_cast<double>(*o.fee_exponent)) : std::nullopt);
  out.entry_fee = recorded(o.entry_fee);
  out.edge = recorded(o.edge);
  out.net_edge = recorded(o.net_edge);
}

// A maker order holds no city, kind, date or bucket of its own; they come from the snapshot.
// Without one they keep their defaults, so `kind` then reads Highest without being known.
void maker_fields(const store::MakerOrderRecord& m, const store::SnapshotRecord* snapshot,
                  Explanation& out) {
  out.strategy = m.policy;
  out.status = m.status;
  out.booked_ts = m.created_ts;
  out.event_slug = m.event_slug;
  out.market_id = m.market_id;
  out.side = m.side;
  out.price = m.price;
  out.shares = m.shares;
  // The stake is derived from the quote: 50 shares at 0.40 make $20. It covers the full quoted
  // size, not the filled part.
  out.usd = m.price * m.shares;
  out.snapshot_id = m.source_snapshot_id;
  out.queue_ahead = m.queue_ahead;
  out.expires_ts = m.expires_ts;
  out.filled_shares = m.filled_shares;
  if (snapshot != nullptr) {
    const store::Snapshot& s = snapshot->snapshot;
    out.city = s.city;
    out.kind = s.kind;
    out.target_date = s.target_date;
    out.bucket = s.bucket;
    // The snapshot's edge belongs to the side its signal chose, so it is taken only when the quote
    // is on that same side.
    out.edge = recorded(s.signal_side == m.side ? s.edge : std::nullopt);
  }
  out.notes.push_back("the maker simulation records no fee for its quotes");
}

// The probabilities of the order's side: the order's own columns where it has them, else
// the bucket's snapshot.
void side_probabilities(const store::OrderRecord* o, const store::Snapshot* s, Explanation& out) {
  const edge::Side side = out.side;
  // An order's column is already for the side it bought and is used as it is. A snapshot's value
  // is for YES and has to go through of_side() first.
  const auto from = [&](std::optional<double> on_order, std::optional<double> yes) {
    if (on_order) return recorded(on_order);
    return recorded(s != nullptr ? of_side(side, yes) : std::nullopt);
  };
  // No order column is passed for the raw probability, so it can only come from the snapshot.
  out.p_raw = from(std::nullopt, s != nullptr ? std::optional(s->model_prob) : std::nullopt);
  out.p_corrected = from(o != nullptr ? o->model_prob_corr : std::nullopt,
                         s != nullptr ? s->model_prob_corr : std::nullopt);
  out.p_family = from(o != nullptr ? o->model_prob_family : std::nullopt,
                      s != nullptr ? s->model_prob_family : std::nullopt);
  // An order's model_prob is the deciding probability: the calibrated family average.
  std::optional<double> decided;
  // The dedicated column wins and model_prob stands in when it is absent. An order record thus
  // always supplies this figure, and the snapshot is used only for maker orders.
  if (o != nullptr) decided = o->model_prob_family_corr.value_or(o->model_prob);
  out.p_family_corrected = from(decided, s != nullptr ? s->model_prob_family_corr : std::nullopt);
}

void quotes(const store::OrderRecord* o, const store::Snapshot* s, Explanation& out) {
  if (s == nullptr) return;
  out.best_bid = recorded(s->best_bid);
  out.best_ask = recorded(s->best_ask);
  out.best_bid_size = recorded(s->best_bid_size);
  out.best_ask_size = recorded(s->best_ask_size);
  out.quote_source = s->quote_source;
  // The recorded market probability is preferred. Otherwise the midpoint needs both quotes: a bid
  // of 0.30 and an ask of 0.34 give 0.32 for YES, which is then turned to the order's side. With
  // one quote missing the figure stays empty.
  if (o != nullptr && o->market_prob) {
    out.market_prob = recorded(o->market_prob);
  } else if (s->best_bid && s->best_ask) {
    out.market_prob = recomputed(of_side(out.side, (*s->best_bid + *s->best_ask) / 2.0));
  }
}

// The fee, the net edge and the size recomputed from the stored inputs.
void fees_and_size(const store::OrderRecord& o, const store::Snapshot* s,
                   const config::Config& config, bool from_candidate, Explanation& out) {
  const double prob = o.model_prob;
  // `s` is read here without a null check: from_candidate comes from what_decided(), which returns
  // true only when there is a snapshot.
  if (from_candidate) {
    out.kelly_stake = recomputed(edge::kelly_stake(config, prob, o.price));
    out.signal_stake = recorded(s->signal_usd);
  } else {
    out.notes.push_back(fmt::format(
        "a trend entry is not sized by Kelly: it spends a fixed cash amount (trend_cash_usd), "
        "here ${:.2f} with its fee",
        o.usd + o.entry_fee));
  }
  if (!o.fee_rate) {
    out.notes.push_back("the order was booked before fees were recorded");
    // Everything below needs the fee rate. The reproduced flags then stay absent, which means not
    // checked, as opposed to false.
    return;
  }
  const clob::FeeDetails fee{*o.fee_rate, o.fee_exponent.value_or(1), false};
  if (const auto f = fee.taker_fee_usd(o.shares, o.price)) {
    out.entry_fee_reproduced = close_to(*f, o.entry_fee, kSameAmount);
  }
  // A recorded net edge is never replaced. Otherwise it is the probability less price and fee per
  // share: 0.60 with a price of 0.50 and a fee of 0.01 gives 0.09.
  if (!o.net_edge) {
    if (const auto per_share = fee.taker_fee_per_share(o.price)) {
      out.net_edge = recomputed(prob - (o.price + *per_share));
    }
  }
  // Only a ranked candidate with a recorded stake can have its size checked, since the
  // fee-adjusted size starts from that stake.
  if (!from_candidate || !out.signal_stake.value) return;
  const double stake = *out.signal_stake.value;
  // The signal is rebuilt at the order's price with its size before fees: a stake of $20 at 0.40
  // is 50 shares.
  const edge::Signal signal{o.side, o.price, prob, o.edge, stake, stake / o.price};
  const auto sized = paper::fee_adjusted_order(signal, fee, config);
  // The result is checked on two levels, the call itself and the order inside it. If either is
  // empty the flag is false, not absent: the booked size did not come out again.
  out.size_reproduced = sized && *sized && close_to((*sized)->shares, o.shares, kSameAmount);
}

// What decided the order; true when it was a ranked candidate of the main strategy.
bool what_decided(const OrderInputs& in, const store::Snapshot* snapshot, Explanation& out) {
  // Reads out.side, and for a maker order out.snapshot_id, so the order's fields must be in place
  // before this runs.
  switch (in.ledger) {
    case store::Ledger::Paper: {
      // The snapshot must carry a signal on this very side. With no snapshot, no signal or one on
      // the other side, a paper order is taken as a trend entry.
      const bool from_candidate = snapshot != nullptr && snapshot->signal_side == out.side;
      out.deciding = from_candidate ? "family_corrected" : "trend";
      out.decided_by = from_candidate
                           ? "the family-corrected probability: its edge over the entry price"
                           : "a price-trend entry of the main strategy";
      return from_candidate;
    }
    case store::Ledger::Maker:
      out.deciding = "maker_signal";
      out.decided_by =
          fmt::format("a maker quote on the signal of snapshot {}", out.snapshot_id.value_or(0));
      return false;
    case store::Ledger::Shadow:
    case store::Ledger::Experiment:
      break;
  }
  out.deciding = "trend";
  out.decided_by =
      in.order && in.order->signal_value
          ? fmt::format("a price-trend entry of strength {:.4f}", *in.order->signal_value)
          : std::string("a price-trend entry");
  return false;
}

// The bias and spread, and whether the batch's members give the stored probabilities with
// them.
void calibration(const OrderInputs& in, const config::Config& config,
                 const store::Snapshot* snapshot, const std::string& decided_at,
                 std::int64_t bias_max_age_days, Explanation& out) {
  out.lead_days = in.lead_days;
  out.spread_factor = setting(config.spread_factor);
  derive_bias(in, decided_at, bias_max_age_days, out);
  // Returning here leaves probabilities_reproduced absent, so that an impossible check is not
  // mistaken for a failed one.
  if (!out.bias.value || snapshot == nullptr || in.ensembles.empty()) return;
  // The models and the spread are those of the current configuration. A false result can therefore
  // also mean that the settings have changed since the order was booked.
  const auto p = probabilities(in, config, out.bucket, *out.bias.value);
  if (!p) return;
  // The order must match the array from probabilities(): raw, corrected, family, family corrected.
  // The values are read from the snapshot and not from out.p_raw and its neighbours, because those
  // are already turned to the order's side.
  const std::optional<double> stored[] = {snapshot->model_prob, snapshot->model_prob_corr,
                                          snapshot->model_prob_family,
                                          snapshot->model_prob_family_corr};
  bool same = true;
  for (std::size_t i = 0; i < p->size(); ++i) {
    // A probability missing from the snapshot counts as not reproduced, since there is nothing to
    // match it with.
    same = same && stored[i] && close_to((*p)[i], *stored[i], kSameProbability);
  }
  out.probabilities_reproduced = same;
}

}  // namespace

const char* as_str(Source source) {
  switch (source) {
    case Source::Recorded:
      return "recorded";
    case Source::Recomputed:
      return "recomputed";
    case Source::Setting:
      return "setting";
    case Source::NotRecorded:
      return "not_recorded";
  }
  return "not_recorded";
}

Explanation explain(const OrderInputs& in, const config::Config& config,
                    std::int64_t bias_max_age_days) {
  Explanation out;
  out.ledger = in.ledger;
  const store::OrderRecord* order = in.order ? &*in.order : nullptr;
  // An order record takes precedence over a maker record. With neither, the order's fields keep
  // their defaults.
  if (order != nullptr) {
    out.id = order->id;
    order_fields(*order, out);
  } else if (in.maker) {
    out.id = in.maker->id;
    maker_fields(*in.maker, in.maker_snapshot ? &*in.maker_snapshot : nullptr, out);
  }
  out.cycle = in.cycle;
  out.cycle_start = in.cycle_start;
  // The search uses the event, market and bucket just copied into `out`, so it has to follow the
  // field helpers.
  const store::Snapshot* snapshot = bucket_snapshot(in, out.event_slug, out.market_id, out.bucket);

  // The forecast.
  if (order != nullptr && order->forecast_batch_id) {
    // The batch named on the order itself goes before the one its snapshot names.
    out.batch_id = order->forecast_batch_id;
  } else if (snapshot != nullptr) {
    out.batch_id = snapshot->forecast_batch_id;
  }
  if (in.batch) {
    out.station = in.batch->station;
    out.fetched_ts = store::format_timestamp(in.batch->fetched_at);
  }
  summarize_models(in, config, out);

  // The probabilities, quotes and what decided.
  side_probabilities(order, snapshot, out);
  quotes(order, snapshot, out);
  if (snapshot == nullptr) {
    out.notes.push_back(
        "no snapshot of the bucket in the cycle: quotes and raw probability "
        "not recorded");
  }
  const bool from_candidate = what_decided(in, snapshot, out);

  // The calibration, checked against the probabilities it gave.
  const std::string decided_at = in.cycle_snapshots.empty()
                                     ? (in.cycle ? in.cycle->row.ts : out.booked_ts)
                                     : in.cycle_snapshots.front().ts;
  // decided_at is the time of the first cycle snapshot, else of the cycle, else of the booking.
  // The snapshots must arrive oldest first, as front() is taken to be the earliest.
  calibration(in, config, snapshot, decided_at, bias_max_age_days, out);

  // Fees, edges and the size.
  if (order != nullptr) fees_and_size(*order, snapshot, config, from_candidate, out);
  // A maker order has no order record and so skips fees_and_size(). Its Kelly stake uses the price
  // of the snapshot's signal, which may differ from the quoted price; the quote is used only when
  // no signal price is stored.
  if (in.maker && out.p_family_corrected.value) {
    out.kelly_stake = recomputed(edge::kelly_stake(
        config, *out.p_family_corrected.value,
        snapshot && snapshot->signal_price ? *snapshot->signal_price : out.price));
    out.signal_stake = recorded(snapshot ? snapshot->signal_usd : std::nullopt);
  }

  // The cycle's candidates and the caps.
  if (in.cycle) {
    const Cycle cycle{decided_at, in.cycle->row.ts, in.cycle_start};
    // The ranking fills out.candidates, which derive_caps() then walks to see what was booked
    // ahead, so the two calls cannot be swapped.
    rank_candidates(in, config, cycle, out);
    if (in.ledger == store::Ledger::Paper) derive_caps(in, config, cycle, out);
  } else {
    out.notes.push_back("no stored cycle covers the order: candidates and caps not recorded");
  }
  if (in.ledger == store::Ledger::Shadow || in.ledger == store::Ledger::Experiment) {
    out.notes.push_back(
        "the main strategy's caps do not apply: a trend strategy enters once per event "
        "(the experiment per round trip) with a fixed cash amount");
  }
  return out;
}

const char* as_str(Verdict verdict) {
  switch (verdict) {
    case Verdict::Same:
      return "same";
    case Verdict::Different:
      return "different";
    case Verdict::NotBooked:
      return "not_booked";
  }
  return "not_booked";
}

namespace {

// Collects the values of a decision that differ between the ledger and the re-run.
class Differences {
 public:
  // Values are compared exactly, with no tolerance, so a difference in the last bit is reported.
  // Returning *this lets the calls be chained.
  template <class T>
  Differences& operator()(const char* name, const T& ledger, const T& rerun) {
    if (!(ledger == rerun)) {
      lines.push_back(
          fmt::format("{}: {} in the ledger, {} re-run", name, shown(ledger), shown(rerun)));
    }
    return *this;
  }

  std::vector<std::string> lines;

 private:
  template <class T>
  static std::string shown(const T& value) {
    return fmt::format("{}", value);
  }
  // Overload for optional values: a value present on one side only is printed against "none",
  // while two absent values are equal and give no line.
  template <class T>
  static std::string shown(const std::optional<T>& value) {
    return value ? fmt::format("{}", *value) : std::string("none");
  }
  static std::string shown(const edge::Side& side) { return edge::as_str(side); }
};

// The order matching `order` among `rerun` (same id first), then its differences.
template <class Record, class Same, class Compare>
Rerun compare_with(const Record& order, std::span<const Record> rerun, Same same_order,
                   Compare values) {
  const Record* match = nullptr;
  for (const Record& r : rerun) {
    if (!same_order(order, r)) continue;
    // The first match is kept and replaced only by one with the same id. If re-run orders 7 and 9
    // both match, order 9 is compared with 9, while order 12 is compared with 7.
    if (!match || r.id == order.id) match = &r;
  }
  Rerun out;
  // A default Rerun already says NotBooked and has no id.
  if (!match) return out;
  out.id = match->id;
  Differences d;
  values(d, order, *match);
  out.differences = std::move(d.lines);
  // The verdict reads out.differences, since d.lines was moved from on the line above.
  out.verdict = out.differences.empty() ? Verdict::Same : Verdict::Different;
  return out;
}

}  // namespace

Rerun compare(const store::OrderRecord& order, std::span<const store::OrderRecord> rerun) {
  return compare_with(
      order, rerun,
      [](const store::OrderRecord& a, const store::OrderRecord& b) {
        // The cycle number is part of the identity, so that two round trips of one strategy on the
        // same market and side are not taken for each other.
        return a.ledger == b.ledger && a.market_id == b.market_id && a.side == b.side &&
               a.strategy == b.strategy && a.cycle_no == b.cycle_no;
      },
      [](Differences& d, const store::OrderRecord& a, const store::OrderRecord& b) {
        // Only values fixed by the decision are listed. Status, result and exit fields are left
        // out because they can change after the booking. A new decision column has to be added
        // here to be compared.
        d("price", a.price, b.price)("shares", a.shares, b.shares)("usd", a.usd, b.usd);
        d("model_prob", a.model_prob, b.model_prob)("model_prob_corr", a.model_prob_corr,
                                                    b.model_prob_corr);
        d("model_prob_family", a.model_prob_family, b.model_prob_family);
        d("model_prob_family_corr", a.model_prob_family_corr, b.model_prob_family_corr);
        d("market_prob", a.market_prob, b.market_prob)("edge", a.edge, b.edge);
        d("net_edge", a.net_edge, b.net_edge)("fee_rate", a.fee_rate, b.fee_rate);
        d("fee_exponent", a.fee_exponent, b.fee_exponent)("entry_fee", a.entry_fee, b.entry_fee);
        d("signal_value", a.signal_value, b.signal_value);
      });
}

Rerun compare(const store::MakerOrderRecord& order,
              std::span<const store::MakerOrderRecord> rerun) {
  return compare_with(
      order, rerun,
      [](const store::MakerOrderRecord& a, const store::MakerOrderRecord& b) {
        // A maker order is identified without ledger or cycle number. Its status and filled shares
        // are not compared below, as they follow from what happened after the quote was placed.
        return a.market_id == b.market_id && a.side == b.side && a.policy == b.policy;
      },
      [](Differences& d, const store::MakerOrderRecord& a, const store::MakerOrderRecord& b) {
        d("token_id", a.token_id, b.token_id)("price", a.price, b.price);
        d("shares", a.shares, b.shares)("queue_ahead", a.queue_ahead, b.queue_ahead);
      });
}

}  // namespace korrin::explain
