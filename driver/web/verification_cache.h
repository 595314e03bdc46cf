#pragma once
// The dashboard's verification report, kept between pages until what it reads changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "korrin/verify.h"
#include "sources/stations.h"

namespace korrin::driver {

// The report by lead of one ledger, computed again only when a settlement, an observation or a
// calibration was written since (Store::verification_version). Reading a year's snapshots
// takes seconds; a page takes milliseconds. Safe to share between the server's threads.
class VerificationCache {
 public:
  [[nodiscard]] Result<std::shared_ptr<const verify::Report>> report(
      store::Store& ledger, const Stations& stations, const config::Config& config,
      std::int64_t bias_max_age_days);

 private:
  std::mutex mutex_;
  std::string version_;
  std::shared_ptr<const verify::Report> report_;
};

}  // namespace korrin::driver
