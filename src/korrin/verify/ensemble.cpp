// Verification of ensemble forecasts against observed extremes: CRPS, rank and PIT
// histograms, spread against skill, and the error of the ensemble mean.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "korrin/verify.h"
#include "korrin/verify/common.h"

namespace korrin::verify {
namespace {

// The two sums every CRPS estimator needs, over members sorted ascending:
// sum_i |x_i - y| and sum_{i<j} (x_j - x_i) = sum_i (2i - M + 1) x_i.
struct CrpsSums {
  double abs_error = 0.0;
  double pair_gap = 0.0;
};

CrpsSums crps_sums(std::span<const double> sorted, double obs) {
  CrpsSums s;
  const double m = static_cast<double>(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    s.abs_error += std::abs(sorted[i] - obs);
    s.pair_gap += (2.0 * static_cast<double>(i) - m + 1.0) * sorted[i];
  }
  return s;
}

// Fair CRPS of sorted members: the sum over ordered pairs i != j is 2 * pair_gap.
double crps_fair_sorted(std::span<const double> sorted, double obs) {
  const CrpsSums s = crps_sums(sorted, obs);
  const double m = static_cast<double>(sorted.size());
  if (sorted.size() == 1) return s.abs_error;
  return s.abs_error / m - s.pair_gap / (m * (m - 1.0));
}

// The rank of obs among sorted members, ties broken at random.
std::size_t rank_sorted(std::span<const double> sorted, double obs, std::mt19937_64& rng) {
  const auto below = std::lower_bound(sorted.begin(), sorted.end(), obs);
  const auto above = std::upper_bound(below, sorted.end(), obs);
  const auto ties = static_cast<std::size_t>(above - below);
  const auto rank = static_cast<std::size_t>(below - sorted.begin());
  if (ties == 0) return rank;
  return rank + detail::draw_below(rng, ties + 1);
}

// Whether an ensemble can be scored: members present, all values finite.
bool usable(std::span<const double> members, double obs) {
  if (members.empty() || !std::isfinite(obs)) return false;
  return std::all_of(members.begin(), members.end(), [](double x) { return std::isfinite(x); });
}

std::vector<double> sorted_copy(std::span<const double> members) {
  std::vector<double> out(members.begin(), members.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Running sums of one set of ensembles.
struct EnsembleTally {
  std::size_t n = 0;
  double crps = 0.0;
  double error = 0.0;          // sum of (mean - obs)
  double abs_error = 0.0;      // sum of |mean - obs|
  double squared_error = 0.0;  // sum of (mean - obs)^2
  double spread = 0.0;         // sum of (M+1)/M * variance over cases with M >= 2
  std::size_t spread_n = 0;
  std::optional<std::size_t> members;  // the common member count, while there is one
  bool mixed = false;                  // member counts differ
  std::vector<std::size_t> ranks;      // per case, for the rank histogram
  std::array<std::size_t, kBins> pit{};
};

// Members that come sorted are scored as they are; others are sorted into `scratch` first.
void add_case(EnsembleTally& t, std::vector<double>& scratch, std::span<const double> members,
              double obs, std::mt19937_64& rng) {
  std::span<const double> sorted = members;
  if (!std::is_sorted(members.begin(), members.end())) {
    scratch.assign(members.begin(), members.end());
    std::sort(scratch.begin(), scratch.end());
    sorted = scratch;
  }
  const std::size_t m = sorted.size();
  const double md = static_cast<double>(m);
  ++t.n;
  t.crps += crps_fair_sorted(sorted, obs);
  double mean = 0.0;
  for (const double x : sorted) mean += x;
  mean /= md;
  const double err = mean - obs;
  t.error += err;
  t.abs_error += std::abs(err);
  t.squared_error += err * err;
  if (m >= 2) {
    double ss = 0.0;
    for (const double x : sorted) ss += (x - mean) * (x - mean);
    t.spread += (md + 1.0) / md * (ss / (md - 1.0));
    ++t.spread_n;
  }
  if (t.members && *t.members != m) t.mixed = true;
  t.members = m;
  const std::size_t r = rank_sorted(sorted, obs, rng);
  t.ranks.push_back(r);
  const double pit = (static_cast<double>(r) + 0.5) / (md + 1.0);
  t.pit[std::min(kBins - 1, static_cast<std::size_t>(pit * static_cast<double>(kBins)))]++;
}

EnsembleScores finish(const EnsembleTally& t, const Options& options) {
  EnsembleScores out;
  out.n = t.n;
  if (t.n == 0 || t.n < options.min_cases) {
    out.sample = Sample::TooFewCases;
    return out;
  }
  const double n = static_cast<double>(t.n);
  out.crps = t.crps / n;
  out.bias = t.error / n;
  out.mae = t.abs_error / n;
  out.rmse = std::sqrt(t.squared_error / n);
  if (t.spread_n > 0 && *out.rmse > 0.0) {
    out.spread_skill = std::sqrt(t.spread / static_cast<double>(t.spread_n)) / *out.rmse;
  }
  if (!t.mixed && t.members) {
    out.rank_histogram.assign(*t.members + 1, 0);
    for (const std::size_t r : t.ranks) ++out.rank_histogram[r];
  }
  out.pit_histogram = t.pit;
  return out;
}

}  // namespace

double crps_fair(std::span<const double> members, double obs) {
  const std::vector<double> sorted = sorted_copy(members);
  return crps_fair_sorted(sorted, obs);
}

double crps_plain(std::span<const double> members, double obs) {
  const std::vector<double> sorted = sorted_copy(members);
  const CrpsSums s = crps_sums(sorted, obs);
  const double m = static_cast<double>(sorted.size());
  return s.abs_error / m - s.pair_gap / (m * m);
}

std::size_t rank(std::span<const double> members, double obs, std::mt19937_64& rng) {
  const std::vector<double> sorted = sorted_copy(members);
  return rank_sorted(sorted, obs, rng);
}

std::string group_key(const EnsembleCase& c, GroupBy group_by) {
  return detail::group_key_of(c, group_by);
}

// One (model, group)'s tallies, raw and corrected, each drawing ties from its own generator.
struct EnsembleRows::Group {
  std::mt19937_64 raw_rng, corrected_rng;
  EnsembleTally raw, corrected;
};

EnsembleRows::EnsembleRows(GroupBy group_by, Options options)
    : group_by_(group_by), options_(std::move(options)) {}
EnsembleRows::~EnsembleRows() = default;
EnsembleRows::EnsembleRows(EnsembleRows&&) noexcept = default;
EnsembleRows& EnsembleRows::operator=(EnsembleRows&&) noexcept = default;

void EnsembleRows::add(const EnsembleCase& c) {
  ++cases_;
  auto key = std::pair(c.model, group_key(c, group_by_));
  auto it = groups_.find(key);
  if (it == groups_.end()) {
    const std::string seed_key = key.first + "|" + key.second;
    it = groups_
             .emplace(std::move(key),
                      std::make_unique<Group>(Group{detail::seeded(options_.seed, seed_key, 1),
                                                    detail::seeded(options_.seed, seed_key, 2),
                                                    {},
                                                    {}}))
             .first;
  }
  Group& g = *it->second;
  if (usable(c.raw, c.observed)) add_case(g.raw, scratch_, c.raw, c.observed, g.raw_rng);
  if (usable(c.corrected, c.observed)) {
    add_case(g.corrected, scratch_, c.corrected, c.observed, g.corrected_rng);
  }
}

std::vector<EnsembleRow> EnsembleRows::rows() const {
  std::vector<EnsembleRow> rows;
  rows.reserve(groups_.size());
  for (const auto& [id, group] : groups_) {
    EnsembleRow row;
    row.model = id.first;
    row.key = id.second;
    row.raw = finish(group->raw, options_);
    row.corrected = finish(group->corrected, options_);
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [&](const EnsembleRow& a, const EnsembleRow& b) {
    if (a.model != b.model) return a.model < b.model;
    return detail::key_less(group_by_, a.key, b.key);
  });
  return rows;
}

std::vector<EnsembleRow> ensemble_rows(std::span<const EnsembleCase> cases, GroupBy group_by,
                                       const Options& options) {
  EnsembleRows rows(group_by, options);
  for (const EnsembleCase& c : cases) rows.add(c);
  return rows.rows();
}

}  // namespace korrin::verify
