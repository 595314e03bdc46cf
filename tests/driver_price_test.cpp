// The price step of an analysis: pure over a resolved event, its forecast, its bias and its
// quotes, so that one resolved period can be priced under many settings.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "jobs/analyze.h"

namespace korrin::driver {
namespace {

// Checks priceable_buckets, which picks the bucket indices a forecast can price, and price_event,
// which turns quotes into probabilities, edges, an optional signal and a snapshot. The helpers
// build one fixed event, forecast and settings, and each test varies a single input: the quotes,
// the market's flags, the threshold or the bias. Quotes are matched to buckets by position, so
// slot 0 is "20°C" and slot 1 is "25°C". No test needs a network or a ledger, and since each
// helper returns a fresh value, no state passes between tests.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The models list names the required models. It leaves out gfs_seamless, which makes that model
// context only in warm_forecast.
config::Config price_config() {
  config::Config c;
  c.edge_threshold = 0.05;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  c.max_stake_usd = 50.0;
  c.models = {"ecmwf_ifs025"};
  return c;
}

gamma::WeatherEvent warm_event() {
  gamma::WeatherEvent e;
  e.slug = "highest-temperature-in-x";
  e.city = "X";
  e.kind = gamma::ExtremeKind::Highest;
  e.target_date = date::year{2026} / 7 / 14;
  // "warm" holds no temperature, so it does not parse and index 2 must never be priced.
  for (const char* label : {"20°C", "25°C", "warm"}) {
    gamma::BucketMarket b;
    b.market_id = std::string("m-") + label;
    b.label = label;
    e.buckets.push_back(b);
  }
  return e;
}

// Required members around 25°C, and a context model that never counts.
openmeteo::CachedForecast warm_forecast() {
  // The gfs_seamless members sit at 20°C, so counting them by mistake would raise the "20°C"
  // probability that the NO signals rely on being low. 42 is the batch id that must reach the
  // snapshot.
  return {{{"ecmwf_ifs025", {24.8, 25.1, 25.2, 25.4, 26.3}}, {"gfs_seamless", {20.0, 20.1}}}, 42};
}

// Each side is a price and a size. A listing gives no depth, so the size is infinite and does not
// limit a stake.
BucketQuotes listing_quotes(double bid, double ask) {
  BucketQuotes q;
  q.book.bid = std::pair{bid, kInf};
  q.book.ask = std::pair{ask, kInf};
  return q;
}

TEST(PriceableBuckets, ParsedLabelsWhenARequiredModelHasMembers) {
  const config::Config config = price_config();
  struct Case {
    const char* name;
    openmeteo::CachedForecast forecast;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"required members", warm_forecast(), {0, 1}},
      {"only a context model", {{{"gfs_seamless", {20.0}}}, std::nullopt}, {}},
      {"required model without members", {{{"ecmwf_ifs025", {}}}, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(priceable_buckets(config, warm_event(), c.forecast), c.want);
  }
}

TEST(PriceEvent, PricesTheQuotedBucketsOfTheEvent) {
  const config::Config config = price_config();
  const gamma::WeatherEvent event = warm_event();
  // One slot per bucket. Slots left empty are not priced, so "25°C" gives no result here although
  // its label parses.
  EventQuotes quotes(event.buckets.size());
  quotes[0] = listing_quotes(0.2, 0.25);  // "20°C": the forecast says no, NO costs 0.8
  const auto priced = price_event(config, 7, event, warm_forecast(), std::nullopt, quotes);
  ASSERT_EQ(priced.size(), 1u);
  const PricedBucket& p = priced[0];
  // 7 is the argument passed in; a default of 0 would fail here.
  EXPECT_EQ(p.event, 7u);
  EXPECT_EQ(p.bucket, 0u);
  EXPECT_EQ(p.snapshot.event_slug, event.slug);
  EXPECT_EQ(p.snapshot.market_id, "m-20°C");
  EXPECT_EQ(p.snapshot.kind, gamma::ExtremeKind::Highest);
  EXPECT_EQ(p.snapshot.target_date, "2026-07-14");
  EXPECT_EQ(p.snapshot.forecast_batch_id, 42);
  EXPECT_EQ(p.snapshot.quote_source, "gamma");
  // An infinite size is recorded as no size at all.
  EXPECT_FALSE(p.snapshot.best_bid_size);
  EXPECT_EQ(p.snapshot.model_prob_family_corr, p.prob_yes);
  // Midpoint of the quotes: (0.2 + 0.25) / 2 = 0.225.
  EXPECT_DOUBLE_EQ(*p.market_prob, 0.225);
  ASSERT_TRUE(p.signal);
  EXPECT_EQ(p.signal->side, edge::Side::No);
  // Buying NO takes the YES bid: 1 - 0.2 = 0.8.
  EXPECT_DOUBLE_EQ(p.signal->price, 0.8);
  EXPECT_EQ(p.snapshot.signal_side, edge::Side::No);
}

TEST(PriceEvent, BookQuotesCarryTheirSizes) {
  const config::Config config = price_config();
  const gamma::WeatherEvent event = warm_event();
  EventQuotes quotes(event.buckets.size());
  BucketQuotes book;
  book.book.bid = std::pair{0.2, 15.0};  // 15 NO shares at 0.8
  book.book.ask = std::pair{0.25, 40.0};
  book.from_book = true;
  quotes[0] = book;
  const auto priced = price_event(config, 0, event, warm_forecast(), std::nullopt, quotes);
  ASSERT_EQ(priced.size(), 1u);
  EXPECT_EQ(priced[0].snapshot.quote_source, "clob");
  EXPECT_EQ(priced[0].snapshot.best_bid_size, 15.0);
  EXPECT_EQ(priced[0].snapshot.best_ask_size, 40.0);
  ASSERT_TRUE(priced[0].signal);
  // The 50 USD cap alone would allow 50 / 0.8 = 62.5 shares, so the bid's 15 is the limit. The
  // ask's 40 plays no part in a NO order.
  EXPECT_DOUBLE_EQ(priced[0].signal->shares, 15.0);  // the stake is held to the depth
}

TEST(PriceEvent, AMarketThatNoLongerTradesIsPricedWithoutASignal) {
  struct Case {
    const char* name;
    bool closed;
    bool accepting_orders;
    bool signal;
  };
  const Case cases[] = {
      {"open and accepting orders", false, true, true},
      {"closed, though still accepting orders", true, true, false},
      {"open but not accepting orders", false, false, false},
      {"closed and not accepting orders", true, false, false},
  };
  // The baseline for the cases below: closing a market must not change its probability or its
  // edges.
  const auto tradable = price_event(price_config(), 0, warm_event(), warm_forecast(), std::nullopt,
                                    {listing_quotes(0.2, 0.25)});
  ASSERT_EQ(tradable.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gamma::WeatherEvent event = warm_event();
    event.buckets[0].closed = c.closed;
    event.buckets[0].accepting_orders = c.accepting_orders;
    const auto priced = price_event(price_config(), 0, event, warm_forecast(), std::nullopt,
                                    {listing_quotes(0.2, 0.25)});
    ASSERT_EQ(priced.size(), 1u);
    const PricedBucket& p = priced[0];
    EXPECT_EQ(p.signal.has_value(), c.signal);
    EXPECT_EQ(p.snapshot.signal_side.has_value(), c.signal);
    // The snapshot's edge belongs to the signal and goes with it, while edge_no stays set.
    EXPECT_EQ(p.snapshot.edge.has_value(), c.signal);
    // Priced all the same: the probabilities, the quotes and the edges of both sides.
    EXPECT_EQ(p.prob_yes, tradable[0].prob_yes);
    EXPECT_EQ(p.snapshot.best_bid, 0.2);
    EXPECT_EQ(p.edge_no, tradable[0].edge_no);
  }
}

// A sweep prices one resolved event again under other settings: the same inputs give the
// same buckets, and only the settings and the bias move the result.
TEST(PriceEvent, RepricesOneResolvedEventUnderOtherSettings) {
  const gamma::WeatherEvent event = warm_event();
  EventQuotes quotes(event.buckets.size());
  quotes[0] = listing_quotes(0.2, 0.25);
  quotes[1] = listing_quotes(0.3, 0.35);
  const auto forecast = warm_forecast();
  const auto once = price_event(price_config(), 0, event, forecast, std::nullopt, quotes);
  const auto again = price_event(price_config(), 0, event, forecast, std::nullopt, quotes);
  ASSERT_EQ(once.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  for (std::size_t i = 0; i < once.size(); ++i) {
    EXPECT_EQ(once[i].snapshot, again[i].snapshot);
    EXPECT_EQ(once[i].signal, again[i].signal);
  }
  config::Config strict = price_config();
  // NO at 0.8 can gain at most 1 - 0.8 = 0.2, so a threshold of 0.25 rules it out whatever the
  // forecast says.
  strict.edge_threshold = 0.25;
  const auto screened = price_event(strict, 0, event, forecast, std::nullopt, quotes);
  ASSERT_EQ(screened.size(), 2u);
  EXPECT_FALSE(screened[0].signal);
  EXPECT_EQ(screened[0].prob_yes, once[0].prob_yes);
  // Forecasts that run 5°C warm put the day in the "20°C" bucket.
  const auto biased = price_event(price_config(), 0, event, forecast, 5.0, quotes);
  // Taking 5 off the required members moves 24.8 to 26.3 down to 19.8 to 21.3. Only prob_yes
  // follows the bias.
  EXPECT_GT(biased[0].prob_yes, once[0].prob_yes);
  EXPECT_EQ(biased[0].snapshot.model_prob, once[0].snapshot.model_prob);  // uncalibrated
}

}  // namespace
}  // namespace korrin::driver
