/*
 * Date text and bias lookups for the jobs; load_biases flattens the store's calibrations into a
 * map that find_bias then queries without going back to the store.
 */
#include "jobs/scan_detail.h"

#include <chrono>

#include "korrin/clock.h"

namespace korrin::driver::detail {

std::string date_text(date::year_month_day date) {
  return date::format("%F", date::sys_days{date});
}

date::year_month_day local_today(const Station& station) {
  return local_date(*station.zone, date::floor<std::chrono::seconds>(clock::utc_now()));
}

Result<BiasMap> load_biases(store::Store& store, std::int64_t max_age_days) {
  auto loaded = store.load_bias_calibrations(max_age_days);
  if (!loaded) return tl::unexpected(loaded.error());
  BiasMap out;
  for (const auto& [key, calibration] : *loaded) out.emplace(key, calibration.bias);
  return out;
}

std::optional<double> find_bias(const BiasMap& biases, const std::string& station,
                                gamma::ExtremeKind kind, std::int64_t lead) {
  // Presence decides, not the value, so a stored bias of 0.0 still wins. With leads 0 and 2
  // stored, lead 2 takes its own entry and lead 3 falls back to lead 0.
  if (auto it = biases.find(std::tuple(station, kind, lead)); it != biases.end()) return it->second;
  if (auto it = biases.find(std::tuple(station, kind, std::int64_t{0})); it != biases.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace korrin::driver::detail
