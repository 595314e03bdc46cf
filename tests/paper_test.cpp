// Fee-adjusted orders, fixed-cash fills, side book views and candidate ranking.

#include "korrin/paper.h"

#include <gtest/gtest.h>

#include <limits>

namespace korrin::paper {
namespace {

using clob::FeeDetails;
using clob::TopOfBook;
using edge::Side;
using edge::Signal;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Threshold 0.08, Kelly fraction 0.25, bankroll 1000, stake cap 50.
config::Config sizing_config(double edge_threshold = 0.08) {
  config::Config c;
  // The threshold varies by case: -1 lets a negative net edge past this gate, so the refusal has
  // to come from the effective price. There the fee of 2.0 x 0.5 x 0.5 = 0.5 a share lifts the
  // price from 0.5 to 1.0, and the net edge is 0.99 - 1.0 = -0.01.
  c.edge_threshold = edge_threshold;
  c.kelly_fraction = 0.25;
  c.bankroll_usd = 1000.0;
  // Without a fee, Kelly cash is 1000 x 0.25 x 0.1 / 0.5 = 50, which just meets this cap and gives
  // the signal's own 100 shares. With the 0.05 fee the cash drops to 44.87 and the cap no longer
  // binds.
  c.max_stake_usd = 50.0;
  return c;
}

TEST(FeeAdjustedOrder, ResizesOnTheNetEdge) {
  struct Case {
    const char* name;
    Signal signal;
    FeeDetails fee;
    double edge_threshold;
    // Empty means that no order is placed, which is a normal outcome. Fee errors travel in the
    // outer Result instead and have their own test below.
    std::optional<FeeAdjustedOrder> want;
  };
  const FeeDetails fee{0.05, 1, false};
  // Fee 0.0125 per share at 0.5: effective price 0.5125, net edge 0.0875, Kelly cash
  // 1000 x 0.25 x 0.0875 / 0.4875 = 44.87, so 87.55 shares.
  const FeeAdjustedOrder half{87.55472170106319, 43.77736085053159, 1.09443402126329, 0.0875};
  // YES and NO expect the same order, since the sizing works from the signal's price and
  // probability whichever side they belong to. A signal of 10 shares caps the 87.55 that Kelly
  // would allow, and the fee shrinks with it: 10 x 0.0125 = 0.125. A probability of 0.585 leaves
  // 0.585 - 0.5125 = 0.0725, under 0.08, so there is no order.
  const Case cases[] = {
      {"YES at half", {Side::Yes, 0.5, 0.6, 0.1, 50.0, 100.0}, fee, 0.08, half},
      {"NO at half", {Side::No, 0.5, 0.6, 0.1, 50.0, 100.0}, fee, 0.08, half},
      {"never more shares than the signal",
       {Side::Yes, 0.5, 0.6, 0.1, 5.0, 10.0},
       fee,
       0.08,
       FeeAdjustedOrder{10.0, 5.0, 0.125, 0.0875}},
      {"no fee keeps the signal",
       {Side::No, 0.5, 0.6, 0.1, 50.0, 100.0},
       {0.0, 1, false},
       0.08,
       FeeAdjustedOrder{100.0, 50.0, 0.0, 0.1}},
      {"fee pushes the net edge below the threshold",
       {Side::Yes, 0.5, 0.585, 0.085, 50.0, 100.0},
       fee,
       0.08,
       std::nullopt},
      {"effective price of 1",
       {Side::Yes, 0.5, 0.99, 0.49, 50.0, 100.0},
       {2.0, 1, false},
       -1.0,
       std::nullopt},
      {"signal without shares", {Side::Yes, 0.5, 0.6, 0.1, 0.0, 0.0}, fee, 0.08, std::nullopt},
      {"NaN probability", {Side::Yes, 0.5, kNaN, kNaN, 50.0, 100.0}, fee, 0.08, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fee_adjusted_order(c.signal, c.fee, sizing_config(c.edge_threshold));
    // A failed ASSERT returns from the test, so the later cases do not run. EXPECT would carry on
    // and dereference a missing value below.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.want.has_value());
    // The check above has made got and want agree, so past this line both hold an order.
    if (!*got) continue;
    const FeeAdjustedOrder& o = **got;
    EXPECT_NEAR(o.shares, c.want->shares, 1e-9);
    EXPECT_NEAR(o.usd, c.want->usd, 1e-9);
    EXPECT_NEAR(o.entry_fee, c.want->entry_fee, 1e-12);
    EXPECT_NEAR(o.net_edge, c.want->net_edge, 1e-12);
  }
}

TEST(FeeAdjustedOrder, PassesFeeErrorsUp) {
  // The same signal books an order under exponent 1, so the exponent alone causes this error.
  const Signal signal{Side::No, 0.5, 0.6, 0.1, 50.0, 100.0};
  const auto unsupported = fee_adjusted_order(signal, {0.05, 2, false}, sizing_config());
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message, "unsupported CLOB fee exponent 2 (rate 0.05)");

  // The expected text says shares=1, not 100: the fee is worked out for a single share to get the
  // effective price. A price outside the valid range must surface as an error, not as an empty
  // order.
  const Signal bad_price{Side::Yes, 1.5, 2.0, 0.5, 50.0, 100.0};
  const auto invalid = fee_adjusted_order(bad_price, {0.05, 1, false}, sizing_config());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message,
            "invalid fee inputs: shares=1, price=1.5, fee=FeeDetails { rate: 0.05, exponent: 1, "
            "taker_only: false }");
}

TEST(FixedCashFill, SpendsTheCashFeeIncluded) {
  struct Case {
    const char* name;
    double price;
    double depth_shares;
    FeeDetails fee;
    double total_cash;
    // Shares are total_cash / (price + fee per share): 5 / 0.612 = 8.1699 and 5 / 0.412 = 12.1359.
    // Cash and fee are not listed because the loop derives them from the shares. Empty means no
    // fill: a book too thin for the whole sum gives nothing, not a partial fill.
    std::optional<double> want_shares;
  };
  const FeeDetails fee{0.05, 1, false};
  const FeeDetails free{0.0, 1, false};
  // A depth short by 5e-10 still fills and one short by 2e-9 does not; the tolerated fill reports
  // the full 10 shares instead of being cut to the depth. NaN price and infinite cash must end as
  // an empty fill, not an error. Comparisons with NaN are false, so a check that refuses on price
  // >= 1 would let NaN through.
  const Case cases[] = {
      {"fee 0.012 per share at 0.60", 0.60, 100.0, fee, 5.0, 8.169934640522875},
      {"same fee per share at the mirror price", 0.40, 100.0, fee, 5.0, 12.135922330097088},
      {"no fee", 0.5, 100.0, free, 5.0, 10.0},
      {"fits within the tolerance", 0.5, 10.0 - 5e-10, free, 5.0, 10.0},
      {"exactly the depth", 0.5, 10.0, free, 5.0, 10.0},
      {"depth too small", 0.60, 1.0, fee, 5.0, std::nullopt},
      {"beyond the tolerance", 0.5, 10.0 - 2e-9, free, 5.0, std::nullopt},
      {"no depth", 0.5, 0.0, fee, 5.0, std::nullopt},
      {"negative depth", 0.5, -1.0, fee, 5.0, std::nullopt},
      {"effective price of 1", 1.0, 100.0, free, 5.0, std::nullopt},
      {"NaN price without fee", kNaN, 100.0, free, 5.0, std::nullopt},
      {"infinite cash", 0.5, 100.0, fee, kInf, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fixed_cash_fill(c.price, c.depth_shares, c.fee, c.total_cash);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->has_value(), c.want_shares.has_value());
    if (!*got) continue;
    const FixedCashFill& f = **got;
    EXPECT_NEAR(f.shares, *c.want_shares, 1e-9);
    EXPECT_NEAR(f.usd, f.shares * c.price, 1e-12);
    EXPECT_NEAR(f.entry_fee, *c.fee.taker_fee_usd(f.shares, c.price), 1e-12);
    // Price cost and fee together use up the budget: 8.1699 x 0.60 = 4.902 plus 8.1699 x 0.012 =
    // 0.098 makes 5.
    EXPECT_NEAR(f.usd + f.entry_fee, c.total_cash, 1e-9);
  }
}

TEST(FixedCashFill, PassesFeeErrorsUp) {
  const auto unsupported = fixed_cash_fill(0.6, 100.0, {0.05, 2, false}, 5.0);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message, "unsupported CLOB fee exponent 2 (rate 0.05)");

