// The disk size of a day's recording of 500 events scanned every 15 minutes, written through
// the Recorder: per scan a listing whose quotes moved, the scan-time books of every YES
// token, fee parameters and the scan line; each of 100 stations' forecasts (three models,
// 122 members, 72 hours) fetched again every hour; and market-channel frames between scans
// at `frames_per_s` (the argument). Counters: bytes on disk of the data files and of the
// timeline, in MB, as written and once the day is closed (its timeline compressed into
// timeline.jsonl.zst), with the seconds closing took. BM_CloseADay compresses the day of 5
// frames a second at the zstd level given, BM_ReadADay reads it back whole, compressed
// (read_data_file) or plain (read_file, the floor).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "korrin/file.h"
#include "korrin/store.h"
#include "record/recorder.h"
#include "record/replay_sources.h"

namespace korrin::driver {
namespace {

// Events times buckets gives 5,500 markets in a listing, and the book loop uses the same product,
// so a change here grows both.
constexpr int kEvents = 500;
constexpr int kBuckets = 11;
constexpr int kStations = 100;
// 96 scans of 15 minutes make 24 hours. The interval also stands in the step between scans and, as
// 900 seconds, in the frame loop, so the three change together.
constexpr int kScans = 96;

std::string price(double p) { return fmt::format("{:.3f}", p); }

// Only bestBid and bestAsk depend on rng; ids, titles and descriptions are the same in each call.
// The generator is taken by reference, so the next call goes on drawing and gets new quotes.
std::string listing(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.02, 0.9);
  nlohmann::json events = nlohmann::json::array();
  for (int e = 0; e < kEvents; ++e) {
    nlohmann::json markets = nlohmann::json::array();
    for (int b = 0; b < kBuckets; ++b) {
      const double bid = u(rng);
      // The token number is int arithmetic: e = 499 and b = 10 give 499000010, and an event index
      // above 2147 would overflow.
      markets.push_back({{"conditionId", fmt::format("0x{:06x}{:02x}", e, b)},
                         {"groupItemTitle", fmt::format("{}°F", 60 + 2 * b)},
                         {"clobTokenIds", fmt::format("[\"{0}1\",\"{0}2\"]", 1000000 * e + b)},
                         {"bestBid", price(bid)},
                         {"bestAsk", price(bid + 0.02)},
                         {"feeSchedule", {{"rate", 0.02}, {"exponent", 1}}},
                         {"description",
                          "Resolves by https://www.wunderground.com/history/"
                          "daily/us/ny/KLGA for the station named."}});
    }
    events.push_back({{"id", std::to_string(e)},
                      {"slug", fmt::format("highest-temperature-in-city-{}-on-july-18", e)},
                      {"title", fmt::format("Highest temperature in City {} on July 18?", e)},
                      {"endDate", "2026-07-18T12:00:00Z"},
                      {"closed", false},
                      {"liquidity", 5000},
                      {"markets", std::move(markets)}});
  }
  return events.dump();
}

std::string forecast(std::mt19937& rng) {
  std::normal_distribution<double> n(20.0, 3.0);
  nlohmann::json hourly;
  auto& times = hourly["time"] = nlohmann::json::array();
  // h = 71 gives 2026-07-19T23:00. The day is not carried into the next month, so this holds for
  // at most 360 hours, up to July 31.
  for (int h = 0; h < 72; ++h)
    times.push_back(fmt::format("2026-07-{:02}T{:02}:00", 17 + h / 24, h % 24));
  for (const auto& [model, members] :
       {std::pair{"ecmwf_ifs025_ensemble", 51}, std::pair{"ncep_gefs_seamless", 31},
        std::pair{"icon_seamless_eps", 40}}) {
    for (int m = 0; m < members; ++m) {
      nlohmann::json values = nlohmann::json::array();
      // Rounds to one decimal, 21.2437 to 21.2, which keeps the stored numbers short.
      for (int h = 0; h < 72; ++h) values.push_back(std::round(n(rng) * 10) / 10);
      // The first series of a model has no member number; the others count from member01, so 40
      // members end at member39.
      hourly[m == 0 ? fmt::format("temperature_2m_{}", model)
                    : fmt::format("temperature_2m_member{:02}_{}", m, model)] = std::move(values);
    }
  }
  return nlohmann::json{{"latitude", 40.7}, {"longitude", -73.9}, {"hourly", hourly}}.dump();
}

std::string hex(std::mt19937& rng, int digits) {
  std::string out;
  for (int i = 0; i < digits; ++i) out += "0123456789abcdef"[rng() % 16];
  return out;
}

// A YES token of the listing: its market (condition id) and asset id as the channel writes
// them.
struct Token {
  std::string market;
  std::string asset_id;
};

std::vector<Token> yes_tokens(std::mt19937& rng) {
  std::vector<Token> out;
  for (int e = 0; e < kEvents; ++e) {
    for (int b = 0; b < kBuckets; ++b) {
      std::string asset = std::to_string(1 + rng() % 9);
      while (asset.size() < 77) asset += std::to_string(rng() % 10);
      out.push_back({"0x" + hex(rng, 64), std::move(asset)});
    }
  }
  return out;
}

// A market-channel price change of a token drawn at random, in the venue's shape: a fresh
// 40-digit hash, sizes with cents, the new top of book. Its bytes are as varied as a live
// frame's, which is what the closed day's size depends on.
std::string frame(std::mt19937& rng, const std::vector<Token>& tokens, clock::WallTime when) {
  std::uniform_real_distribution<double> u(0.02, 0.9);
  const Token& token = tokens[rng() % tokens.size()];
  const double bid = u(rng);
  const nlohmann::json message = {
      {"event_type", "price_change"},
      {"market", token.market},
      {"timestamp",
       std::to_string(
           std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count())},
      {"price_changes",
       {{{"asset_id", token.asset_id},
         {"price", price(rng() % 2 ? bid : bid + 0.01)},
         {"size", fmt::format("{:.2f}", (rng() % 500000) / 100.0)},
         {"side", rng() % 2 ? "BUY" : "SELL"},
         {"hash", hex(rng, 40)},
         {"best_bid", price(bid)},
         {"best_ask", price(bid + 0.01)}}}}};
  return message.dump();
}

// The recordings of this run, removed when it ends.
std::filesystem::path base_dir() {
  return std::filesystem::temp_directory_path() / fmt::format("korrin_bench_record_{}", ::getpid());
}

constexpr const char* kDay = "2026-07-17";

// Records the day into `dir` as a live run would.
void record_day(const std::filesystem::path& dir, int frames_per_s) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.02, 0.9);
  const auto tokens = yes_tokens(rng);
  Recorder recorder(dir);
  const auto start = store::parse_timestamp("2026-07-17T00:00:00Z").value();
  for (int s = 0; s < kScans; ++s) {
    const auto at = start + std::chrono::minutes(15 * s);
    std::vector<nlohmann::json> lines;
    const auto add = [&](nlohmann::json line, const std::string& content) {
      const auto ref = recorder.store(content).value();
      line["file"] = ref.file;
      line["sha256"] = ref.sha256;
      line["read_at"] = store::format_timestamp(at);
      lines.push_back(std::move(line));
    };
    add({{"type", "listing"}, {"for", "jobs"}}, listing(rng));
    if (s % 4 == 0) {
      for (int st = 0; st < kStations; ++st)
        add({{"type", "forecast"}, {"station", fmt::format("S{:03}", st)}, {"date", "2026-07-18"}},
            forecast(rng));
    }
    nlohmann::json books = nlohmann::json::object();
    for (int t = 0; t < kEvents * kBuckets; ++t) {
      const double bid = u(rng);
      books[std::to_string(t)] = {{"bid", {bid, 25.0}}, {"ask", {bid + 0.02, 30.0}}};
    }
    add({{"type", "books"}}, books.dump());
    add({{"type", "fees"}}, R"({"default":{"rate":0.02,"exponent":1,"taker_only":false}})");
    lines.push_back({{"type", "scan"}});
    recorder.commit(std::move(lines), at);
    for (int f = 0; f < frames_per_s * 900; ++f) {
      const auto when = at + std::chrono::milliseconds(f * 1000 / frames_per_s);
      recorder.append({{"type", "book"},
                       {"frame", frame(rng, tokens, when)},
                       {"received", store::format_timestamp(when)}},
                      when);
    }
  }
}

