// The disk size of a day's recording of 500 events scanned every 15 minutes, written through
// the Recorder: per scan a listing whose quotes moved, the scan-time books of every YES
// token, fee parameters and the scan line; each of 100 stations' forecasts (three models,
// 122 members, 72 hours) fetched again every hour; and market-channel frames between scans
// at `frames_per_s` (the argument). Counters: bytes on disk of the data files and of the
// timelines, in MB.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "korrin/store.h"
#include "record/recorder.h"

namespace korrin::driver {
namespace {

constexpr int kEvents = 500;
constexpr int kBuckets = 11;
constexpr int kStations = 100;
constexpr int kScans = 96;

std::string price(double p) { return fmt::format("{:.3f}", p); }

std::string listing(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.02, 0.9);
  nlohmann::json events = nlohmann::json::array();
  for (int e = 0; e < kEvents; ++e) {
    nlohmann::json markets = nlohmann::json::array();
    for (int b = 0; b < kBuckets; ++b) {
      const double bid = u(rng);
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
  for (int h = 0; h < 72; ++h)
    times.push_back(fmt::format("2026-07-{:02}T{:02}:00", 17 + h / 24, h % 24));
  for (const auto& [model, members] :
       {std::pair{"ecmwf_ifs025_ensemble", 51}, std::pair{"ncep_gefs_seamless", 31},
        std::pair{"icon_seamless_eps", 40}}) {
    for (int m = 0; m < members; ++m) {
      nlohmann::json values = nlohmann::json::array();
      for (int h = 0; h < 72; ++h) values.push_back(std::round(n(rng) * 10) / 10);
      hourly[m == 0 ? fmt::format("temperature_2m_{}", model)
                    : fmt::format("temperature_2m_member{:02}_{}", m, model)] = std::move(values);
    }
  }
  return nlohmann::json{{"latitude", 40.7}, {"longitude", -73.9}, {"hourly", hourly}}.dump();
}

void BM_RecordADay(benchmark::State& state) {
  const auto frames_per_s = state.range(0);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("korrin_bench_record_{}", ::getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.02, 0.9);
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
          add({{"type", "forecast"},
               {"station", fmt::format("S{:03}", st)},
               {"date", "2026-07-18"}},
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
        const nlohmann::json message = {
            {"event_type", "price_change"},
            {"market", "0x5f65177b394277fd294cd75650044e32ba009a95022d88a0c1d565897d72f8f1"},
            {"timestamp", std::to_string(1784246400000 + f)},
            {"price_changes",
             {{{"asset_id",
                "71321045679252212594626385532706912750332728571942532289631379312455583992563"},
               {"price", price(u(rng))},
               {"size", "120"},
               {"side", "BUY"},
               {"hash", "0x8a3b7c2f10e4"}}}}};
        recorder.append({{"type", "book"},
                         {"frame", message.dump()},
                         {"received", store::format_timestamp(when)}},
                        when);
      }
    }
  }
  std::uintmax_t data = 0, timelines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    (entry.path().filename() == "timeline.jsonl" ? timelines : data) += entry.file_size();
  }
  state.counters["data_MB"] = static_cast<double>(data) / 1e6;
  state.counters["timeline_MB"] = static_cast<double>(timelines) / 1e6;
  state.counters["total_MB"] = static_cast<double>(data + timelines) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordADay)->Arg(1)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace korrin::driver
