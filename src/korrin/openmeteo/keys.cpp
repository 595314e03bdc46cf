/*
 * Attributes response keys to models loosely, by substring, and checks parsed ensembles for
 * completeness strictly, by equal name.
 */
#include "korrin/openmeteo.h"

namespace korrin::openmeteo {

// The alias needs its own test: "ncep_gefs_seamless" spells "gefs", so it does not contain
// "gfs_seamless". An empty `model` matches every key.
bool key_matches_model(std::string_view key, std::string_view model) {
  if (key.find(model) != std::string_view::npos) return true;
  // The service answers "gfs_seamless" under the suffix "ncep_gefs_seamless".
  if (model == "gfs_seamless") return key.find("ncep_gefs_seamless") != std::string_view::npos;
  return false;
}

std::vector<std::string> missing_required_models(const std::vector<ModelEnsemble>& out,
                                                 const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const std::string& model : required) {
    bool present = false;
    for (const ModelEnsemble& e : out) {
      if (e.model == model) {
        present = true;
        break;
      }
    }
    if (!present) missing.push_back(model);
  }
  return missing;
}

}  // namespace korrin::openmeteo
