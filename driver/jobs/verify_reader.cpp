#include "jobs/verify_reader.h"

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "edge.h"
#include "jobs/scan_detail.h"
#include "prob.h"
#include "sources/replay_sources.h"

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

// One settled event's snapshots as they stream by.
struct EventSnapshots {
  const store::Settlement* settlement = nullptr;
  std::string station;
  std::optional<LocalDays> days;
  bool unknown_station = false;
  date::year_month_day target;
  // lead -> bucket label -> its latest snapshot at that lead
  std::map<int, std::map<std::string, BucketAtLead>> leads;
};

// The cases of one event, one per lead; none when its buckets cannot be ordered.
std::vector<verify::EventCase> event_cases(const EventSnapshots& e) {
  std::vector<verify::EventCase> out;
  for (const auto& [lead, buckets] : e.leads) {
    std::vector<std::pair<std::pair<int, std::int32_t>, const std::string*>> order;
    for (const auto& [label, snapshot] : buckets) {
      const auto key = bucket_order(label);
      if (!key) return {};
      order.emplace_back(*key, &label);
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
      const std::string& label = *order[i].second;
      if (label == e.settlement->winning_bucket) {
        c.winner = i;
        has_winner = true;
      }
      const BucketAtLead& b = buckets.at(label);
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

Result<void> read_event_cases(store::Store& store, const Stations& stations,
                              const std::string& from, const std::string& to, VerifyInputs& out) {
  auto settled = store.settlements_between(from, to);
  if (!settled) return tl::unexpected(settled.error());
  out.events = settled->size();
  std::map<std::string, const store::Settlement*, std::less<>> by_slug;
  for (const auto& s : *settled) by_slug.emplace(s.event_slug, &s);
  std::map<std::int64_t, std::string> batch_station;

  std::optional<EventSnapshots> current;
  std::size_t produced_events = 0;
  const auto finish = [&] {
    if (!current) return;
    auto cases = event_cases(*current);
    if (!cases.empty()) ++produced_events;
    for (auto& c : cases) out.cases.push_back(std::move(c));
    current.reset();
  };
  std::optional<Error> failed;
  auto walked = store.each_settled_snapshot(from, to, [&](const store::SettledSnapshot& s) {
    if (failed) return;
    if (!current || current->settlement->event_slug != s.event_slug) {
      finish();
      const auto it = by_slug.find(s.event_slug);
      if (it == by_slug.end()) return;
      current.emplace();
      current->settlement = it->second;
      const auto target = parse_day(it->second->target_date);
      if (!target)
        current->unknown_station = true;  // an unreadable date: no case
      else
        current->target = *target;
    }
    if (current->unknown_station) return;
    if (!current->days) {
      // The station is that of the event's forecast batches.
      if (!s.forecast_batch_id) return;
      auto found = batch_station.find(*s.forecast_batch_id);
      if (found == batch_station.end()) {
        auto header = store.forecast_batch_header(*s.forecast_batch_id);
        if (!header) {
          failed = header.error();
          return;
        }
        found =
            batch_station.emplace(*s.forecast_batch_id, *header ? (*header)->station : "").first;
      }
      const auto station = stations.find(found->second);
      if (!station || (*station)->zone == nullptr) {
        current->unknown_station = true;
        return;
      }
      current->station = found->second;
      current->days.emplace(*(*station)->zone);
    }
    const auto at = store::parse_timestamp(s.ts);
    if (!at) return;
    const auto local = current->days->at(date::floor<std::chrono::seconds>(*at));
    const int lead = (date::sys_days{current->target} - date::sys_days{local}).count();
    if (lead < 0) return;
    auto& bucket = current->leads[lead];
    // Newest first within a bucket: the first seen at a lead is the last scan's.
    const auto [slot, fresh] = bucket.try_emplace(std::string(s.bucket));
    if (!fresh) return;
    slot->second.bid = s.best_bid;
    slot->second.ask = s.best_ask;
    slot->second.probs = {s.model_prob, s.model_prob_corr, s.model_prob_family,
                          s.model_prob_family_corr};
  });
  if (!walked) return tl::unexpected(walked.error());
  if (failed) return tl::unexpected(*failed);
  finish();
  out.events_skipped = out.events - produced_events;
  return {};
}

Result<void> read_ensemble_cases(store::Store& store, const Stations& stations,
                                 const config::Config& config, std::int64_t bias_max_age_days,
                                 const std::string& from, const std::string& to,
                                 VerifyInputs& out) {
  auto observed = store.observed_extremes(from, to);
  if (!observed) return tl::unexpected(observed.error());
  if (observed->empty()) return {};
  std::map<std::tuple<std::string, gamma::ExtremeKind, std::string>, double> actual;
  for (const auto& o : *observed)
    actual.emplace(std::tuple(o.station, o.kind, o.target_date), o.actual);
  auto headers = store.forecast_batch_headers(from, to);
  if (!headers) return tl::unexpected(headers.error());
  auto biases = detail::load_biases(store, bias_max_age_days);
  if (!biases) return tl::unexpected(biases.error());

  // Headers come by station, kind, target date and newest first: the first of a lead is the
  // latest batch of that lead.
  std::map<std::tuple<std::string, gamma::ExtremeKind, std::string, int>, bool> seen;
  for (const auto& h : *headers) {
    const auto observed_it = actual.find(std::tuple(h.station, h.kind, h.target_date));
    if (observed_it == actual.end()) continue;
    const auto station = stations.find(h.station);
    if (!station || (*station)->zone == nullptr) continue;
    const auto target = parse_day(h.target_date);
    if (!target) continue;
    const auto local =
        local_date(*(*station)->zone, date::floor<std::chrono::seconds>(h.fetched_at));
    const int lead = (date::sys_days{*target} - date::sys_days{local}).count();
    if (lead < 0) continue;
    if (!seen.try_emplace(std::tuple(h.station, h.kind, h.target_date, lead), true).second)
      continue;
    auto ensembles = store.forecast_batch_ensembles(h.id);
    if (!ensembles) return tl::unexpected(ensembles.error());
    const double bias = detail::find_bias(*biases, h.station, h.kind, lead).value_or(0.0);
    verify::EnsembleCase base;
    base.station = h.station;
    base.city = (*station)->city;
    base.kind = gamma::as_str(h.kind);
    base.target_date = *target;
    base.lead_days = lead;
    base.observed = observed_it->second;
    std::map<std::string, verify::EnsembleCase> families;
    for (const auto& e : *ensembles) {
      if (e.members.empty()) continue;
      verify::EnsembleCase c = base;
      c.model = e.model;
      c.raw = e.members;
      c.corrected = prob::calibrate_members(e.members, bias, config.spread_factor);
      const std::string family = edge::model_family(e.model);
      if (family != e.model) {
        auto [slot, fresh] = families.try_emplace(family, base);
        if (fresh) slot->second.model = family;
        slot->second.raw.insert(slot->second.raw.end(), c.raw.begin(), c.raw.end());
        slot->second.corrected.insert(slot->second.corrected.end(), c.corrected.begin(),
                                      c.corrected.end());
      }
      out.ensembles.push_back(std::move(c));
    }
    for (auto& [name, c] : families) out.ensembles.push_back(std::move(c));
  }
  return {};
}

}  // namespace

Result<VerifyInputs> read_verify_inputs(store::Store& store, const Stations& stations,
                                        const config::Config& config,
                                        std::int64_t bias_max_age_days, const VerifyRange& range) {
  const std::string from = day_text(range.from.value_or(kFirstDay));
  const std::string to = day_text(range.to.value_or(kLastDay));
  VerifyInputs out;
  if (auto r = read_event_cases(store, stations, from, to, out); !r)
    return tl::unexpected(r.error());
  if (auto r = read_ensemble_cases(store, stations, config, bias_max_age_days, from, to, out); !r)
    return tl::unexpected(r.error());
  return out;
}

}  // namespace korrin::driver
