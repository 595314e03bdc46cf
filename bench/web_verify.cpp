// The dashboard's verification section on the report of a generated year of a ledger
// (verify_year.h: 60,000 event cases, 80,000 ensemble cases), grouped by lead. The report is
// computed once; BM_VerificationSection is only the rendering, which the page adds to every
// request (its budget is 50 ms). BM_Escape, the floor, escapes a text of the section's size once.

#include <benchmark/benchmark.h>

#include <string>

#include "korrin/verify.h"
#include "korrin/web.h"
#include "verify_year.h"

namespace {

using namespace korrin::verify;

const Report& year_report() {
  static const Report report = verify(korrin::bench::year_event_cases(),
                                      korrin::bench::year_ensemble_cases(), GroupBy::Lead);
  return report;
}

void BM_VerificationSection(benchmark::State& state) {
  const Report& report = year_report();
  std::size_t bytes = 0;
  for (auto _ : state) {
    korrin::web::Html html = korrin::web::verification_section(report);
    bytes = html.str().size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VerificationSection)->Unit(benchmark::kMicrosecond);

void BM_Escape(benchmark::State& state) {
  const std::string text(korrin::web::verification_section(year_report()).str().size(), 'a');
  for (auto _ : state) {
    korrin::web::Html html = korrin::web::escape(text);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_Escape)->Unit(benchmark::kMicrosecond);

}  // namespace
