#pragma once
// What the parts of the verification module share: seeded generators, unbiased draws and the
// order of group keys.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/verify.h"

namespace korrin::verify::detail {

// splitmix64's finaliser: spreads every input bit over the output.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// FNV-1a over the bytes of `text`.
inline std::uint64_t hash_text(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The generator of one row's figures: the seed, the row's key and what is drawn (`salt`) mixed,
// so that a row's draws do not depend on the other rows of a report.
inline std::mt19937_64 seeded(std::uint64_t seed, std::string_view key, std::uint64_t salt) {
  return std::mt19937_64(mix(mix(seed ^ hash_text(key)) ^ salt));
}

// A uniform draw from 0..n-1 from the generator's raw 64-bit output (the same on every
// standard library): Lemire's multiply-and-shift with rejection of the biased low products,
// which needs a division only when a draw lands in the rejection zone. REQUIRES: n > 0.
inline std::size_t draw_below(std::mt19937_64& rng, std::size_t n) {
  __extension__ using u128 = unsigned __int128;
  const auto bound = static_cast<std::uint64_t>(n);
  u128 product = static_cast<u128>(rng()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod n
    while (low < threshold) {
      product = static_cast<u128>(rng()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::size_t>(product >> 64);
}

// Uniform draws from 0..n-1 for n below 2^32, two from each 64-bit output of the generator
// (its high half first), each by Lemire's multiply-and-shift with rejection: the bootstrap
// makes millions of draws and the generator is most of their cost.
class Draws {
 public:
  explicit Draws(std::mt19937_64& rng) : rng_(rng) {}

  // REQUIRES: 0 < n < 2^32.
  std::size_t below(std::size_t n) {
    const auto bound = static_cast<std::uint32_t>(n);
    std::uint64_t product = static_cast<std::uint64_t>(next()) * bound;
    auto low = static_cast<std::uint32_t>(product);
    if (low < bound) {
      const std::uint32_t threshold = (0u - bound) % bound;  // 2^32 mod n
      while (low < threshold) {
        product = static_cast<std::uint64_t>(next()) * bound;
        low = static_cast<std::uint32_t>(product);
      }
    }
    return static_cast<std::size_t>(product >> 32);
  }

 private:
  std::uint32_t next() {
    if (spare_) {
      spare_ = false;
      return static_cast<std::uint32_t>(word_);
    }
    word_ = rng_();
    spare_ = true;
    return static_cast<std::uint32_t>(word_ >> 32);
  }

  std::mt19937_64& rng_;
  std::uint64_t word_ = 0;
  bool spare_ = false;
};

// Group keys in report order: leads numerically (they are decimal integers), others as text.
inline bool key_less(GroupBy group_by, std::string_view a, std::string_view b) {
  if (group_by == GroupBy::Lead) {
    long long x = 0;
    long long y = 0;
    const auto ra = std::from_chars(a.data(), a.data() + a.size(), x);
    const auto rb = std::from_chars(b.data(), b.data() + b.size(), y);
    if (ra.ec == std::errc() && rb.ec == std::errc() && x != y) return x < y;
  }
  return a < b;
}

// Days since 1970-01-01 of a calendar date: the bootstrap's block identity.
inline long long day_number(date::year_month_day ymd) {
  return date::sys_days(ymd).time_since_epoch().count();
}

// The month key "YYYY-MM" of a date.
std::string month_key(date::year_month_day ymd);

// Per day and series, the sums the bootstrap resamples: the model's scores, the market's,
// their differences (summed case by case, so that a constant difference stays exact) and the
// number of cases, at these offsets.
inline constexpr std::size_t kModel = 0;
inline constexpr std::size_t kMarket = 1;
inline constexpr std::size_t kDiff = 2;
inline constexpr std::size_t kN = 3;
inline constexpr std::size_t kTotalsWidth = 4;

// The value at quantile q of `values`, linearly interpolated between order statistics (numpy's
// default). Reorders `values`. REQUIRES: values not empty.
double quantile(std::vector<double>& values, double q);

// The central percentile interval at `level` of `values` (reordered). REQUIRES: not empty.
Interval percentile_interval(std::vector<double>& values, double level);

// Skill and mean difference of each of `series` series over days laid out one after another,
// each day `series * kTotalsWidth` sums; every resample draws whole days once for all series.
// As block_bootstrap, per series.
std::vector<Skill> bootstrap_series(std::span<const double> totals, std::size_t series,
                                    const Options& options, std::mt19937_64& rng);

// The probabilities of `column` of a case when usable: present, covering the winner and all
// finite; null otherwise.
const std::vector<double>* usable_probs(const EventCase& c, Column column);

// The key of a case's group; event and ensemble cases name their station, city, kind, day and
// lead alike.
template <class Case>
std::string group_key_of(const Case& c, GroupBy group_by) {
  switch (group_by) {
    case GroupBy::All:
      return "all";
    case GroupBy::City:
      return c.city;
    case GroupBy::Kind:
      return c.kind;
    case GroupBy::Lead:
      return std::to_string(c.lead_days);
    case GroupBy::Month:
      return month_key(c.target_date);
    case GroupBy::Station:
      return c.station;
  }
  return "all";
}

}  // namespace korrin::verify::detail