  // Negative cash divides into -5 / 0.612 = -8.1699 shares, and the fee calculation rejects that
  // count. The result is an error, unlike the empty fill for infinite cash.
  const auto negative_cash = fixed_cash_fill(0.6, 100.0, {0.05, 1, false}, -5.0);
  ASSERT_FALSE(negative_cash.has_value());
  EXPECT_EQ(negative_cash.error().message,
            "invalid fee inputs: shares=-8.169934640522875, price=0.6, fee=FeeDetails { rate: "
            "0.05, exponent: 1, taker_only: false }");
}

TEST(SideBook, Views) {
  struct Case {
    const char* name;
    TopOfBook book;
    Side side;
    std::optional<SideBook> want;
  };
  // The bid comes first, as price then size. Buying NO enters at 1 - 0.39 = 0.61 for the 20 shares
  // bid and exits at 1 - 0.41 = 0.59 against the 30 shares offered, so the sizes swap along with
  // the prices.
  const TopOfBook book{{{0.39, 20.0}}, {{0.41, 30.0}}};
  // Both quotes are required even when the side would enter on the one present: YES with no bid is
  // refused although the ask is there. The bid must lie strictly below the ask, so a locked book
  // at 0.41 fails like a crossed one.
  const Case cases[] = {
      {"YES buys at the ask", book, Side::Yes, SideBook{0.41, 0.39, 30.0, 20.0}},
      {"NO mirrors the YES book", book, Side::No, SideBook{0.61, 0.59, 20.0, 30.0}},
      {"locked book", {{{0.41, 20.0}}, {{0.41, 30.0}}}, Side::Yes, std::nullopt},
      {"crossed book", {{{0.42, 20.0}}, {{0.41, 30.0}}}, Side::No, std::nullopt},
      {"no bid", {std::nullopt, {{0.41, 30.0}}}, Side::Yes, std::nullopt},
      {"no ask", {{{0.39, 20.0}}, std::nullopt}, Side::No, std::nullopt},
      {"bid of 0", {{{0.0, 20.0}}, {{0.41, 30.0}}}, Side::No, std::nullopt},
      {"ask of 1", {{{0.39, 20.0}}, {{1.0, 30.0}}}, Side::Yes, std::nullopt},
      {"NaN bid", {{{kNaN, 20.0}}, {{0.41, 30.0}}}, Side::Yes, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = side_book(c.book, c.side);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // Mirrored prices come from a subtraction and may differ from the literal in the last bits;
    // sizes carry over unchanged and are compared exactly.
    EXPECT_DOUBLE_EQ(got->entry_price, c.want->entry_price);
    EXPECT_DOUBLE_EQ(got->exit_price, c.want->exit_price);
    EXPECT_EQ(got->entry_size, c.want->entry_size);
    EXPECT_EQ(got->exit_size, c.want->exit_size);
  }
}

OrderCandidate candidate(const char* slug, double edge, const char* bucket = "20°C",
                         const char* market_id = "") {
  OrderCandidate c;
  c.event_slug = slug;
  c.bucket = bucket;
  c.market_id = market_id;
  // The probability follows the edge, so a NaN edge also makes the probability NaN.
  c.signal = Signal{Side::No, 0.5, 0.5 + edge, edge, 10.0, 20.0};
  return c;
}

// The ranked list as "slug/bucket/market_id" items.
std::vector<std::string> ranked(std::vector<OrderCandidate> candidates, double cap) {
  // Sorting happens in place; the by-value parameter keeps the const case input untouched.
  rank_candidates(candidates, cap);
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.event_slug + "/" + c.bucket + "/" + c.market_id);
  return out;
}

