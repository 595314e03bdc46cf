// The scan cycle's decisions over records: the main strategy's gates and caps, trend entries
// and their exits on a reversal, and knockouts by the running extreme.

#include "korrin/cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cycle {
namespace {

using edge::Side;
using paper::EntryReason;

// Tolerance for prices, fees and probabilities that are computed: in doubles 1.0 - 0.65 need not
// equal 0.35 to the last bit. Values that are merely copied from one struct to another are
// compared exactly instead.
constexpr double kNear = 1e-9;

// The limits are tuned to the fixtures: 20 dollars on top of 790 go past the exposure of 800, as
// do 5 on top of 796, and the priority cap of 0.2 lies between the edges 0.15 and 0.45. Changing a
// number here can flip the outcome of those cases.
config::Config base_config() {
  config::Config c;
  c.edge_threshold = 0.02;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  c.max_stake_usd = 50.0;
  c.max_open_exposure_usd = 800.0;
  c.priority_edge_cap = 0.2;
  c.max_open_orders_per_event = 2;
  return c;
}

// One priced bucket as the fixtures write it: YES quotes, the deciding YES probability and
// an optional screened signal.
struct Bucket {
  // The defaults let a case name only the quotes it cares about. The flag `tradable` is no
  // parameter, so a market that has stopped trading is made by copying a bucket and clearing the
  // flag on the copy.
  Bucket(std::string slug, std::string label, std::optional<double> bid, std::optional<double> ask,
         double size = 100.0, double prob_yes = 0.5, std::optional<edge::Signal> signal = {})
      : slug(std::move(slug)),
        label(std::move(label)),
        bid(bid),
        ask(ask),
        size(size),
        prob_yes(prob_yes),
        signal(signal) {}
  std::string slug;
  std::string label;
  std::optional<double> bid;
  std::optional<double> ask;
  double size = 100.0;  // shares at either level
  double prob_yes = 0.5;
  std::optional<edge::Signal> signal;
  bool tradable = true;
};

// A cycle over the buckets: one event per distinct slug (highest temperature), in order of
// first appearance, each bucket's market id "<slug>-<label>".
struct Cycle {
  std::vector<gamma::WeatherEvent> events;
  std::vector<PricedBucket> buckets;

  // Builds events and priced buckets side by side. Each priced bucket refers to its event and
  // market by index, so the links survive the vectors growing. For the slugs a, c, a the events
  // are a (0) and c (1), and the third bucket gets event 0 and bucket 1.
  explicit Cycle(const std::vector<Bucket>& in) {
    for (const Bucket& b : in) {
      std::size_t e = 0;
      while (e < events.size() && events[e].slug != b.slug) ++e;
      // The search ran off the end, so the slug is new. The event appended now sits at index `e`,
      // which is why the code below can use `e` in both cases.
      if (e == events.size()) {
        gamma::WeatherEvent& ev = events.emplace_back();
        ev.slug = b.slug;
        ev.city = "Testville";
      }
      gamma::BucketMarket& m = events[e].buckets.emplace_back();
      m.market_id = b.slug + "-" + b.label;
      m.label = b.label;
      m.closed = !b.tradable;
      PricedBucket& p = buckets.emplace_back();
      p.event = e;
      p.bucket = events[e].buckets.size() - 1;
      p.prob_yes = b.prob_yes;
      p.signal = b.signal;
      // Both levels get the same size. A quote left out leaves its side of the book unset, which
      // is how the cases without a usable book are made.
      if (b.bid) p.book.bid = std::pair{*b.bid, b.size};
      if (b.ask) p.book.ask = std::pair{*b.ask, b.size};
      // The market's probability is the mid of the two quotes, 0.675 for 0.65 and 0.70, and is set
      // only when both exist.
      if (b.bid && b.ask) p.market_prob = (*b.bid + *b.ask) / 2.0;
      store::Snapshot& s = p.snapshot;
      s.event_slug = b.slug;
      s.city = "Testville";
      s.target_date = "2026-07-02";
      s.bucket = b.label;
      s.market_id = m.market_id;
      s.reference_bid = b.bid;
      s.reference_ask = b.ask;
      s.model_prob = b.prob_yes;
      // The corrected and the family probability are shifted by 0.01 in opposite directions, so an
      // order that took one for the other, or for the plain probability, fails its check.
      s.model_prob_corr = b.prob_yes - 0.01;
      s.model_prob_family = b.prob_yes + 0.01;
      s.model_prob_family_corr = b.prob_yes;
      s.forecast_batch_id = 7;
    }
  }
  Priced priced() const { return {events, buckets}; }
};

// Fees by market id (no fee for a market not named), counting every ask.
struct Fees {
  Fees() = default;
  explicit Fees(std::map<std::string, Result<clob::FeeDetails>> fees)
      : by_market(std::move(fees)) {}
  std::map<std::string, Result<clob::FeeDetails>> by_market;
  // The answer for a market without an entry. It is a member because the lookup returns a
  // reference, which needs an object that outlives the call.
  Result<clob::FeeDetails> none = clob::FeeDetails{};
  std::vector<std::string> asked;

