// The whole verification report of one grouping.

#include "korrin/verify.h"

namespace korrin::verify {

// Gathers event scores, reliability and ensemble results into one report; grouping and options
// come from the ensemble accumulator, so both kinds of row are cut the same way, and the second
// overload only fills such an accumulator first.
Report verify(std::span<const EventCase> cases, const EnsembleRows& ensembles) {
  Report report;
  report.group_by = ensembles.group_by();
  report.options = ensembles.options();
  report.cases = cases.size();
  report.ensemble_cases = ensembles.cases();
  report.rows = score_rows(cases, report.group_by, report.options);
  // Reliability is taken over all cases together, not per group.
  for (std::size_t c = 0; c < kColumns; ++c) {
    report.reliability[c] = reliability(cases, static_cast<Column>(c));
  }
  report.ensembles = ensembles.rows();
  return report;
}

Report verify(std::span<const EventCase> cases, std::span<const EnsembleCase> ensembles,
              GroupBy group_by, const Options& options) {
  EnsembleRows rows(group_by, options);
  for (const EnsembleCase& c : ensembles) rows.add(c);
  return verify(cases, rows);
}

}  // namespace korrin::verify
