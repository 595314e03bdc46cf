// The whole verification report of one grouping.

#include "verify.h"

namespace korrin::verify {

// Builds one report by passing the same inputs through score_rows, reliability and ensemble_rows.
// The reliability call takes neither the grouping nor the options, so that part does not vary with
// `group_by`.
Report verify(std::span<const EventCase> cases, std::span<const EnsembleCase> ensembles,
              GroupBy group_by, const Options& options) {
  Report report;
  report.group_by = group_by;
  report.options = options;
  report.cases = cases.size();
  report.ensemble_cases = ensembles.size();
  report.rows = score_rows(cases, group_by, options);
  for (std::size_t c = 0; c < kColumns; ++c) {
    report.reliability[c] = reliability(cases, static_cast<Column>(c));
  }
  report.ensembles = ensemble_rows(ensembles, group_by, options);
  return report;
}

}  // namespace korrin::verify