struct Sizes {
  std::uintmax_t data = 0;
  std::uintmax_t timeline = 0;
};

Sizes sizes_of(const std::filesystem::path& dir) {
  Sizes out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto name = entry.path().filename();
    (name == "timeline.jsonl" || name == "timeline.jsonl.zst" ? out.timeline : out.data) +=
        entry.file_size();
  }
  return out;
}

double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The plain timeline of a day of `frames_per_s` (kept by BM_RecordADay, else recorded now).
std::filesystem::path plain_day(int frames_per_s) {
  const auto kept = base_dir() / fmt::format("plain-{}.jsonl", frames_per_s);
  if (!std::filesystem::exists(kept)) {
    const auto dir = base_dir() / "record";
    std::filesystem::remove_all(dir);
    record_day(dir, frames_per_s);
    std::filesystem::copy_file(dir / kDay / "timeline.jsonl", kept);
    std::filesystem::remove_all(dir);
  }
  return kept;
}

void BM_RecordADay(benchmark::State& state) {
  const auto frames_per_s = static_cast<int>(state.range(0));
  const auto dir = base_dir() / "record";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    record_day(dir, frames_per_s);
  }
  const Sizes written = sizes_of(dir);
  std::filesystem::copy_file(dir / kDay / "timeline.jsonl",
                             base_dir() / fmt::format("plain-{}.jsonl", frames_per_s),
                             std::filesystem::copy_options::overwrite_existing);
  const auto start = std::chrono::steady_clock::now();
  if (auto closed = close_day(dir / kDay); !closed)
    state.SkipWithError(closed.error().message.c_str());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const Sizes closed = sizes_of(dir);
  state.counters["data_MB"] = mb(written.data);
  state.counters["timeline_MB"] = mb(written.timeline);
  state.counters["total_MB"] = mb(written.data + written.timeline);
  state.counters["closed_timeline_MB"] = mb(closed.timeline);
  state.counters["closed_total_MB"] = mb(closed.data + closed.timeline);
  state.counters["ratio"] =
      static_cast<double>(written.timeline) / static_cast<double>(closed.timeline);
  state.counters["close_s"] = took.count();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordADay)->Arg(1)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);

