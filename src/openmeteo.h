#pragma once
// Ensemble forecasts: the per-model ensemble record, response-key attribution, the
// completeness rule, and the in-memory forecast cache.

#include <string>
#include <vector>

namespace korrin::openmeteo {

// One model's ensemble for one forecast: the configured selector (not the response suffix)
// and one daily extreme per member in degrees Celsius, in member order.
struct ModelEnsemble {
  std::string model;
  std::vector<double> members;

  bool operator==(const ModelEnsemble&) const = default;
};

}  // namespace korrin::openmeteo
