// Verification of a generated year of a ledger (verify_year.h: 60,000 event cases, 80,000
// ensemble cases).
// BM_Verify is the whole report (2,000 bootstrap resamples of each row's days, shared by its
// four model columns and three scores); the parts show where its time goes. The floor,
// BM_ScoreLoop, is a bare loop of the three scores over every case and column, which any report has
// to do.

#include "korrin/verify.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "verify_year.h"

namespace {

using namespace korrin::verify;
using korrin::bench::year_ensemble_cases;
using korrin::bench::year_event_cases;

void BM_Verify(benchmark::State& state) {
  const auto& events = year_event_cases();
  const auto& ensembles = year_ensemble_cases();
  const auto by = static_cast<GroupBy>(state.range(0));
  for (auto _ : state) {
    Report report = verify(events, ensembles, by);
    benchmark::DoNotOptimize(report);
  }
  state.SetLabel(group_by_name(by));
}
BENCHMARK(BM_Verify)
    ->Arg(static_cast<int>(GroupBy::All))
    ->Arg(static_cast<int>(GroupBy::Lead))
    ->Arg(static_cast<int>(GroupBy::City))
    ->Unit(benchmark::kMillisecond);

void BM_ScoreRows(benchmark::State& state) {
  const auto& events = year_event_cases();
  const auto by = static_cast<GroupBy>(state.range(0));
  for (auto _ : state) {
    auto rows = score_rows(events, by, Options{});
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(group_by_name(by));
}
BENCHMARK(BM_ScoreRows)
    ->Arg(static_cast<int>(GroupBy::Lead))
    ->Arg(static_cast<int>(GroupBy::City))
    ->Unit(benchmark::kMillisecond);

void BM_Reliability(benchmark::State& state) {
  const auto& events = year_event_cases();
  for (auto _ : state) {
    for (std::size_t c = 0; c < kColumns; ++c) {
      Reliability r = reliability(binary_forecasts(events, static_cast<Column>(c)));
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_Reliability)->Unit(benchmark::kMillisecond);

void BM_EnsembleRows(benchmark::State& state) {
  const auto& ensembles = year_ensemble_cases();
  const auto by = static_cast<GroupBy>(state.range(0));
  for (auto _ : state) {
    auto rows = ensemble_rows(ensembles, by, Options{});
    benchmark::DoNotOptimize(rows);
  }
  state.SetLabel(group_by_name(by));
}
BENCHMARK(BM_EnsembleRows)
    ->Arg(static_cast<int>(GroupBy::Lead))
    ->Arg(static_cast<int>(GroupBy::City))
    ->Unit(benchmark::kMillisecond);

// The floor: the three scores of every case and column, summed.
void BM_ScoreLoop(benchmark::State& state) {
  const auto& events = year_event_cases();
  for (auto _ : state) {
    double sum = 0.0;
    for (const EventCase& c : events) {
      for (const auto& p : c.probs) {
        sum += brier(*p, c.winner) + rps(*p, c.winner) + log_score(*p, c.winner).value;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ScoreLoop)->Unit(benchmark::kMillisecond);

}  // namespace
