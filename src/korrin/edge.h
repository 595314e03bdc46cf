#pragma once
// Model families (the model probability of a bucket) and side evaluation with Kelly sizing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korrin/clob.h"
#include "korrin/config.h"
#include "korrin/openmeteo.h"
#include "korrin/prob.h"

namespace korrin::edge {

// ---- Model families ----

// The family of a model selector: "ecmwf", "ncep_gfs", "dwd_icon", or the normalised name.
std::string model_family(std::string_view model);

// Bias and spread applied to every counted ensemble's members.
struct Calibration {
  double bias = 0.0;    // degrees Celsius the forecasts run warm
  double spread = 1.0;  // widening factor of the member spread
};

// The probability that the bucket wins: per-selector bucket probabilities averaged within
// each family, then over families. Only ensembles with members whose model is one of
// `required_models` count; absent when none does.
std::optional<double> family_probability(const std::vector<openmeteo::ModelEnsemble>& ensembles,
                                         const std::vector<std::string>& required_models,
                                         const prob::BucketSpec& spec,
                                         std::optional<Calibration> calibration);

// ---- Side evaluation and Kelly sizing ----

enum class Side { Yes, No };

// "YES" or "NO", as stored and shown.
const char* as_str(Side side);
// The side named by "YES" or "NO"; absent for any other text.
std::optional<Side> parse_side(std::string_view text);

// One evaluated side worth buying.
struct Signal {
  Side side = Side::Yes;
  double price = 0.0;      // entry price of one share of that side, in (0, 1)
  double prob = 0.0;       // model probability that the side wins
  double edge = 0.0;       // prob - price, before fees
  double stake_usd = 0.0;  // US dollars to spend, at least 1.0
  double shares = 0.0;     // stake_usd / price

  bool operator==(const Signal&) const = default;
};

// Fractional Kelly stake in US dollars for a contract paying 1 at `price`, capped by
// max_stake_usd; 0.0 when there is no edge or the price is outside (0, 1).
double kelly_stake(const config::Config& config, double prob, double price);

// The signal for buying `side` of a bucket, or absent when a filter rejects it. YES is
// bought at the YES ask, NO at one minus the YES bid; `depth` is the YES token's book.
std::optional<Signal> evaluate_side(const config::Config& config, Side side, double prob_yes,
                                    std::optional<double> best_bid, std::optional<double> best_ask,
                                    const std::optional<clob::TopOfBook>& depth);

}  // namespace korrin::edge