  // The returned function holds `this`, so the Fees object must stay in place for as long as the
  // lookup is used. Each call is recorded before the search, so markets without an entry are
  // counted too. The return type is spelled out because a deduced one would drop the reference and
  // copy the result.
  FeeLookup lookup() {
    return [this](const PricedBucket& p) -> const Result<clob::FeeDetails>& {
      asked.push_back(p.snapshot.market_id);
      const auto it = by_market.find(p.snapshot.market_id);
      return it == by_market.end() ? none : it->second;
    };
  }
};

edge::Signal signal(Side side, double price, double prob, double stake = 20.0) {
  return {side, price, prob, prob - price, stake, stake / price};
}

// A book holding `key` already, `held` open orders on event "a", or `stake` in open orders.
paper::OpenBook with_key(paper::OrderKey key) {
  paper::OpenBook b;
  b.ordered.insert(std::move(key));
  return b;
}
paper::OpenBook holding(std::uint64_t held) {
  paper::OpenBook b;
  // The slug is fixed, so this book only limits buckets of event "a".
  b.open_per_event["a"] = held;
  return b;
}
paper::OpenBook staked(double stake) {
  paper::OpenBook b;
  b.stake = stake;
  return b;
}

// The two ways to have no fee. Here the lookup itself returns an error; below it succeeds, but
// with an exponent of 2, and the failure comes when the fee is computed. Main entries give both
// the same reason and differ in `why`, while trend entries give each its own reason.
const Result<clob::FeeDetails> kLookupFailed = fail(ErrorKind::Unavailable, "fees: timeout");
const Result<clob::FeeDetails> kBadCurve = clob::FeeDetails{0.05, 2, false};

// Runs candidates through ranking, gates and caps, and checks three views of the result: the
// decisions in order, the fees that were asked for, and the counts of booked orders.
TEST(CycleMainEntries, GatesAndCapsInRankedOrder) {
  struct Case {
    const char* name;
    std::vector<Bucket> buckets;
    paper::OpenBook book;
    std::map<std::string, Result<clob::FeeDetails>> fees;
    std::uint64_t per_event = 2;
    // (market id, reason) in booking order, and the markets whose fees were asked for.
    std::vector<std::pair<std::string, EntryReason>> want;
    // Pins the order of the gates as well as their result. A duplicate or a full event is refused
    // before the fee lookup and leaves no trace here; the fee gate and the exposure cap come after
    // it, so their markets are listed.
    std::vector<std::string> asked;
    bool why = false;  // a refusal carries the fee's error
  };
  // The signals agree with the quotes. YES on a costs the ask of 0.50 against 0.6, an edge of 0.1.
  // NO on b costs 1 - 0.65 = 0.35 against 1 - 0.2 = 0.8, an edge of 0.45. YES on c has 0.65 - 0.50
  // = 0.15. The buckets a and b share an event, c has its own.
  const Bucket a{"a", "20°C", 0.45, 0.50, 100.0, 0.6, signal(Side::Yes, 0.50, 0.6)};
  const Bucket b{"a", "21°C", 0.65, 0.70, 100.0, 0.2, signal(Side::No, 0.35, 0.8)};
  const Bucket c{"c", "19°C", 0.45, 0.50, 100.0, 0.65, signal(Side::Yes, 0.50, 0.65)};
  // Fields follow the order of Case: buckets, book, fees, orders per event, decisions, fees asked.
  // In the exposure case the stake of 20 on top of 790 makes 810, past the cap of 800.
  const std::vector<Case> cases = {
      {"booked under every cap", {a}, {}, {}, 2, {{"a-20°C", EntryReason::Booked}}, {"a-20°C"}},
      {"a key with any order is a duplicate, no fee asked",
       {a},
       with_key({"a-20°C", Side::Yes}),
       {},
       2,
       {{"a-20°C", EntryReason::Duplicate}},
       {}},
      {"the event holds its cap already",
       {a},
       holding(2),
       {},
       2,
       {{"a-20°C", EntryReason::EventCap}},
       {}},
      // a's edge of 0.1 is in the priority band, b's 0.45 is not: a books first.
      {"the cycle's own booking fills the event",
       {b, a},
       {},
       {},
       1,
       {{"a-20°C", EntryReason::Booked}, {"a-21°C", EntryReason::EventCap}},
       {"a-20°C"}},
      {"fees that could not be had",
       {a},
       {},
       {{"a-20°C", kLookupFailed}},
       2,
       {{"a-20°C", EntryReason::FeeLookupFailed}},
       {"a-20°C"}},
      {"a curve the fee cannot be computed on",
       {a},
       {},
       {{"a-20°C", kBadCurve}},
       2,
       {{"a-20°C", EntryReason::FeeLookupFailed}},
       {"a-20°C"},
       true},
      // 0.4 x 0.5 x 0.5 = 0.1 a share: the net edge of 0.1 is gone.
      {"the fee eats the edge",
       {a},
       {},
       {{"a-20°C", clob::FeeDetails{0.4, 1, false}}},
       2,
       {{"a-20°C", EntryReason::FeeGate}},
       {"a-20°C"}},
      {"past the open exposure",
       {a},
       staked(790.0),
       {},
       2,
       {{"a-20°C", EntryReason::ExposureCap}},
       {"a-20°C"}},
      // c's edge of 0.15 is in the band [.., 0.2) and a-21's 0.45 is not: c goes first.
      {"the priority band ranks before the larger edge",
       {b, c},
       {},
       {},
       2,
       {{"c-19°C", EntryReason::Booked}, {"a-21°C", EntryReason::Booked}},
       {"c-19°C", "a-21°C"}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Cycle cycle(t.buckets);
    config::Config config = base_config();
    config.max_open_orders_per_event = t.per_event;
    Fees fees(t.fees);
    // Each case works on its own copy, so orders booked in one case cannot count against the caps
    // of another.
    paper::OpenBook book = t.book;
    const paper::EntryPlan plan =
        main_entries(cycle.priced(), candidates(cycle.priced()), book, fees.lookup(), config);
    std::vector<std::pair<std::string, EntryReason>> got;
    // Candidates and decisions are parallel: the decision at an index belongs to the candidate at
    // the same index. Refused candidates stay in the plan with their reason, so `got` holds them
    // as well.
    for (std::size_t i = 0; i < plan.decisions.size(); ++i) {
      got.emplace_back(plan.candidates[i].market_id, plan.decisions[i].reason);
      EXPECT_EQ(!plan.decisions[i].why.empty(), t.why);
    }
    EXPECT_EQ(got, t.want);
    EXPECT_EQ(fees.asked, t.asked);
    std::size_t booked = 0;
    // Adds one for each expected booking, as a true comparison counts as 1. The orders built from
    // the plan and the plan's own funnel must both arrive at this number.
    for (const auto& [market, reason] : t.want) booked += reason == EntryReason::Booked;
    EXPECT_EQ(booked_orders(plan).size(), booked);
    EXPECT_EQ(plan.funnel.new_orders, booked);
  }
}

// Sends one NO through both strategies and checks the two orders in a single loop, so a field that
// one path fills differently from the other shows up.
TEST(CycleOrders, ACandidateAndATrendEntryAreBuiltByTheSameFields) {
  // A NO on a-21 (YES 0.2): the side's probabilities are the complements of the snapshot's.
  const Cycle cycle({{"a", "21°C", 0.65, 0.70, 100.0, 0.2, signal(Side::No, 0.35, 0.8)}});
  // At a price of 0.35 this curve costs 0.05 x 0.35 x 0.65 = 0.011375 a share, far less than the
  // edge of 0.45, so the main entry is booked despite the fee.
  const clob::FeeDetails fee{0.05, 1, false};
  Fees fees({{"a-21°C", fee}});
  paper::OpenBook book;
  const auto plan =
      main_entries(cycle.priced(), candidates(cycle.priced()), book, fees.lookup(), base_config());
  const auto orders = booked_orders(plan);
  ASSERT_EQ(orders.size(), 1u);
  const TrendEntry trend =
      trend_entry(cycle.priced(), {&cycle.buckets[0], Side::No, 0.3}, fees.lookup(), 5.0);
  ASSERT_TRUE(trend.order);
  for (const store::NewOrder* o : {&orders[0], &*trend.order}) {
    EXPECT_EQ(o->market_id, "a-21°C");
    EXPECT_EQ(o->city, "Testville");
    EXPECT_EQ(o->target_date, "2026-07-02");
    EXPECT_EQ(o->side, Side::No);
    EXPECT_NEAR(o->model_prob, 0.8, kNear);
    // The complement turns the fixture's shifts around: the snapshot's corrected 0.19 becomes 0.81
    // and its family 0.21 becomes 0.79. A field taken over without the complement would be far
    // off.
    EXPECT_NEAR(*o->model_prob_corr, 0.81, kNear);
    EXPECT_NEAR(*o->model_prob_family, 0.79, kNear);
    EXPECT_NEAR(*o->model_prob_family_corr, 0.8, kNear);
    EXPECT_NEAR(*o->market_prob, 1.0 - 0.675, kNear);
    EXPECT_EQ(o->forecast_batch_id, 7);
    EXPECT_EQ(o->fee_rate, 0.05);
    // The edge leaves the fee out: 0.8 - 0.35 = 0.45. The fee only enters the net edge, checked
    // below for the trend entry.
    EXPECT_NEAR(o->edge, o->model_prob - o->price, kNear);
  }
  // The trend entry spends its cash at 1 - bid with the fee: its net edge is per cash paid.
  const store::NewOrder& t = *trend.order;
  // Five dollars at 0.35 plus the fee of 0.011375 buy about 13.84 shares: some 4.84 for the shares
  // and 0.16 for the fee. Each share then costs 0.361375 in cash, which leaves a net edge of
  // 0.438625.
  EXPECT_NEAR(t.price, 0.35, kNear);
  EXPECT_NEAR(t.usd + t.entry_fee, 5.0, kNear);
  EXPECT_NEAR(t.net_edge, 0.8 - 5.0 / t.shares, kNear);
  const store::NewShadowOrder shadow = shadow_order(t, 0.3);
  EXPECT_EQ(shadow.signal_value, 0.3);
  EXPECT_EQ(shadow.shares, t.shares);
  EXPECT_EQ(shadow.net_edge, t.net_edge);
}

// ---- Trends ----

trend::TrendMetrics rising(double strength) { return {0.02, 0.05, 0.10, strength}; }
// The direction lies in the signs of the three moves, over 30, 60 and 180 minutes. The strength
// stays positive for a falling trend too, so both directions are ranked on one scale.
trend::TrendMetrics falling(double strength) { return {-0.02, -0.05, -0.10, strength}; }

TEST(CycleTrendPicks, TheStrongestTrendingTradableBucketOfEachEvent) {
  struct Case {
    const char* name;
    std::vector<Bucket> buckets;
    // Matched to `buckets` by index, so both lists must have the same length.
    std::vector<trend::TrendMetrics> metrics;                  // per bucket
    std::map<std::string, std::pair<std::string, Side>> want;  // slug -> (bucket, side)
  };
  const Bucket b20{"a", "20°C", 0.4, 0.5}, b21{"a", "21°C", 0.4, 0.5}, c19{"c", "19°C", 0.4, 0.5};
  // Its trend is made the strongest of its event, 0.9 against 0.1, so the other bucket can win
  // only if closed markets are left out.
  Bucket closed21 = b21;
  closed21.tradable = false;
  const std::vector<Case> cases = {
      {"the stronger of two", {b20, b21}, {rising(0.2), falling(0.3)}, {{"a", {"21°C", Side::No}}}},
      {"a tie keeps the first",
       {b20, b21},
       {rising(0.3), rising(0.3)},
       {{"a", {"20°C", Side::Yes}}}},
      {"a move too small on one horizon is no trend", {b20}, {{0.02, 0.02, 0.10, 0.5}}, {}},
      {"a market that no longer trades is never picked",
       {b20, closed21},
       {rising(0.1), rising(0.9)},
       {{"a", {"20°C", Side::Yes}}}},
      {"one pick per event",
       {b20, c19},
       {rising(0.1), falling(0.1)},
       {{"a", {"20°C", Side::Yes}}, {"c", {"19°C", Side::No}}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Cycle cycle(t.buckets);
    TrendIndex trends;
    // The index is keyed by event slug and bucket label, the same pair the priced buckets carry in
    // their snapshots. With another spelling the bucket would count as having no trend.
    for (std::size_t i = 0; i < t.buckets.size(); ++i) {
      trends.emplace(std::pair{t.buckets[i].slug, t.buckets[i].label}, t.metrics[i]);
    }
    std::map<std::string, std::pair<std::string, Side>> got;
    for (const auto& [slug, pick] : trend_picks(cycle.priced(), trends)) {
      got.emplace(slug, std::pair{pick.bucket->snapshot.bucket, pick.side});
    }
    EXPECT_EQ(got, t.want);
  }
}

TEST(CycleTrendIndex, EveryHorizonMustBeInReach) {
  // A fixed instant in place of the real clock, so the ages of the history points are exact on
  // every run.
  const auto now = clock::WallTime{std::chrono::hours(24 * 365 * 56)};
  const auto at = [&](int minutes, double mid) {
    return trend::PricePoint{now - std::chrono::minutes(minutes), mid};
  };
  struct Case {
    const char* name;
    // In the first case the current mid of 0.575 lies above the points by 0.175, 0.075 and 0.025.
    // The others lack only a usable 180-minute point: one has none, in the other it is 205 minutes
    // old, 25 past the mark.
    std::vector<trend::PricePoint> history;
    std::optional<Side> want;
  };
  // This cycle's quotes 0.55/0.60 add a mid of 0.575 now.
  const std::vector<Case> cases = {
      {"rising on 30, 60 and 180 minutes", {at(180, 0.40), at(60, 0.50), at(30, 0.55)}, Side::Yes},
      {"no point near 180 minutes ago", {at(60, 0.50), at(30, 0.55)}, std::nullopt},
      {"the 180-minute point too old by more than 20 minutes",
       {at(205, 0.40), at(60, 0.50), at(30, 0.55)},
       std::nullopt},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Cycle cycle({{"a", "20°C", 0.55, 0.60}});
    const store::PriceHistory history{{{"a", "20°C"}, t.history}};
    const TrendIndex trends = trend_index(cycle.buckets, history, now);
    const TrendPicks picks = trend_picks(cycle.priced(), trends);
    // With a single bucket there is at most one pick, and the first element is read only once the
    // picks are known not to be empty.
    EXPECT_EQ(picks.empty() ? std::nullopt : std::optional(picks.begin()->second.side), t.want);
  }
}

TEST(CycleTrendEntries, BookFeeFillAndTheMainStrategysCaps) {
  struct Case {
    const char* name;
    Bucket bucket;
    Side side;
    std::optional<Result<clob::FeeDetails>> fee;  // absent: no fee
    // Chooses the function under test. The main strategy's path adds duplicates, the event cap and
    // the exposure cap to the checks on book, fee and fill.
    bool main = false;                            // as the main strategy's entry
    paper::OpenBook book;
    TrendReason want;
    double price = 0.0;  // of the entry, when entered
    // One lookup is the normal case. Zero marks the refusals that come before the fee: an unusable
    // book, a duplicate and a full event.
    std::size_t asked = 1;
  };
  const Bucket quoted{"a", "20°C", 0.55, 0.60, 100.0, 0.7};
  Bucket thin = quoted;
  thin.size = 8.0;  // five dollars at 0.60 want 8.33 shares
  // Tested with a YES, which would buy at the ask that is still there: the entry needs both
  // quotes, not just the one it trades at.
  Bucket no_bid = quoted;
  no_bid.bid.reset();
  Bucket crossed = quoted;
  crossed.bid = 0.61;
  const paper::OrderKey key{"a-20°C", Side::Yes};
  // NO pays 1 - 0.55 = 0.45. In the exposure case the 5 dollars on top of 796 make 801, past the
  // cap of 800, and the fee has been asked for by then.
  const std::vector<Case> cases = {
      {"YES at the ask", quoted, Side::Yes, {}, false, {}, TrendReason::Entered, 0.60},
      {"NO at one minus the bid", quoted, Side::No, {}, false, {}, TrendReason::Entered, 0.45},
      {"no bid: no book, no fee asked",
       no_bid,
       Side::Yes,
       {},
       false,
       {},
       TrendReason::NoBook,
       0.0,
       0},
      {"a crossed book", crossed, Side::Yes, {}, false, {}, TrendReason::NoBook, 0.0, 0},
      {"fees that could not be had",
       quoted,
       Side::Yes,
       kLookupFailed,
       false,
       {},
       TrendReason::FeeLookupFailed},
      {"a curve the fee cannot be computed on",
       quoted,
       Side::Yes,
       kBadCurve,
       false,
       {},
       TrendReason::FeeError},
      {"the cash does not fit the visible size",
       thin,
       Side::Yes,
       {},
       false,
       {},
       TrendReason::NoFill},
      {"the main strategy holds the key",
       quoted,
       Side::Yes,
       {},
       true,
       with_key(key),
       TrendReason::Duplicate,
       0.0,
       0},
      {"the main strategy's event is full",
       quoted,
       Side::Yes,
       {},
       true,
       holding(2),
       TrendReason::EventCap,
       0.0,
       0},
      {"past the main strategy's exposure",
       quoted,
       Side::Yes,
       {},
       true,
       staked(796.0),
       TrendReason::ExposureCap},
      {"the main strategy's entry", quoted, Side::Yes, {}, true, {}, TrendReason::Entered, 0.60},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Cycle cycle({t.bucket});
    Fees fees;
    if (t.fee) fees.by_market.emplace("a-20°C", *t.fee);
    const TrendPick pick{&cycle.buckets[0], t.side, 0.25};
    TrendEntry got;
    paper::OpenBook book = t.book;
    if (t.main) {
      const auto entries = main_trend_entries(cycle.priced(), {{"a", pick}}, book, fees.lookup(),
                                              base_config(), 5.0);
      // A refused pick still yields an entry, with its reason and market id but no order, so the
      // size is one in every case.
      ASSERT_EQ(entries.size(), 1u);
      got = entries[0];
    } else {
      got = trend_entry(cycle.priced(), pick, fees.lookup(), 5.0);
    }
    EXPECT_EQ(got.reason, t.want) << as_str(got.reason);
    EXPECT_EQ(got.market_id, "a-20°C");
    EXPECT_EQ(fees.asked.size(), t.asked);
    EXPECT_EQ(got.order.has_value(), t.want == TrendReason::Entered);
    // Only a fee that cannot be computed carries an explanation. A failed lookup is told by its
    // reason alone.
    EXPECT_EQ(!got.why.empty(), t.want == TrendReason::FeeError);
    if (got.order) {
      EXPECT_NEAR(got.order->price, t.price, kNear);
      EXPECT_NEAR(got.order->usd, 5.0, kNear);  // no fee
      // The main strategy's book takes its entry.
      if (t.main) {
        EXPECT_NEAR(book.stake, t.book.stake + 5.0, kNear);
      }
    }
  }
}

TEST(CycleTrendEntries, EveryPricedEventIsSeenOnceWithOrWithoutAPick) {
  // Event a has two buckets and no pick, c has one bucket and a pick. The expected two results
  // show that events are counted rather than buckets, and that an event without a pick is still
  // reported.
  const Cycle cycle({{"a", "20°C", 0.55, 0.60}, {"a", "21°C", 0.1, 0.2}, {"c", "19°C", 0.3, 0.4}});
  const TrendPicks picks{{"c", {&cycle.buckets[2], Side::No, 0.4}}};
  Fees fees;
  const auto events = trend_entries(cycle.priced(), picks, fees.lookup(), 5.0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_slug, "a");
  EXPECT_FALSE(events[0].entry);
  EXPECT_EQ(events[1].event_slug, "c");
  ASSERT_TRUE(events[1].entry && events[1].entry->order);
  EXPECT_EQ(events[1].entry->strength, 0.4);
}

// ---- Exits ----

TEST(CycleReversalExits, AReversedTrendClosesAtTheSidesExitPrice) {
  struct Case {
    const char* name;
    Side side;
    std::optional<trend::TrendMetrics> metrics;
    // Differs from the priced bucket in one case only, which is how a position whose bucket is
    // absent from the cycle is made.
    std::string bucket = "20°C";  // of the held position
    Bucket priced{"a", "20°C", 0.35, 0.40};
    std::optional<double> fee_rate;
    std::int64_t fee_exponent = 1;
    ExitReason want;
    double exit_price = 0.0;
    double exit_fee = 0.0;
  };
  // Tested with a YES, which would sell at the bid that is still there: an exit needs both quotes
  // as well.
  Bucket no_ask{"a", "20°C", 0.35, std::nullopt};
  // The position is 20 shares for 10 dollars. Selling at 0.35 gives 7 and a loss of 3, at 0.60 it
  // gives 12 and a gain of 2. With the stored rate the exit fee is 20 x 0.05 x 0.35 x 0.65 =
  // 0.2275.
  const std::vector<Case> cases = {
      {"YES sells at the bid",
       Side::Yes,
       falling(0.1),
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::Closed,
       0.35},
      {"NO sells at one minus the ask",
       Side::No,
       rising(0.1),
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::Closed,
       0.60},
      {"the stored fee is charged on the exit",
       Side::Yes,
       falling(0.1),
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       0.05,
       1,
       ExitReason::Closed,
       0.35,
       20.0 * 0.05 * 0.35 * 0.65},
      {"a trend still running its way",
       Side::Yes,
       rising(0.1),
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::NotReversed},
      {"a 60-minute move too small",
       Side::Yes,
       trend::TrendMetrics{-0.01, -0.02, 0.2, 0.1},
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::NotReversed},
      {"no metrics for the bucket",
       Side::Yes,
       std::nullopt,
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::NoTrend},
      {"its bucket was not priced",
       Side::Yes,
       falling(0.1),
       "21°C",
       {"a", "20°C", 0.35, 0.40},
       {},
       1,
       ExitReason::NotPriced},
      {"no usable book", Side::Yes, falling(0.1), "20°C", no_ask, {}, 1, ExitReason::NoBook},
      {"a stored curve the fee cannot be computed on",
       Side::Yes,
       falling(0.1),
       "20°C",
       {"a", "20°C", 0.35, 0.40},
       0.05,
       2,
       ExitReason::FeeError},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Cycle cycle({t.priced});
    TrendIndex trends;
    // Keyed by the held bucket and not by the priced one, so in the case of an unpriced bucket the
    // metrics are present and the price is the only thing missing.
    if (t.metrics) trends.emplace(std::pair{std::string("a"), t.bucket}, *t.metrics);
    store::OpenOrder row;
    row.ledger = store::Ledger::Shadow;
    row.id = 41;
    row.event_slug = "a";
    row.bucket = t.bucket;
    row.side = t.side;
    row.shares = 20.0;
    row.usd = 10.0;
    row.fee_rate = t.fee_rate;
    row.fee_exponent = t.fee_exponent;
    const std::vector<store::OpenOrder> rows{row};
    const auto exits = reversal_exits(rows, cycle.priced(), trends);
    // Each position gets a result whether or not it closes; the reason tells why it stays open.
    ASSERT_EQ(exits.size(), 1u);
    const Exit& e = exits[0];
    EXPECT_EQ(e.id, 41);
    EXPECT_EQ(e.reason, t.want) << as_str(e.reason);
    EXPECT_EQ(!e.why.empty(), t.want == ExitReason::FeeError);
    ASSERT_EQ(e.close.has_value(), t.want == ExitReason::Closed);
    if (!e.close) continue;
    EXPECT_NEAR(e.close->exit_price, t.exit_price, kNear);
    // The fee is not taken off here: the case with a fee loses the same 3 dollars as the one
    // without, and its fee is reported separately in `exit_fee`.
    EXPECT_NEAR(e.close->pnl, 20.0 * t.exit_price - 10.0, kNear);
    EXPECT_NEAR(e.close->exit_fee, t.exit_fee, kNear);
    EXPECT_EQ(e.close->reason, "trend_reversal");
  }
}

// A day's highest can only rise and its lowest only fall, so a position is knocked out once no
// later reading can save it. With a highest of 21, YES on 20 has lost for good, while YES on 21
// has not, as the day may get warmer still.
TEST(CycleKnockouts, ARunningExtremeThatDecidedTheBucketAgainstTheSide) {
  using gamma::ExtremeKind;
  struct Case {
    const char* name;
    ExtremeKind kind;
    std::string bucket;
    Side side;
    // Rounded in the unit of the label: 20.6 °C is 69.08 °F, which settles as 69 and is past the
    // bucket 66-67°F. For the lowest, 10.4 °C settles as 10 and is under the bucket of 11.
    double extreme;  // degrees Celsius so far today
    bool knocked;
  };
  // 20.6 °C settles as 21.
  const std::vector<Case> cases = {
      {"highest: YES on a bucket passed", ExtremeKind::Highest, "20°C", Side::Yes, 20.6, true},
      {"highest: NO on a bucket passed wins", ExtremeKind::Highest, "20°C", Side::No, 20.6, false},
      {"highest: the bucket reached may still be passed", ExtremeKind::Highest, "21°C", Side::Yes,
       20.6, false},
      {"highest: NO on an open top bucket reached", ExtremeKind::Highest, "21°C or higher",
       Side::No, 20.6, true},
      {"highest: YES on a low tail passed", ExtremeKind::Highest, "19°C or below", Side::Yes, 20.6,
       true},
      {"highest: a bucket not yet reached", ExtremeKind::Highest, "23°C", Side::Yes, 20.6, false},
      {"lowest: YES on a bucket gone under", ExtremeKind::Lowest, "11°C", Side::Yes, 10.4, true},
      {"lowest: NO on a low tail reached", ExtremeKind::Lowest, "10°C or below", Side::No, 10.4,
       true},
      {"lowest: the bucket reached may still be gone under", ExtremeKind::Lowest, "10°C", Side::Yes,
       10.4, false},
      {"a label that does not parse is left alone", ExtremeKind::Highest, "warm", Side::Yes, 30.0,
       false},
      {"Fahrenheit labels round the extreme in °F", ExtremeKind::Highest, "66-67°F", Side::Yes,
       20.6, true},  // 69.08 °F
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    store::OpenOrder order;
    order.bucket = t.bucket;
    order.side = t.side;
    order.usd = 12.5;
    const auto close = knockout(order, t.kind, t.extreme);
    ASSERT_EQ(close.has_value(), t.knocked);
    if (!close) continue;
    EXPECT_EQ(close->exit_price, 0.0);
    // The whole stake is lost: nothing is paid out and no exit fee is charged. Exact comparison
    // works, as 12.5 has an exact binary form.
    EXPECT_EQ(close->pnl, -12.5);
    EXPECT_EQ(close->exit_fee, 0.0);
    EXPECT_EQ(close->reason, "knockout");
  }
}

TEST(CycleKnockouts, EarlyExitsNameTheirPositionsInOrder) {
  std::vector<store::OpenOrder> orders(3);
  orders[0].bucket = "21°C";  // still open
  orders[1].bucket = "20°C";  // lost
  orders[2].bucket = "19°C";  // lost
  const auto exits = early_exits(orders, gamma::ExtremeKind::Highest, 20.6);
  ASSERT_EQ(exits.size(), 2u);
  // `order` is the position's index in the list passed in, not its place among the exits.
  // Positions still open are left out, so the two differ: the first exit names index 1.
  EXPECT_EQ(exits[0].order, 1u);
  EXPECT_EQ(exits[1].order, 2u);
}

}  // namespace
}  // namespace korrin::cycle
