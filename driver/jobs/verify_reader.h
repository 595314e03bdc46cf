#pragma once
// The reader behind `korrin verify` and the dashboard's verification section: the ledger's
// settled events and forecasts turned into verify::EventCase and verify::EnsembleCase.
// Read-only on the ledger.

#include <date/date.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "korrin/config.h"
#include "korrin/error.h"
#include "korrin/store.h"
#include "korrin/verify.h"
#include "sources/stations.h"

namespace korrin::driver {

// Target dates to verify (inclusive); every date when absent.
struct VerifyRange {
  std::optional<date::year_month_day> from, to;
};

struct VerifyInputs {
  std::vector<verify::EventCase> cases;
  std::size_t ensemble_cases = 0;  // given to the sink
  std::size_t events = 0;          // settled events in the range
  std::size_t events_skipped = 0;  // settled events that gave no case (see read_verify_inputs)
};

// Reads the cases of the settled events and observed days in `range`.
//
// Event cases: an event's lead at a snapshot is its target date minus the date at the
// snapshot's time in the zone of the station of the snapshot's forecast batch. For each lead
// from 0 up, the case is the event's latest snapshot of every bucket at that lead (the last
// scan of the lead), buckets in temperature order. A case needs the winning bucket among them;
// a column is present when every bucket has it; the market's column is the buckets' YES mids
// (best bid and ask) normalised to sum to 1, present when every bucket has both quotes. An
// event whose buckets do not parse, whose station is unknown or that gives no case counts in
// events_skipped.
//
// Ensemble cases go to `ensembles` one by one as they are read (a year holds hundreds of
// thousands): for each observed day (station, kind, target date) and lead from 0 up, the
// latest forecast batch of that lead; one case per model in it and one per model family
// (edge::model_family) pooling the family's members. Corrected members are the raw ones
// shifted by the station's current bias of that lead (as the scan looks it up, within
// `bias_max_age_days`) and widened by the configured spread factor.
using EnsembleSink = std::function<void(const verify::EnsembleCase&)>;
[[nodiscard]] Result<VerifyInputs> read_verify_inputs(store::Store& store, const Stations& stations,
                                                      const config::Config& config,
                                                      std::int64_t bias_max_age_days,
                                                      const VerifyRange& range,
                                                      const EnsembleSink& ensembles);

// The two halves of read_verify_inputs, for a caller that reads them at once on two
// connections: the event cases (ensemble_cases left 0), and the ensemble cases, returning how
// many went to the sink.
[[nodiscard]] Result<VerifyInputs> read_event_cases(store::Store& store, const Stations& stations,
                                                    const VerifyRange& range);
[[nodiscard]] Result<std::size_t> read_ensemble_cases(store::Store& store, const Stations& stations,
                                                      const config::Config& config,
                                                      std::int64_t bias_max_age_days,
                                                      const VerifyRange& range,
                                                      const EnsembleSink& ensembles);

}  // namespace korrin::driver
