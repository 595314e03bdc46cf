/*
 * Returns the held report while the ledger's version still matches, and otherwise rebuilds it
 * under the lock.
 */
#include "web/verification_cache.h"

#include "jobs/verify_reader.h"

namespace korrin::driver {

Result<std::shared_ptr<const verify::Report>> VerificationCache::report(
    store::Store& ledger, const Stations& stations, const config::Config& config,
    std::int64_t bias_max_age_days) {
  // Taken before the rows are read, so a write landing in between leaves the older version stored
  // and the next call rebuilds.
  auto version = ledger.verification_version();
  if (!version) return tl::unexpected(version.error());
  std::lock_guard lock(mutex_);
  if (report_ && *version == version_) return report_;
  verify::EnsembleRows ensembles(verify::GroupBy::Lead);
  auto inputs = read_verify_inputs(ledger, stations, config, bias_max_age_days, {},
                                   [&](const verify::EnsembleCase& c) { ensembles.add(c); });
  // A failed read leaves the previous report and its version paired.
  if (!inputs) return tl::unexpected(inputs.error());
  report_ = std::make_shared<const verify::Report>(verify::verify(inputs->cases, ensembles));
  version_ = std::move(*version);
  return report_;
}

}  // namespace korrin::driver
