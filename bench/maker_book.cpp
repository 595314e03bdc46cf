// Order book upkeep as the feed drives it: replacing the size of a resting level (the common
// message), adding and removing a level, and reading the best bid. The level maps are hash
// maps keyed by the price text; an ordered std::map under the same text keys runs beside
// them as the alternative, and parsing every key alone is best_bid's floor.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "korrin/maker.h"

namespace {

using korrin::maker::BookState;
using korrin::maker::parse_decimal;

// `n` distinct price texts "0.010", "0.020", ... as the venue writes them.
std::vector<std::string> price_texts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{:.3f}", i / (n + 1.0)));
  return out;
}

BookState book_of(const std::vector<std::string>& prices) {
  BookState book;
  for (const std::string& p : prices) book.update_bid(p, 10.0);
  return book;
}

void BM_ReplaceLevel(benchmark::State& state) {
  const auto prices = price_texts(static_cast<int>(state.range(0)));
  BookState book = book_of(prices);
  std::size_t i = 0;
  for (auto _ : state) {
    book.update_bid(prices[i], static_cast<double>(i + 1));
    if (++i == prices.size()) i = 0;
  }
  benchmark::DoNotOptimize(book);
}
BENCHMARK(BM_ReplaceLevel)->Arg(20)->Arg(200);

void BM_ReplaceLevelOrderedMap(benchmark::State& state) {
  const auto prices = price_texts(static_cast<int>(state.range(0)));
  std::map<std::string, double, std::less<>> side;
  for (const std::string& p : prices) side.emplace(p, 10.0);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view price = prices[i];
    const auto it = side.find(price);
    if (it != side.end()) it->second = static_cast<double>(i + 1);
    if (++i == prices.size()) i = 0;
  }
  benchmark::DoNotOptimize(side);
}
BENCHMARK(BM_ReplaceLevelOrderedMap)->Arg(20)->Arg(200);

void BM_AddAndRemoveLevel(benchmark::State& state) {
  BookState book = book_of(price_texts(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    book.update_bid("0.4255", 3.0);
    book.update_bid("0.4255", 0.0);
  }
  benchmark::DoNotOptimize(book);
}
BENCHMARK(BM_AddAndRemoveLevel)->Arg(20)->Arg(200);

void BM_BestBid(benchmark::State& state) {
  const BookState book = book_of(price_texts(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(book.best_bid());
}
BENCHMARK(BM_BestBid)->Arg(20)->Arg(200);

// Floor of best_bid: parsing the same keys and keeping the largest.
void BM_ParseKeysFloor(benchmark::State& state) {
  const auto prices = price_texts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    double best = 0.0;
    for (const std::string& p : prices) best = std::max(best, parse_decimal(p).value_or(0.0));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ParseKeysFloor)->Arg(20)->Arg(200);

}  // namespace
