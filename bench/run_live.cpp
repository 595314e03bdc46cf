// `korrin run` over 12 hours of simulated time against the stand-in venue and market channel
// (tests/support), on a clock running 720 times faster than real time (a minute of real
// time): 10 events of 5 stations, scans every 15 simulated minutes with book snapshots from
// the feed, settle every 30, calibrate at 06:00, and the market channel streaming a level
// change every 10 ms and a trade every 50 ms of real time over the 80 tokens. Resident memory
// and open file descriptors are read after the first simulated hour and at the end; the
// counters report both and their change (rss_kb_*, fds_*). One iteration: it is a soak, not a
// timing.

#include <benchmark/benchmark.h>
#include <date/date.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "korrin/clock.h"
#include "run/live.h"
#include "support/config_text.h"
#include "support/mock_market_channel.h"
#include "support/mock_venue.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
using korrin::test_support::MockMarketChannel;
using korrin::test_support::MockVenue;
using std::chrono::steady_clock;

// One simulated hour lasts 3600 / 720 = 5 real seconds.
constexpr int kSpeed = 720;
constexpr std::chrono::hours kSimulated{12};
const char* const kStationCodes[] = {"TSTA", "TSTB", "TSTC", "TSTD", "TSTE"};
// The two outer labels are open-ended, so the four buckets cover every whole degree. The labels
// also become part of the market and token ids, giving 5 stations x 2 kinds x 4 labels x 2 sides =
// 80 tokens.
const char* const kLabels[] = {"19°C or below", "20°C", "21°C", "22°C or above"};

// Simulated time from `start`, moving kSpeed times faster than the system's clocks.
class FastClock : public korrin::clock::Clock {
 public:
  // The steady clock is read once here, so simulated time stands at `start` on construction and
  // moves from there.
  explicit FastClock(korrin::clock::WallTime start) : start_(start), origin_(steady_clock::now()) {}
  korrin::clock::WallTime utc_now() const override { return start_ + elapsed(); }
  // Wall and monotonic time add the same elapsed(), so intervals measured on either one advance at
  // the same rate.
  korrin::clock::MonoTime mono_now() const override { return origin_ + elapsed(); }
  // Turns a simulated wait into the real time to sleep: a 15-minute step becomes 900 s / 720 =
  // 1.25 s.
  std::chrono::nanoseconds real_wait(std::chrono::nanoseconds step) const override {
    return step / kSpeed;
  }

 private:
  std::chrono::nanoseconds elapsed() const { return (steady_clock::now() - origin_) * kSpeed; }
  korrin::clock::WallTime start_;
  korrin::clock::MonoTime origin_;
};

// Resident memory in kB, read word by word from the process status. Yields -1 when the file cannot
// be opened or has no VmRSS entry.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    // Drops the rest of a line that did not match, so that the next word read is the following
    // line's key.
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// The directory iterator holds a descriptor of its own while it counts. It is included in both
// readings and cancels out when they are compared.
long open_fds() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Bids rise and asks fall, so the best price comes last on each side: .41 against .45, a spread of
// .04. Every token starts from this same book.
std::string book_message(const std::string& token) {
  return json{{"event_type", "book"},
              {"asset_id", token},
              {"market", "m"},
              {"timestamp", "1784204880000"},
              {"hash", "0x1"},
              {"bids", {{{"price", ".40"}, {"size", "100"}}, {{"price", ".41"}, {"size", "50"}}}},
              {"asks", {{{"price", ".46"}, {"size", "80"}}, {{"price", ".45"}, {"size", "40"}}}}}
      .dump();
}

