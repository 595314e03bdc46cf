// Messages applied per second from the market channel against the file feed, on the same
// recorded burst of 6,000 messages (books, level changes and trades over 40 tokens, one
// message a frame and one a line) applied to a fresh ledger in memory:
// - FileFeed: the burst as JSON lines through FeedReader::process, as `korrin maker` reads a
//   file (the floor);
// - MarketChannel: the burst sent by the local stand-in server over a loopback WebSocket,
//   read by MarketChannel on its thread and applied by the consumer with
//   apply_channel_item, as `korrin maker --feed ws://...` does. The connect and subscription
//   are outside the timing; the timing ends when the last message is applied.
// Both report items_per_second (messages applied per second).

#include "feed/market_channel.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "korrin/store.h"
#include "support/mock_market_channel.h"

namespace {

using korrin::driver::ChannelItem;
using korrin::driver::Feed;
using korrin::driver::FeedReader;
using korrin::driver::MarketChannel;
using korrin::driver::MarketChannelOptions;
using korrin::test_support::MockMarketChannel;

constexpr int kTokens = 40;
constexpr int kMessages = 6'000;

std::string token(int i) { return fmt::format("token-{:02}", i % kTokens); }

// The burst: each token's book first, then per round a level change on every token, and a
// trade on one token in four.
std::vector<std::string> burst() {
  std::vector<std::string> out;
  long long ts = 1784246400000LL;
  for (int i = 0; i < kTokens; ++i) {
    out.push_back(fmt::format(
        R"({{"event_type":"book","asset_id":"{}","market":"m{}","timestamp":"{}","hash":"0x1",)"
        R"("bids":[{{"price":"0.40","size":"100"}},{{"price":"0.41","size":"50"}}],)"
        R"("asks":[{{"price":"0.45","size":"80"}},{{"price":"0.44","size":"20"}}]}})",
        token(i), i, ts++));
  }
  for (int n = 0; static_cast<int>(out.size()) < kMessages; ++n) {
    const int i = n % kTokens;
    if (n % 4 == 3) {
      out.push_back(fmt::format(
          R"({{"event_type":"last_trade_price","asset_id":"{}","price":"0.41","side":"SELL",)"
          R"("size":"5","timestamp":"{}"}})",
          token(i), ts++));
    } else {
      out.push_back(fmt::format(
          R"({{"event_type":"price_change","market":"m{}","timestamp":"{}","price_changes":)"
          R"([{{"asset_id":"{}","price":"0.{}","size":"{}","side":"BUY"}}]}})",
          i, ts++, token(i), 30 + n % 10, n % 7));
    }
  }
  return out;
}

const std::vector<std::string>& messages() {
  static const std::vector<std::string> value = burst();
  return value;
}

korrin::store::Store open_ledger() {
  auto store = korrin::store::Store::open(":memory:");
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(*store);
}

korrin::driver::AssetMap assets() {
  korrin::driver::AssetMap out;
  for (int i = 0; i < kTokens; ++i) out[token(i)] = {fmt::format("m{}", i), korrin::edge::Side::Yes};
  return out;
}

void FileFeed(benchmark::State& state) {
  std::string lines;
  for (const auto& message : messages()) lines += message + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_ledger();
    Feed feed(store);
    feed.set_assets(assets());
    FeedReader reader(feed, false);
    state.ResumeTiming();
    if (!reader.process(lines, false)) state.SkipWithError("the file feed failed");
    if (reader.counts().messages != messages().size()) state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(FileFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

void MarketChannelFeed(benchmark::State& state) {
  MockMarketChannel server;
  std::vector<std::string> tokens;
  for (int i = 0; i < kTokens; ++i) tokens.push_back(token(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_ledger();
    Feed feed(store);
    feed.set_assets(assets());
    FeedReader reader(feed, false);
    MarketChannelOptions options;
    options.url = server.url();
    auto channel = MarketChannel::start(options);
    if (!channel) {
      state.SkipWithError(channel.error().message.c_str());
      break;
    }
    const auto subscriptions = server.received().size();
    (*channel)->set_assets(tokens);
    if (!MockMarketChannel::wait_until(
            [&] { return server.received().size() == subscriptions + 1; })) {
      state.SkipWithError("no subscription");
      break;
    }
    state.ResumeTiming();
    server.send_all(messages());
    while (reader.counts().messages < messages().size()) {
      auto item = (*channel)->next(std::chrono::seconds(30));
      if (!item) {
        state.SkipWithError("the channel went quiet");
        break;
      }
      if (!korrin::driver::apply_channel_item(*item, feed, reader)) {
        state.SkipWithError("applying failed");
        break;
      }
    }
    state.PauseTiming();
    channel->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(MarketChannelFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