// Closing the day of 5 frames a second at zstd level `state.range(0)`, matching over
// 2^`state.range(1)` bytes (0: the level's own window).
void BM_CloseADay(benchmark::State& state) {
  const auto plain = plain_day(5);
  const auto day = base_dir() / "close" / kDay;
  std::filesystem::create_directories(day);
  std::uintmax_t closed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(day / "timeline.jsonl.zst");
    std::filesystem::copy_file(plain, day / "timeline.jsonl",
                               std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    const ZstdSettings settings{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    if (auto done = close_day(day, settings); !done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    state.PauseTiming();
    closed = std::filesystem::file_size(day / "timeline.jsonl.zst");
    state.ResumeTiming();
  }
  const auto size = std::filesystem::file_size(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["closed_timeline_MB"] = mb(closed);
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(closed);
  std::filesystem::remove_all(day.parent_path());
}
BENCHMARK(BM_CloseADay)
    ->ArgsProduct({{1, 3, 6, 9}, {0, 24}})
    ->Args({3, 27})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Reading the closed day of 5 frames a second whole (`state.range(0)` 1), or its plain
// timeline (0, the floor).
void BM_ReadADay(benchmark::State& state) {
  const auto plain = plain_day(5);
  const auto day = base_dir() / "read" / kDay;
  std::filesystem::create_directories(day);
  std::filesystem::copy_file(plain, day / "timeline.jsonl",
                             std::filesystem::copy_options::overwrite_existing);
  const bool compressed = state.range(0) == 1;
  if (compressed && !close_day(day)) state.SkipWithError("cannot close the day");
  const auto file = timeline_file(day).value();
  for (auto _ : state) {
    auto text = compressed ? read_data_file(file) : read_file(file);
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(plain)));
  std::filesystem::remove_all(day.parent_path());
}
BENCHMARK(BM_ReadADay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korrin::driver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(korrin::driver::base_dir());
  return 0;
}
