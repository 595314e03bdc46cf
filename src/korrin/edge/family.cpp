/*
 * Computes one bucket probability by averaging in two levels, so a family with several selectors
 * weighs no more than a family with one. Each ensemble that passes the filter is priced against
 * the bucket and added to the tally of the family its model name maps to. The tallies become
 * family means only after the loop, and those are averaged with equal weight.
 */
#include <cstddef>

#include "korrin/edge.h"

namespace korrin::edge {
namespace {

// Compares the whole selector text exactly, before any normalising, so a different case or
// separator does not match; an empty list admits nothing.
bool required(const std::string& model, const std::vector<std::string>& required_models) {
  for (const std::string& r : required_models) {
    if (r == model) return true;
  }
  return false;
}

// One family's running sum of per-selector probabilities; the family mean is sum / count.
struct FamilyTally {
  std::string family;
  double sum = 0.0;
  std::size_t count = 0;
};

}  // namespace

std::string model_family(std::string_view model) {
  std::string normalized;
  normalized.reserve(model.size());
  for (const char c : model) {
    if (c == '-' || c == '_') continue;
    normalized.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const auto has = [&](std::string_view part) {
    return normalized.find(part) != std::string::npos;
  };
  // The first match wins, so a name containing parts of two families goes to the earlier one.
  // "ECMWF-IFS_025" becomes "ecmwfifs025" and yields "ecmwf".
  if (has("ecmwf") || has("ifs")) return "ecmwf";
  if (has("gfs") || has("gefs") || has("ncep")) return "ncep_gfs";
  if (has("icon") || has("dwd")) return "dwd_icon";
  return normalized;
}

std::optional<double> family_probability(const std::vector<openmeteo::ModelEnsemble>& ensembles,
                                         const std::vector<std::string>& required_models,
                                         const prob::BucketSpec& spec,
                                         std::optional<Calibration> calibration) {
  // A handful of families at most: a flat list in first-seen order serves as the map.
  std::vector<FamilyTally> by_family;
  by_family.reserve(ensembles.size());
  for (const openmeteo::ModelEnsemble& ensemble : ensembles) {
    if (ensemble.members.empty() || !required(ensemble.model, required_models)) continue;
    double p = 0.0;
    if (calibration) {
      p = prob::bucket_probability(
          prob::calibrate_members(ensemble.members, calibration->bias, calibration->spread), spec);
    } else {
      p = prob::bucket_probability(ensemble.members, spec);
    }
    std::string family = model_family(ensemble.model);
    FamilyTally* tally = nullptr;
    for (FamilyTally& t : by_family) {
      if (t.family == family) {
        tally = &t;
        break;
      }
    }
    // The pointer is used only before the next insertion, so growth of the vector cannot leave it
    // dangling.
    if (tally == nullptr) tally = &by_family.emplace_back(FamilyTally{std::move(family)});
    tally->sum += p;
    ++tally->count;
  }
  // Without this return the final division would be 0 / 0.
  if (by_family.empty()) return std::nullopt;
  double total = 0.0;
  // With 0.2 and 0.4 in one family and 0.6 in another, the means 0.3 and 0.6 give 0.45; a flat
  // mean would give 0.4.
  for (const FamilyTally& t : by_family) total += t.sum / static_cast<double>(t.count);
  return total / static_cast<double>(by_family.size());
}

}  // namespace korrin::edge
