// Reading outside JSON text against its size: korrin::parse_json (the depth-limited reader
// every listing, feed line, frame and body goes through) on a flat array of empty objects
// `[{},{},...]` and on one order book of many levels per side, at 1, 2 and 4 MB. The floor is
// the library's own DOM parse without any callback, in the same run. Linear reading shows as
// a time per byte that stays flat from 1 to 4 MB (bytes_per_second in the output), and as a
// ratio to the floor that does not grow with the size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "korrin/json_text.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// `[{},{},...]` of at least `bytes` bytes.
std::string empty_objects(std::size_t bytes) {
  std::string out = "[{}";
  while (out.size() + 4 < bytes) out += ",{}";
  out += "]";
  return out;
}

// One book message as the venue sends it, levels as decimal texts, with as many levels per side
// as fill `bytes`.
std::string book_of_levels(std::size_t bytes) {
  std::string bids;
  std::string asks;
  for (std::size_t i = 0; bids.size() + asks.size() < bytes; ++i) {
    const std::string level =
        fmt::format(R"({{"price":"0.{:06}","size":"{}.5"}})", i % 1'000'000, i % 997);
    if (!bids.empty()) {
      bids += ',';
      asks += ',';
    }
    bids += level;
    asks += level;
  }
  return R"({"event_type":"book","asset_id":"t","market":"m","bids":[)" + bids + R"(],"asks":[)" +
         asks + "]}";
}

void run(benchmark::State& state, const std::string& text, bool floor) {
  for (auto _ : state) {
    if (floor) {
      benchmark::DoNotOptimize(nlohmann::json::parse(text));
    } else {
      auto parsed = korrin::parse_json(text, "benchmark input");
      if (!parsed) state.SkipWithError(parsed.error().message.c_str());
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EmptyObjects(benchmark::State& state) {
  run(state, empty_objects(static_cast<std::size_t>(state.range(0)) * kMiB), false);
}
void BM_EmptyObjectsFloor(benchmark::State& state) {
  run(state, empty_objects(static_cast<std::size_t>(state.range(0)) * kMiB), true);
}
void BM_BookLevels(benchmark::State& state) {
  run(state, book_of_levels(static_cast<std::size_t>(state.range(0)) * kMiB), false);
}
void BM_BookLevelsFloor(benchmark::State& state) {
  run(state, book_of_levels(static_cast<std::size_t>(state.range(0)) * kMiB), true);
}

// Arguments are sizes in MiB.
BENCHMARK(BM_EmptyObjects)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyObjectsFloor)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BookLevels)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BookLevelsFloor)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
