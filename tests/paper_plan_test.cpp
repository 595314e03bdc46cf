// Entry planning: the duplicate rule, the per-event cap, the fee gate and the exposure cap, in
// the order a cycle applies them, and the funnel they count.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "korrin/paper.h"

namespace korrin::paper {
namespace {

using clob::FeeDetails;
using edge::Side;

// Threshold 0.05, Kelly 0.25 of 1000, stake cap 50, two open orders per event, 100 of exposure.
config::Config plan_config() {
  config::Config c;
  c.edge_threshold = 0.05;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  c.max_stake_usd = 50.0;
  c.max_open_exposure_usd = 100.0;
  c.max_open_orders_per_event = 2;
  c.priority_edge_cap = 0.2;
  return c;
}

// A YES signal at 0.5 with probability 0.6: 20 shares for 10 US dollars.
OrderCandidate candidate(std::string event, std::string market, double edge = 0.1,
                         Side side = Side::Yes) {
  OrderCandidate c;
  c.event_slug = std::move(event);
  c.market_id = std::move(market);
  c.bucket = c.market_id;
  c.signal = {side, 0.5, 0.5 + edge, edge, 10.0, 20.0};
  return c;
}

TEST(EntryRefusal, DuplicateBeforeTheEventCap) {
  const config::Config config = plan_config();
  OpenBook book;
  book.ordered.insert({"m1", Side::No});
  book.open_per_event = {{"full", 2}, {"one", 1}};
  struct Case {
    const char* name;
    OrderKey key;
    const char* event;
    std::optional<EntryReason> want;
  };
  const Case cases[] = {
      {"free market and event", {"m2", Side::Yes}, "other", std::nullopt},
      {"ordered key", {"m1", Side::No}, "other", EntryReason::Duplicate},
      {"other side of an ordered market", {"m1", Side::Yes}, "other", std::nullopt},
      {"event below its cap", {"m2", Side::Yes}, "one", std::nullopt},
      {"event at its cap", {"m2", Side::Yes}, "full", EntryReason::EventCap},
      {"ordered key on a full event", {"m1", Side::No}, "full", EntryReason::Duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_refusal(book, c.key, c.event, config), c.want);
  }
}

TEST(ExposureAllows, UpToTheCapInclusive) {
  const config::Config config = plan_config();  // 100 of exposure
  OpenBook book;
  book.stake = 90.0;
  struct Case {
    const char* name;
    double usd;
    double fee;
    bool want;
  };
  const Case cases[] = {
      {"below the cap", 5.0, 1.0, true},
      {"exactly at the cap", 9.5, 0.5, true},
      {"past the cap by the fee", 10.0, 0.25, false},
      {"past the cap", 20.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exposure_allows(book, c.usd, c.fee, config), c.want);
  }
}

TEST(SizeEntry, FeeLookupFeeGateExposureAndBooking) {
  const config::Config config = plan_config();
  const edge::Signal signal{Side::Yes, 0.5, 0.6, 0.1, 10.0, 20.0};
  OpenBook roomy;
  OpenBook tight;
  tight.stake = 95.0;
  struct Case {
    const char* name;
    const OpenBook* book;
    Result<FeeDetails> fee;
    EntryReason want;
    bool has_why;
  };
  const Case cases[] = {
      {"lookup failed", &roomy, fail(ErrorKind::Unavailable, "fees unavailable"),
       EntryReason::FeeLookupFailed, false},
      {"fee cannot be computed", &roomy, FeeDetails{0.05, 2, false}, EntryReason::FeeLookupFailed,
       true},
      // 0.25 x 0.5 x 0.5 = 0.0625 a share: a net edge of 0.0375, below 0.05.
      {"net edge below the threshold", &roomy, FeeDetails{0.25, 1, false}, EntryReason::FeeGate,
       false},
      {"no room for the stake", &tight, FeeDetails{0.0, 1, false}, EntryReason::ExposureCap, false},
      {"booked", &roomy, FeeDetails{0.0, 1, false}, EntryReason::Booked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryDecision d = size_entry(*c.book, signal, c.fee, config);
    EXPECT_EQ(d.reason, c.want);
    EXPECT_EQ(!d.why.empty(), c.has_why);
    EXPECT_EQ(d.order.has_value(), c.want == EntryReason::Booked);
    EXPECT_EQ(d.fee.has_value(), c.want == EntryReason::Booked);
  }
}

TEST(SizeEntry, BookedOrderIsTheFeeAdjustedOne) {
  const config::Config config = plan_config();
  const edge::Signal signal{Side::No, 0.5, 0.6, 0.1, 10.0, 20.0};
  const FeeDetails fee{0.05, 1, false};
  const EntryDecision d = size_entry(OpenBook{}, signal, fee, config);
  ASSERT_EQ(d.reason, EntryReason::Booked);
  EXPECT_EQ(d.order, *fee_adjusted_order(signal, fee, config));
  EXPECT_EQ(d.fee, fee);
}

TEST(AddEntry, CountsAgainstEveryCap) {
  OpenBook book;
  book.stake = 10.0;
  book.open_per_event = {{"e", 1}};
  add_entry(book, {"m", Side::No}, "e", 5.5);
  add_entry(book, {"n", Side::Yes}, "f", 1.0);
  EXPECT_DOUBLE_EQ(book.stake, 16.5);
  EXPECT_EQ(book.open_per_event.at("e"), 2u);
  EXPECT_EQ(book.open_per_event.at("f"), 1u);
  EXPECT_TRUE(book.ordered.contains(OrderKey{"m", Side::No}));
  EXPECT_FALSE(book.ordered.contains(OrderKey{"m", Side::Yes}));
}

// A cycle's plan: each candidate decided in ranked order against the book as the earlier
// entries left it, every decision counted once.
TEST(PlanEntries, DecidesRankedCandidatesAgainstTheGrowingBook) {
  config::Config config = plan_config();
  config.max_open_exposure_usd = 30.0;
  const Result<FeeDetails> no_fee = FeeDetails{0.0, 1, false};
  const Result<FeeDetails> lookup_failed = fail(ErrorKind::Unavailable, "fees unavailable");
  const Result<FeeDetails> steep = FeeDetails{0.5, 1, false};  // 0.125 a share at 0.5
  const std::map<std::string, const Result<FeeDetails>*> fees = {
      {"dup", &no_fee}, {"a1", &no_fee},           {"a2", &no_fee},
      {"a3", &no_fee},  {"nofee", &lookup_failed}, {"gate", &steep},
      {"b1", &no_fee},  {"c1", &no_fee},           {"past", &no_fee},
  };
  std::vector<std::string> looked_up;
  const FeeLookup fee_of = [&](const OrderCandidate& c) -> const Result<FeeDetails>& {
    looked_up.push_back(c.market_id);
    return *fees.at(c.market_id);
  };
  OpenBook book;
  book.ordered.insert({"dup", Side::Yes});
  book.stake = 5.0;
  // Edges decide the order: larger first within the preferred band (below 0.2), then the rest.
  std::vector<OrderCandidate> candidates = {
      candidate("c", "c1", 0.11),   // fourth: the exposure room is gone by then
      candidate("a", "a3", 0.17),   // third on event a: the event cap
      candidate("a", "dup", 0.19),  // the ordered key
      candidate("a", "a1", 0.18),    candidate("a", "a2", 0.175),
      candidate("b", "nofee", 0.16), candidate("b", "gate", 0.15),
      candidate("b", "b1", 0.12),    candidate("d", "past", 0.3),  // past the band: last
      // Each booked entry costs 10 US dollars: two fit into the 25 left of the exposure cap.
  };
  const EntryPlan plan = plan_entries(candidates, book, fee_of, config);
  struct Want {
    const char* market;
    EntryReason reason;
  };
  const Want want[] = {
      {"dup", EntryReason::Duplicate},
      {"a1", EntryReason::Booked},
      {"a2", EntryReason::Booked},
      {"a3", EntryReason::EventCap},
      {"nofee", EntryReason::FeeLookupFailed},
      {"gate", EntryReason::FeeGate},
      {"b1", EntryReason::ExposureCap},
      {"c1", EntryReason::ExposureCap},
      {"past", EntryReason::ExposureCap},
  };
  ASSERT_EQ(plan.decisions.size(), std::size(want));
  ASSERT_EQ(plan.candidates.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].market);
    EXPECT_EQ(plan.candidates[i].market_id, want[i].market);
    EXPECT_EQ(plan.decisions[i].reason, want[i].reason);
  }
  // No fee is looked up for a candidate refused before pricing.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"a1", "a2", "nofee", "gate", "b1", "c1", "past"}));
  Funnel funnel;
  funnel.candidate_count = 9;
  funnel.priority_candidate_count = 8;
  funnel.duplicate_skipped = 1;
  funnel.event_cap_skipped = 1;
  funnel.fee_lookup_failed = 1;
  funnel.fee_gate_skipped = 1;
  funnel.exposure_cap_skipped = 3;
  funnel.new_orders = 2;
  EXPECT_EQ(plan.funnel, funnel);
  // The booked entries are in the book: 5 + 2 x 10.
  EXPECT_DOUBLE_EQ(book.stake, 25.0);
  EXPECT_EQ(book.open_per_event.at("a"), 2u);
  EXPECT_TRUE(book.ordered.contains(OrderKey{"a2", Side::Yes}));
}

TEST(EntryReason, NamesEveryReason) {
  const std::pair<EntryReason, const char*> cases[] = {
      {EntryReason::Duplicate, "duplicate"},
      {EntryReason::EventCap, "event_cap"},
      {EntryReason::FeeLookupFailed, "fee_lookup_failed"},
      {EntryReason::FeeGate, "fee_gate"},
      {EntryReason::ExposureCap, "exposure_cap"},
      {EntryReason::Booked, "booked"},
  };
  for (const auto& [reason, name] : cases) EXPECT_STREQ(as_str(reason), name);
}

}  // namespace
}  // namespace korrin::paper