TEST(RankCandidates, Orders) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<OrderCandidate> input;
    double cap;
    V want;
  };
  // Edges below the cap form the first group; within each group larger edges lead, then slug, then
  // bucket. market_id is no sort key, so 2, 1, 3 must stay in that order, which needs a stable
  // sort. Byte 0xc3 is 195 and sorts after z (122); as a signed char it would come first. Signed
  // zeros and NaN need a total order: plain < treats both zeros as equal, leaving neg ahead by
  // slug, and with NaN it is no valid sort ordering.
  const Case cases[] = {
      {"preferred band first, an edge at the cap is not preferred",
       {candidate("later", 0.1), candidate("first", 0.29), candidate("middle", 0.2)},
       0.2,
       V{"later/20°C/", "first/20°C/", "middle/20°C/"}},
      {"larger edge first within the band",
       {candidate("a", 0.09), candidate("b", 0.15), candidate("c", 0.12)},
       0.2,
       V{"b/20°C/", "c/20°C/", "a/20°C/"}},
      {"equal edges by slug",
       {candidate("z", 0.2), candidate("a", 0.2)},
       0.2,
       V{"a/20°C/", "z/20°C/"}},
      {"equal edges by slug, other input order",
       {candidate("a", 0.2), candidate("z", 0.2)},
       0.2,
       V{"a/20°C/", "z/20°C/"}},
      {"then by bucket",
       {candidate("e", 0.1, "21°C"), candidate("e", 0.1, "20°C")},
       0.2,
       V{"e/20°C/", "e/21°C/"}},
      {"full ties keep their input order",
       {candidate("e", 0.1, "20°C", "2"), candidate("e", 0.1, "20°C", "1"),
        candidate("e", 0.1, "20°C", "3")},
       0.2,
       V{"e/20°C/2", "e/20°C/1", "e/20°C/3"}},
      {"slugs compare as unsigned bytes",
       {candidate("\xc3\xa9t\xc3\xa9", 0.1), candidate("z", 0.1), candidate("Z", 0.1)},
       0.2,
       V{"Z/20°C/", "z/20°C/", "\xc3\xa9t\xc3\xa9/20°C/"}},
      {"positive zero above negative zero",
       {candidate("neg", -0.0), candidate("pos", 0.0)},
       0.2,
       V{"pos/20°C/", "neg/20°C/"}},
      {"NaN ranks above infinity outside the band",
       {candidate("big", 0.3), candidate("inf", kInf), candidate("nan", kNaN),
        candidate("low", 0.1)},
       0.2,
       V{"low/20°C/", "nan/20°C/", "inf/20°C/", "big/20°C/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranked(c.input, c.cap), c.want);
  }
}

}  // namespace
}  // namespace korrin::paper
