#pragma once
// From signals to paper orders: fee adjustment, fixed-cash fills, candidate ranking, and
// the funnel counts of one paper-trading cycle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clob.h"
#include "config.h"
#include "edge.h"

namespace korrin::paper {

// One order a scan cycle would like to book.
struct OrderCandidate {
  std::string event_slug;
  std::string market_id;
  std::string city;
  std::string kind;         // "highest" or "lowest"
  std::string target_date;  // "%Y-%m-%d"
  std::string bucket;       // the bucket's label as listed
  edge::Signal signal;
  std::optional<double> model_prob_corr;         // with the station bias calibration
  std::optional<double> model_prob_family;       // family average, uncalibrated
  std::optional<double> model_prob_family_corr;  // family average, calibrated
  std::optional<std::int64_t> forecast_batch_id;
  std::optional<double> market_prob;

  bool operator==(const OrderCandidate&) const = default;
};

// The funnel counts of one paper-trading scan cycle, as stored in paper_cycles.
struct PaperCycleSummary {
  std::string ts;  // time of the cycle, as stored
  std::uint64_t candidate_count = 0;
  std::uint64_t priority_candidate_count = 0;
  std::uint64_t event_cap_skipped = 0;
  std::uint64_t fee_lookup_failed = 0;
  std::uint64_t fee_gate_skipped = 0;
  std::uint64_t exposure_cap_skipped = 0;
  std::uint64_t duplicate_skipped = 0;
  std::uint64_t new_orders = 0;

  bool operator==(const PaperCycleSummary&) const = default;
};

}  // namespace korrin::paper
