// The model probability of every bucket of one event: family_probability over four models of
// 51 members each against an 11-bucket event in degrees Fahrenheit, raw and calibrated. The
// floor is bucket_probability called directly on the four ensembles (the counting alone).
// Counters: "per_bucket_model" is the time per bucket per model; "allocs" the heap
// allocations per event (one bucket list, all buckets).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "korrin/edge.h"
#include "korrin/prob.h"

namespace {

std::size_t g_allocations = 0;

}  // namespace

// Replacing the global allocator counts every allocation made in the timed loops. GCC cannot
// see that these are the replacements and warns about malloc/free pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korrin::openmeteo::ModelEnsemble;
using korrin::prob::Bound;
using korrin::prob::BucketSpec;
using korrin::prob::Unit;

constexpr std::size_t kMembers = 51;

const std::vector<std::string>& models() {
  static const std::vector<std::string> names = {"ecmwf_ifs025", "gfs_seamless", "icon_seamless",
                                                 "icon_eu"};
  return names;
}

// Members spread around 19 degrees Celsius (66 F) from a fixed linear congruential sequence.
std::vector<ModelEnsemble> ensembles() {
  std::vector<ModelEnsemble> out;
  std::uint32_t state = 12345;
  for (const std::string& model : models()) {
    ModelEnsemble e{model, {}};
    for (std::size_t i = 0; i < kMembers; ++i) {
      state = state * 1664525u + 1013904223u;
      e.members.push_back(19.0 + (static_cast<double>(state >> 8) / (1u << 24) - 0.5) * 8.0);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// "57°F or below", "58-59°F" ... "74-75°F", "76°F or above".
std::vector<BucketSpec> buckets() {
  std::vector<BucketSpec> out{{Bound::below(57), Unit::F}};
  for (int lo = 58; lo <= 74; lo += 2) out.push_back({Bound::range(lo, lo + 1), Unit::F});
  out.push_back({Bound::above(76), Unit::F});
  return out;
}

void report(benchmark::State& state, std::size_t buckets, std::size_t allocations) {
  state.counters["per_bucket_model"] = benchmark::Counter(
      static_cast<double>(buckets * models().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_FamilyProbability(benchmark::State& state, bool calibrated) {
  const auto all = ensembles();
  const auto specs = buckets();
  const std::optional<korrin::edge::Calibration> calibration =
      calibrated ? std::optional(korrin::edge::Calibration{-0.4, 1.2}) : std::nullopt;
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    for (const BucketSpec& spec : specs) {
      benchmark::DoNotOptimize(korrin::edge::family_probability(all, models(), spec, calibration));
    }
  }
  report(state, specs.size(), g_allocations - before);
}
BENCHMARK_CAPTURE(BM_FamilyProbability, raw, false);
BENCHMARK_CAPTURE(BM_FamilyProbability, calibrated, true);

void BM_BucketProbabilityFloor(benchmark::State& state) {
  const auto all = ensembles();
  const auto specs = buckets();
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    for (const BucketSpec& spec : specs) {
      for (const ModelEnsemble& e : all) {
        benchmark::DoNotOptimize(korrin::prob::bucket_probability(e.members, spec));
      }
    }
  }
  report(state, specs.size(), g_allocations - before);
}
BENCHMARK(BM_BucketProbabilityFloor);

}  // namespace
