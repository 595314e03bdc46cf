#include "jobs/verify_reader.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "jobs/scan_detail.h"
#include "korrin/edge.h"
#include "korrin/prob.h"
#include "record/replay_sources.h"

namespace korrin::driver {
namespace {

constexpr date::year_month_day kFirstDay{date::year{1}, date::month{1}, date::day{1}};
constexpr date::year_month_day kLastDay{date::year{9999}, date::month{12}, date::day{31}};

std::string day_text(const date::year_month_day& day) { return date::format("%F", day); }

// The local date of instants in one zone, remembering the span of the last day asked for:
// the snapshots of an event come in time order, mostly within one local day.
class LocalDays {
 public:
  explicit LocalDays(const date::time_zone& zone) : zone_(&zone) {}

  date::year_month_day at(date::sys_seconds t) {
    if (t >= lo_ && t < hi_) return day_;
    const auto info = zone_->get_info(t);
    const date::local_days local{date::floor<date::days>(t.time_since_epoch() + info.offset)};
    const date::sys_seconds start{local.time_since_epoch() - info.offset};
    lo_ = std::max(start, info.begin);
    hi_ = std::min(start + date::days(1), info.end);
    day_ = date::year_month_day{local};
    return day_;
  }

 private:
  const date::time_zone* zone_;
  date::sys_seconds lo_{}, hi_{};
  date::year_month_day day_{};
};

// The temperature order of a bucket label: "or below" first, then by the lowest degree.
std::optional<std::pair<int, std::int32_t>> bucket_order(std::string_view label) {
  const auto spec = prob::parse_bucket(label);
  if (!spec) return std::nullopt;
  const auto& b = spec->bound;
  if (b.kind == prob::Bound::Kind::Below) return std::pair{0, b.hi};
  if (b.kind == prob::Bound::Kind::Above) return std::pair{2, b.lo};
  return std::pair{1, b.lo};
}

// The latest snapshot of one bucket at one lead.
struct BucketAtLead {
  std::optional<double> bid, ask;
  std::array<std::optional<double>, verify::kModelColumns> probs;
};

// The buckets of one event at one lead, each with its latest snapshot at that lead.
struct LeadBuckets {
  int lead = 0;
  std::vector<std::pair<std::string, BucketAtLead>> buckets;
};

using OrderKey = std::optional<std::pair<int, std::int32_t>>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// bucket_order of every label met in one read: a year of events repeats a few hundred labels,
// and each parse is a pattern match.
class BucketOrders {
 public:
  const OrderKey& of(const std::string& label) {
    auto it = known_.find(std::string_view(label));
    if (it == known_.end()) it = known_.emplace(label, bucket_order(label)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, OrderKey, TextHash, std::equal_to<>> known_;
};

// A snapshot held until its event's station is known.
struct HeldSnapshot {
  std::string bucket, ts;
  BucketAtLead values;
};

// One settled event's snapshots as they stream by.
struct EventSnapshots {
  const store::Settlement* settlement = nullptr;
  std::string station;
  std::optional<LocalDays> days;
  bool no_case = false;  // an unreadable target date or an unknown station
  date::year_month_day target;
  // The lead of each snapshot time met so far (-1: unreadable or after the day): an event's
  // scans share a handful of times across its buckets.
  std::vector<std::pair<std::string, int>> ts_leads;
  std::vector<LeadBuckets> leads;  // in the order met; sorted when the event is finished
  std::vector<HeldSnapshot> held;  // met before the first with a forecast batch
};

// The cases of one event, one per lead from the lowest; none when its buckets cannot be
// ordered. REQUIRES: e.leads sorted by lead, each lead's buckets by label.
std::vector<verify::EventCase> event_cases(const EventSnapshots& e, BucketOrders& orders) {
  std::vector<verify::EventCase> out;
  for (const auto& [lead, buckets] : e.leads) {
    // Temperature order; labels of one order key (which a well-formed event never has) keep
    // their label order.
    std::vector<std::pair<std::pair<int, std::int32_t>, std::size_t>> order;
    order.reserve(buckets.size());
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      const OrderKey& key = orders.of(buckets[i].first);
      if (!key) return {};
      order.emplace_back(*key, i);
    }
    std::sort(order.begin(), order.end());
    verify::EventCase c;
    c.event_slug = e.settlement->event_slug;
    c.city = e.settlement->city;
    c.station = e.station;
    c.kind = gamma::as_str(e.settlement->kind);
    c.target_date = e.target;
    c.lead_days = lead;
    bool has_winner = false;
    std::array<std::vector<double>, verify::kModelColumns> columns;
    std::array<bool, verify::kModelColumns> complete;
    complete.fill(true);
    std::vector<std::optional<double>> mids;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& [label, b] = buckets[order[i].second];
      if (label == e.settlement->winning_bucket) {
        c.winner = i;
        has_winner = true;
      }
      for (std::size_t k = 0; k < verify::kModelColumns; ++k) {
        if (b.probs[k]) {
          columns[k].push_back(*b.probs[k]);
        } else {
          complete[k] = false;
        }
      }
      mids.push_back(b.bid && b.ask ? std::optional<double>((*b.bid + *b.ask) / 2.0)
                                    : std::nullopt);
    }
    if (!has_winner) continue;
    for (std::size_t k = 0; k < verify::kModelColumns; ++k) {
      if (complete[k]) c.probs[k] = std::move(columns[k]);
    }
    if (auto market = verify::market_distribution(mids)) {
      c.probs[static_cast<std::size_t>(verify::Column::Market)] = std::move(market->probs);
      c.market_sum = market->raw_sum;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The lead of a snapshot taken at `ts`: the event's target date minus the date at `ts` in its
// station's zone; -1 for an unreadable time or one after the target date.
int lead_at(EventSnapshots& e, std::string_view ts) {
  for (const auto& [text, lead] : e.ts_leads) {
    if (text == ts) return lead;
  }
  int lead = -1;
  if (const auto at = store::parse_timestamp(ts)) {
    const auto local = e.days->at(date::floor<std::chrono::seconds>(*at));
    lead = std::max(-1, (date::sys_days{e.target} - date::sys_days{local}).count());
  }
  e.ts_leads.emplace_back(std::string(ts), lead);
  return lead;
}

// Keeps the snapshot as its bucket's latest at its lead; snapshots come in the order written.
void keep_latest(EventSnapshots& e, std::string_view bucket, std::string_view ts,
                 const BucketAtLead& values) {
  const int lead = lead_at(e, ts);
  if (lead < 0) return;
  auto leads = std::find_if(e.leads.begin(), e.leads.end(),
                            [&](const LeadBuckets& l) { return l.lead == lead; });
  if (leads == e.leads.end()) {
    // An event's leads have the same buckets: room for those of the first.
    const std::size_t room = e.leads.empty() ? 12 : e.leads.front().buckets.size();
    e.leads.push_back(LeadBuckets{lead, {}});
    leads = std::prev(e.leads.end());
    leads->buckets.reserve(room);
  }
  auto& buckets = leads->buckets;
  const auto slot = std::find_if(buckets.begin(), buckets.end(),
                                 [&](const auto& b) { return b.first == bucket; });
  if (slot != buckets.end()) {
    slot->second = values;
  } else {
    buckets.emplace_back(std::string(bucket), values);
  }
}

// The settled events by slug, each waiting for its snapshots; one whose target date cannot be
// read gives no case from the start.
struct SettledEvents {
  std::vector<EventSnapshots> events;
  std::unordered_map<std::string_view, std::size_t, TextHash, std::equal_to<>> by_slug;
};

SettledEvents settled_events(const std::vector<store::Settlement>& settled) {
  SettledEvents out;
  out.events.resize(settled.size());
  for (std::size_t i = 0; i < settled.size(); ++i) {
    const store::Settlement& s = settled[i];
    out.events[i].settlement = &s;
    const auto target = parse_day(s.target_date);
    if (target) {
      out.events[i].target = *target;
    } else {
      out.events[i].no_case = true;
    }
    out.by_slug.emplace(s.event_slug, i);
  }
  return out;
}

// Where an event's station is learnt: the station of each forecast batch met, read from the
// ledger once.
struct StationLookup {
  store::Store& store;
  const Stations& stations;
  std::map<std::int64_t, std::string> batch_station;
};

// The station of forecast batch `id` ("" for a batch the ledger does not hold).
Result<const std::string*> batch_station(StationLookup& lookup, std::int64_t id) {
  auto found = lookup.batch_station.find(id);
  if (found == lookup.batch_station.end()) {
    auto header = lookup.store.forecast_batch_header(id);
    if (!header) return tl::unexpected(header.error());
    found = lookup.batch_station.emplace(id, *header ? (*header)->station : "").first;
  }
  return &found->second;
}

// Gives the event its station and files the snapshots held until it was known; a station
// missing from the table, or without a zone, leaves the event without a case.
void place_event(EventSnapshots& e, const Stations& stations, const std::string& code) {
  const auto station = stations.find(code);
  if (!station || (*station)->zone == nullptr) {
    e.no_case = true;
    e.held = {};
    return;
  }
  e.station = code;
  e.days.emplace(*(*station)->zone);
  for (const HeldSnapshot& h : e.held) keep_latest(e, h.bucket, h.ts, h.values);
  e.held = {};
}

// Files one snapshot of a settled event; fails only when the ledger cannot be read.
Result<void> file_snapshot(EventSnapshots& e, const store::VerifySnapshot& s,
                           StationLookup& lookup) {
  if (e.no_case) return {};
  const BucketAtLead values{
      s.best_bid,
      s.best_ask,
      {s.model_prob, s.model_prob_corr, s.model_prob_family, s.model_prob_family_corr}};
  if (!e.days) {
    // The station is that of the event's forecast batches; the snapshots before the first
    // that names one wait for it.
    if (!s.forecast_batch_id) {
      e.held.push_back({std::string(s.bucket), std::string(s.ts), values});
      return {};
    }
    auto station = batch_station(lookup, *s.forecast_batch_id);
    if (!station) return tl::unexpected(station.error());
    place_event(e, lookup.stations, **station);
    if (e.no_case) return {};
  }
  keep_latest(e, s.bucket, s.ts, values);
  return {};
}

// Appends the cases of every event to `cases`, releasing each event's snapshots as it goes;
// returns how many events gave at least one.
std::size_t append_event_cases(std::vector<EventSnapshots>& events,
                               std::vector<verify::EventCase>& cases) {
  BucketOrders orders;
  std::size_t produced_events = 0;
  for (EventSnapshots& e : events) {
    auto& leads = e.leads;
    std::sort(leads.begin(), leads.end(),
              [](const LeadBuckets& a, const LeadBuckets& b) { return a.lead < b.lead; });
    for (auto& l : leads) {
      std::sort(l.buckets.begin(), l.buckets.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto produced = event_cases(e, orders);
    if (!produced.empty()) ++produced_events;
    for (auto& c : produced) cases.push_back(std::move(c));
    e = EventSnapshots{};
  }
  return produced_events;
}

Result<void> event_cases_into(store::Store& store, const Stations& stations,
                              const std::string& from, const std::string& to, VerifyInputs& out) {
  auto settled = store.settlements_between(from, to);
  if (!settled) return tl::unexpected(settled.error());
  out.events = settled->size();
  // Every settled event gathers its snapshots at once: they come in the order written, the
  // events of a scan interleaved.
  SettledEvents pending = settled_events(*settled);
  StationLookup lookup{store, stations, {}};
  std::optional<Error> failed;
  auto walked = store.each_snapshot([&](const store::VerifySnapshot& s) {
    if (failed) return;
    const auto it = pending.by_slug.find(s.event_slug);
    if (it == pending.by_slug.end()) return;
    if (auto filed = file_snapshot(pending.events[it->second], s, lookup); !filed) {
      failed = filed.error();
    }
  });
  if (!walked) return tl::unexpected(walked.error());
  if (failed) return tl::unexpected(*failed);
  out.events_skipped = out.events - append_event_cases(pending.events, out.cases);
  return {};
}

// Appends sorted `more` to sorted `into`, keeping it sorted.
void merge_sorted(std::vector<double>& into, const std::vector<double>& more) {
  const auto old_size = static_cast<std::ptrdiff_t>(into.size());
  into.insert(into.end(), more.begin(), more.end());
  std::inplace_merge(into.begin(), into.begin() + old_size, into.end());
}

// A station, kind and target date; the views point into rows that outlive the maps keyed by it.
using DayKey = std::tuple<std::string_view, gamma::ExtremeKind, std::string_view>;

// The observed extreme of every station, kind and day; keys view the rows of `observed`.
std::map<DayKey, double> observed_by_day(const std::vector<store::ObservedExtreme>& observed) {
  std::map<DayKey, double> actual;
  for (const auto& o : observed)
    actual.emplace(DayKey(std::string_view(o.station), o.kind, std::string_view(o.target_date)),
                   o.actual);
  return actual;
}

// A batch's target date and lead: the target date minus the date it was fetched on in its
// station's zone.
struct BatchDay {
  date::year_month_day target;
  int lead = 0;
};

// None for an unreadable target date or a batch fetched after the day.
std::optional<BatchDay> batch_day(const store::Store::ForecastBatchHeader& h,
                                  const date::time_zone& zone) {
  const auto target = parse_day(h.target_date);
  if (!target) return std::nullopt;
  const auto local = local_date(zone, date::floor<std::chrono::seconds>(h.fetched_at));
  const int lead = (date::sys_days{*target} - date::sys_days{local}).count();
  if (lead < 0) return std::nullopt;
  return BatchDay{*target, lead};
}

// One case and the family cases of a batch, refilled for every batch and model so that their
// members' room is reused.
struct EnsembleScratch {
  verify::EnsembleCase c;
  std::map<std::string, verify::EnsembleCase> families;
};

// Emits each model's case of one batch (c already names the batch's station, day and lead),
// pooling the members of the models of a family into its family's case.
template <class Emit>
void emit_model_cases(EnsembleScratch& scratch, const std::vector<openmeteo::ModelEnsemble>& models,
                      double bias, double spread_factor, const Emit& emit) {
  verify::EnsembleCase& c = scratch.c;
  for (auto& [name, family] : scratch.families) {
    family.raw.clear();
    family.corrected.clear();
  }
  for (const auto& e : models) {
    if (e.members.empty()) continue;
    c.model = e.model;
    // Members go out sorted, which spares the tally its sort: the raw ones sorted once, the
    // corrected ones calibrated from them around the mean of the stored order (as a scan
    // calibrates), which keeps them sorted.
    c.raw.assign(e.members.begin(), e.members.end());
    std::sort(c.raw.begin(), c.raw.end());
    const double mean = prob::members_mean(e.members);
    c.corrected.resize(c.raw.size());
    for (std::size_t i = 0; i < c.raw.size(); ++i)
      c.corrected[i] = prob::calibrate_member(c.raw[i], mean, bias, spread_factor);
    emit(c);
    const std::string family = edge::model_family(e.model);
    if (family == e.model) continue;
    auto& pooled = scratch.families[family];
    merge_sorted(pooled.raw, c.raw);
    merge_sorted(pooled.corrected, c.corrected);
  }
}

// Emits the pooled case of each family met in the batch; the swaps lend the family's members
// to the case and take them back, copying none.
template <class Emit>
void emit_family_cases(EnsembleScratch& scratch, const Emit& emit) {
  verify::EnsembleCase& c = scratch.c;
  for (auto& [name, family] : scratch.families) {
    if (family.raw.empty()) continue;
    c.model = name;
    std::swap(c.raw, family.raw);
    std::swap(c.corrected, family.corrected);
    emit(c);
    std::swap(c.raw, family.raw);
    std::swap(c.corrected, family.corrected);
  }
}

Result<void> ensemble_cases_into(store::Store& store, const Stations& stations,
                                 const config::Config& config, std::int64_t bias_max_age_days,
                                 const std::string& from, const std::string& to,
                                 const EnsembleSink& sink, std::size_t& count) {
  auto observed = store.observed_extremes(from, to);
  if (!observed) return tl::unexpected(observed.error());
  if (observed->empty()) return {};
  const std::map<DayKey, double> actual = observed_by_day(*observed);
  auto headers = store.forecast_batch_headers(from, to);
  if (!headers) return tl::unexpected(headers.error());
  auto biases = detail::load_biases(store, bias_max_age_days);
  if (!biases) return tl::unexpected(biases.error());

  EnsembleScratch scratch;
  const auto emit = [&](const verify::EnsembleCase& one) {
    sink(one);
    ++count;
  };
  // Headers come by station, kind, target date and newest first: the first of a lead is the
  // latest batch of that lead.
  std::set<std::tuple<std::string_view, gamma::ExtremeKind, std::string_view, int>> seen;
  for (const auto& h : *headers) {
    const auto observed_it =
        actual.find(DayKey(std::string_view(h.station), h.kind, std::string_view(h.target_date)));
    if (observed_it == actual.end()) continue;
    const auto station = stations.find(h.station);
    if (!station || (*station)->zone == nullptr) continue;
    const auto day = batch_day(h, *(*station)->zone);
    if (!day) continue;
    if (!seen.emplace(std::string_view(h.station), h.kind, std::string_view(h.target_date),
                      day->lead)
             .second)
      continue;
    auto ensembles = store.forecast_batch_ensembles(h.id);
    if (!ensembles) return tl::unexpected(ensembles.error());
    const double bias = detail::find_bias(*biases, h.station, h.kind, day->lead).value_or(0.0);
    verify::EnsembleCase& c = scratch.c;
    c.station = h.station;
    c.city = (*station)->city;
    c.kind = gamma::as_str(h.kind);
    c.target_date = day->target;
    c.lead_days = day->lead;
    c.observed = observed_it->second;
    emit_model_cases(scratch, *ensembles, bias, config.spread_factor, emit);
    emit_family_cases(scratch, emit);
  }
  return {};
}

std::pair<std::string, std::string> date_range(const VerifyRange& range) {
  return {day_text(range.from.value_or(kFirstDay)), day_text(range.to.value_or(kLastDay))};
}

}  // namespace

Result<VerifyInputs> read_event_cases(store::Store& store, const Stations& stations,
                                      const VerifyRange& range) {
  const auto [from, to] = date_range(range);
  VerifyInputs out;
  if (auto r = event_cases_into(store, stations, from, to, out); !r)
    return tl::unexpected(r.error());
  return out;
}

Result<std::size_t> read_ensemble_cases(store::Store& store, const Stations& stations,
                                        const config::Config& config,
                                        std::int64_t bias_max_age_days, const VerifyRange& range,
                                        const EnsembleSink& ensembles) {
  const auto [from, to] = date_range(range);
  std::size_t count = 0;
  if (auto r = ensemble_cases_into(store, stations, config, bias_max_age_days, from, to, ensembles,
                                   count);
      !r)
    return tl::unexpected(r.error());
  return count;
}

Result<VerifyInputs> read_verify_inputs(store::Store& store, const Stations& stations,
                                        const config::Config& config,
                                        std::int64_t bias_max_age_days, const VerifyRange& range,
                                        const EnsembleSink& ensembles) {
  auto out = read_event_cases(store, stations, range);
  if (!out) return out;
  auto count = read_ensemble_cases(store, stations, config, bias_max_age_days, range, ensembles);
  if (!count) return tl::unexpected(count.error());
  out->ensemble_cases = *count;
  return out;
}

}  // namespace korrin::driver