void BM_RunLive12SimulatedHours(benchmark::State& state) {
  MockVenue venue;
  MockMarketChannel channel;
  korrin::test_support::TempDir dir;
  const auto today = date::floor<date::days>(std::chrono::system_clock::now());
  // Tomorrow in UTC. The simulated clock starts at today's midnight and covers 12 hours, so the
  // events' day has not begun when the run ends.
  const date::year_month_day day{today + date::days(1)};
  json events = json::array();
  std::vector<std::string> tokens;
  std::vector<std::string> books;
  std::string stations;
  std::filesystem::create_directory(dir.path() / "forecast");
  for (const char* code : kStationCodes) {
    stations += fmt::format(
        "[[station]]\ncode='{0}'\ncity='City{0}'\nlatitude=1\nlongitude=2\ntimezone='UTC'\n", code);
    dir.write(fmt::format("forecast/{}.json", code), korrin::test_support::forecast_body(day));
    // An empty observation list. The file name has to fit the obs-{station}.json pattern given in
    // the configuration below.
    dir.write(fmt::format("obs-{}.json", code), "[]");
    for (const char* kind : {"Highest", "Lowest"}) {
      const std::string id = fmt::format("{}-{}", code, kind);
      json markets = json::array();
      for (const char* label : kLabels) {
        json m = korrin::test_support::market(id + "-" + label, label, json{{"rate", 0}});
        m["description"] =
            fmt::format("Resolves by https://www.wunderground.com/history/daily/xx/{}", code);
        for (const char* side : {"-yes", "-no"}) {
          // The token ids are spelled out here, not read back from the market, so the suffixes
          // have to agree with the listing's own tokens for the feed to concern listed markets.
          tokens.push_back(id + "-" + label + side);
          books.push_back(book_message(tokens.back()));
        }
        markets.push_back(std::move(m));
      }
      json e = korrin::test_support::event(id, date::format("%F", day), false, markets);
      // Kind, city and date are all carried by the title, and the city is the one in the station
      // table. The cast to unsigned prints the day without a leading zero: 5, where %d would give
      // 05.
      e["title"] = fmt::format("{} temperature in City{} on {} {}?", kind, code,
                               date::format("%B", day.month()), unsigned(day.day()));
      events.push_back(std::move(e));
    }
  }
  venue.set_events(events);
  // Handed over before the runner thread starts, so that all 80 books are in place by the time it
  // can subscribe.
  channel.on_subscription(books);
  dir.write("stations.toml", stations);
  // The observations path is passed as an argument, so its literal {station} is not taken for a
  // format field and reaches the configuration unchanged.
  const auto config = dir.write(
      "korrin.toml", korrin::test_support::config_head(15) +
                         fmt::format(R"(listing_api = "{0}"
books_api = "{0}"
forecast = "{1}"
observations_url = "{2}"
book_feed = "{3}"
settle_interval_min = 30
calibrate_hour_utc = 6
)",
                                     venue.base(), (dir.path() / "forecast").string(),
                                     (dir.path() / "obs-{station}.json").string(), channel.url()));

  for (auto _ : state) {
    // Starting at midnight puts the 06:00 calibration inside the run, 30 real seconds after the
    // start.
    const FastClock fast(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    // Installed before the runner thread exists and removed only after it is joined, so the whole
    // run sees one clock.
    const korrin::clock::ScopedClock installed(fast);
    std::stop_source stop;
    // Atomic because this thread clears it while the stream thread polls it.
    std::atomic<bool> streaming{true};
    std::thread runner([&] { (void)korrin::driver::run_live(config, stop.get_token()); });
    std::thread stream([&] {
      std::size_t i = 0;
      while (streaming) {
        // Goes round the tokens in order, so each one's turn comes after 80 x 10 ms = 0.8 s at the
        // soonest, about 9.6 simulated minutes.
        const std::string& token = tokens[i % tokens.size()];
        std::vector<std::string> frames;
        // Even steps set the bid at .39, a level the snapshot lacks, and odd ones resize its .41.
        // Sizes run from 10 to 49 and are never zero. With only these two prices, a book's bids
        // stay within three levels, so memory growth cannot come from levels piling up.
        frames.push_back(json{{"event_type", "price_change"},
                              {"market", "m"},
                              {"timestamp", "1784204880000"},
                              {"price_changes",
                               {{{"asset_id", token},
                                 {"price", i % 2 ? ".41" : ".39"},
                                 {"size", std::to_string(10 + i % 40)},
                                 {"side", "BUY"}}}}}
                             .dump());
        // The trade follows the level change in the same batch and names the same token. As 80 is
        // a multiple of 5, trades fall on the 16 tokens at positions 0, 5, ... 75.
        if (i % 5 == 0) {
          frames.push_back(json{{"event_type", "last_trade_price"},
                                {"asset_id", token},
                                {"market", "m"},
                                {"price", ".40"},
                                {"side", "SELL"},
                                {"size", "20"},
                                {"timestamp", "1784204880000"}}
                               .dump());
        }
        channel.send_all(std::move(frames));
        ++i;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // The cast to the steady clock's finer unit must come before the division: one hour divided by
    // 720 in whole hours would be 0, and neither sleep would wait.
    const auto real_hour =
        std::chrono::duration_cast<steady_clock::duration>(std::chrono::hours(1)) / kSpeed;
    std::this_thread::sleep_for(real_hour);
    // The baseline is taken an hour in, so that start-up allocations and first connections do not
    // count as growth.
    const long rss_start = resident_kb();
    const long fds_start = open_fds();
    std::this_thread::sleep_for(real_hour * (kSimulated.count() - 1));
    // Read while both threads still run, as the first readings were. After the joins, their
    // connections and stacks could be gone and the change would look smaller.
    const long rss_end = resident_kb();
    const long fds_end = open_fds();
    // Both threads capture locals of this iteration by reference, so both must be joined before it
    // ends. The stream goes first, and the channel's sent count is then read with no sender left.
    streaming = false;
    stream.join();
    stop.request_stop();
    runner.join();
    state.counters["rss_kb_start"] = static_cast<double>(rss_start);
    state.counters["rss_kb_end"] = static_cast<double>(rss_end);
    state.counters["rss_kb_change"] = static_cast<double>(rss_end - rss_start);
    state.counters["fds_start"] = static_cast<double>(fds_start);
    state.counters["fds_end"] = static_cast<double>(fds_end);
    state.counters["frames_sent"] = static_cast<double>(channel.sent());
    state.counters["listing_requests"] = static_cast<double>(venue.requests("/events").size());
  }
}
// Real time is reported because this thread mostly sleeps, so its CPU time would be close to zero.
BENCHMARK(BM_RunLive12SimulatedHours)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
