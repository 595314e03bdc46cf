/*
 * Builds two fixed sets of made-up forecasts, one of bucket probabilities and one of ensemble
 * members, for benchmarks to score. Each set is created on the first call of its function, from a
 * fresh Lcg, and later calls return the same vector by reference. The cases depend on the exact
 * order of the draws, so adding, removing or moving a call to next() changes everything generated
 * after it.
 */
#pragma once
// A generated year of verification cases, shared by the verification benchmarks: 20,000 events
// at three leads (60,000 cases of 11 buckets, 40 cities over 365 target dates, every column
// present) and 20,000 observed extremes against four models of 51 members, raw and corrected
// (80,000 ensemble cases). The same fixed sequence gives the same cases in every program.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "korrin/verify.h"

namespace korrin::bench {

using verify::EnsembleCase;
using verify::EventCase;
using verify::kColumns;

constexpr std::size_t kEvents = 20000;
constexpr std::size_t kBuckets = 11;
constexpr std::size_t kMembers = 51;
constexpr std::size_t kObserved = 20000;

// A fixed linear congruential sequence in [0, 1).
struct Lcg {
  std::uint32_t state = 12345;
  double next() {
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus, so no explicit
    // remainder is needed.
    state = state * 1664525u + 1013904223u;
    // Keeps the upper 24 bits and divides by 2^24. The largest result is (2^24 - 1) / 2^24, so a
    // caller that scales by n and truncates gets at most n - 1.
    return static_cast<double>(state >> 8) / (1u << 24);
  }
};

inline date::year_month_day day_of_year(std::size_t i) {
  return date::year_month_day(date::sys_days(date::year{2026} / 1 / 1) +
                              date::days(static_cast<int>(i % 365)));
}

// Probabilities peaked around a random bucket, normalised.
inline std::vector<double> peaked(Lcg& lcg, std::size_t centre) {
  std::vector<double> p(kBuckets);
  double sum = 0.0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    const double d = static_cast<double>(i) - static_cast<double>(centre);
    // The weight falls with squared distance and is then scaled by 0.5 to 1.5: about 0.5 to 1.5 at
    // the centre, 0.25 to 0.75 one bucket away. Noise can therefore put the highest bucket beside
    // the centre. Weights stay positive, so the sum is not zero.
    p[i] = 1.0 / (1.0 + d * d) * (0.5 + lcg.next());
    sum += p[i];
  }
  for (double& x : p) x /= sum;
  return p;
}

inline const std::vector<EventCase>& year_event_cases() {
  static const std::vector<EventCase> cases = [] {
    std::vector<EventCase> out;
    out.reserve(kEvents * 3);
    Lcg lcg;
    for (std::size_t e = 0; e < kEvents; ++e) {
      // Drawn once per event, so its three leads share the same winning bucket.
      const std::size_t winner = static_cast<std::size_t>(lcg.next() * kBuckets);
      for (int lead = 0; lead < 3; ++lead) {
        EventCase c;
        c.event_slug = "event-" + std::to_string(e);
        c.city = "city-" + std::to_string(e % 40);
        c.station = "S" + std::to_string(e % 40);
        c.kind = e % 2 == 0 ? "highest" : "lowest";
        // Integer division puts 55 consecutive events on one day: events 0 to 54 on 1 January,
        // event 55 on 2 January.
        c.target_date = day_of_year(e / 55);
        c.lead_days = lead;
        c.winner = winner;
        for (std::size_t col = 0; col < kColumns; ++col) {
          const auto off = static_cast<std::size_t>(lcg.next() * 3.0);
          // The offset is 0, 1 or 2 buckets upwards and is capped at the last bucket: winner 9
          // with offset 2 gives 10, not 11.
          c.probs[col] = peaked(lcg, std::min(kBuckets - 1, winner + off));
        }
        c.market_sum = 1.02 + 0.05 * lcg.next();
        out.push_back(std::move(c));
      }
    }
    return out;
  }();
  return cases;
}

inline const std::vector<EnsembleCase>& year_ensemble_cases() {
  static const std::vector<EnsembleCase> cases = [] {
    const char* models[] = {"ecmwf_ifs025", "gfs_seamless", "icon_seamless", "gem_global"};
    std::vector<EnsembleCase> out;
    out.reserve(kObserved * 4);
    Lcg lcg;
    for (std::size_t o = 0; o < kObserved; ++o) {
      // Drawn outside the model loop, so the four models are measured against one observation
      // between 10 and 30.
      const double observed = 10.0 + 20.0 * lcg.next();
      for (const char* model : models) {
        EnsembleCase c;
        c.station = "S" + std::to_string(o % 40);
        c.city = "city-" + std::to_string(o % 40);
        c.kind = o % 2 == 0 ? "highest" : "lowest";
        c.target_date = day_of_year(o / 55);
        c.lead_days = static_cast<int>(o % 3);
        c.model = model;
        // Moves the model's centre up to 2 degrees either side of the observation; its members
        // then lie within 1.5 of that centre.
        const double centre = observed + 4.0 * (lcg.next() - 0.5);
        for (std::size_t m = 0; m < kMembers; ++m) {
          const double x = centre + 3.0 * (lcg.next() - 0.5);
          c.raw.push_back(x);
          // Shifts by -0.3 and widens the spread about the centre by 1.2: with centre 20, a raw 21
          // becomes 20.9.
          c.corrected.push_back(centre - 0.3 + 1.2 * (x - centre));
        }
        c.observed = observed;
        out.push_back(std::move(c));
      }
    }
    return out;
  }();
  return cases;
}

}  // namespace korrin::bench
