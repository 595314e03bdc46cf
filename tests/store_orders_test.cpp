// The main strategy's paper order ledger.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "korrin/store.h"
#include "support/store_fixture.h"

namespace korrin::store {
namespace {

using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Counts in the table directly, so it also includes open rows that open_orders_for_event leaves
// out as unreadable.
constexpr const char* kOpenPaperOrders =
    "SELECT COUNT(*) FROM paper_orders WHERE event_slug = 'ev' AND status = 'open'";

class OrdersTest : public testing::StoreTest {
 protected:
  // For tests with exactly one open order. ASSERT cannot be used in a function that returns a
  // value, so a wrong count is reported by EXPECT, and 0 is returned when there is no row to take
  // an id from.
  std::int64_t only_open_id(const std::string& event) {
    const auto rows = must(store.open_orders_for_event(event));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? 0 : rows[0].id;
  }
};

// Fields left unset must reach the table as NULL, not as 0: model_prob_family_corr is the one
// optional probability not given here. The time comes from the store's clock, and pnl and
// exit_price stay NULL while the order is open.
TEST_F(OrdersTest, InsertWritesEveryColumnAndReadsBackAsOrderRow) {
  NewOrder o = order("ev", "m1", edge::Side::No);
  o.model_prob_corr = 0.52;
  o.model_prob_family = 0.53;
  o.forecast_batch_id = 42;
  o.market_prob = 0.45;
  o.net_edge = 0.14;
  o.fee_rate = 0.05;
  o.fee_exponent = 1;
  o.entry_fee = 0.25;
  must(store.insert_order(o));

  EXPECT_EQ(db.rows("SELECT ts, event_slug, market_id, city, kind, target_date, bucket, side, "
                    "price, shares, usd, model_prob, edge, model_prob_corr, model_prob_family, "
                    "model_prob_family_corr, forecast_batch_id, market_prob, net_edge, "
                    "fee_rate, fee_exponent, entry_fee, exit_fee, status, pnl, exit_price "
                    "FROM paper_orders"),
            (Rows{{"2026-07-01T12:00:00+00:00",
                   "ev",
                   "m1",
                   "Test",
                   "highest",
                   "2000-01-01",
                   "20°C",
                   "NO",
                   "0.5",
                   "20.0",
                   "10.0",
                   "0.5",
                   "0.15",
                   "0.52",
                   "0.53",
                   "NULL",
                   "42",
                   "0.45",
                   "0.14",
                   "0.05",
                   "1",
                   "0.25",
                   "0.0",
                   "open",
                   "NULL",
                   "NULL"}}));
  const auto rows = must(store.open_orders_for_event("ev"));
  ASSERT_EQ(rows.size(), 1u);
  // The id is copied from the row because its value does not matter here. A paper order has no
  // strategy and no cycle, which read back as "" and 0.
  EXPECT_EQ(rows[0], (OpenOrder{Ledger::Paper, rows[0].id, "", 0, "ev", "Test", "20°C",
                                edge::Side::No, 20.0, 10.0, 0.05, 1, 0.25}));
}

TEST_F(OrdersTest, AnOpenOrderWithAnUnknownSideTextIsLeftAlone) {
  // The knockout and the settlement only ever see rows whose side they can read.
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.insert_order(order("ev", "m2", edge::Side::Yes)));
  // NewOrder takes the side as an enum, so an unknown text can only be put in with SQL.
  db.exec("UPDATE paper_orders SET side = 'MAYBE' WHERE market_id = 'm2'");
  const auto rows = must(store.open_orders_for_event("ev"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].side, edge::Side::No);
  EXPECT_EQ(db.text("SELECT status FROM paper_orders WHERE market_id = 'm2'"), "open");
}

// close_order takes the id, the exit price, the profit or loss and the exit fee. Closing an order
// takes its stake out of open_stake and its event out of open_order_slugs.
TEST_F(OrdersTest, CloseFreesCapitalAndIsBookedOnce) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  EXPECT_EQ(must(store.open_stake()), 10.0);
  EXPECT_EQ(must(store.open_order_slugs()), std::vector<std::string>{"ev"});
  const std::int64_t id = only_open_id("ev");

  must(store.close_order(id, 0.05, -9.0, 0.0));
  EXPECT_TRUE(must(store.open_orders_for_event("ev")).empty());
  EXPECT_TRUE(must(store.open_order_slugs()).empty());
  EXPECT_EQ(must(store.open_stake()), 0.0);
  EXPECT_EQ(db.integer(kOpenPaperOrders), 0);

  // A second close succeeds but changes nothing: the first result, -9.0 at 0.05, stays booked. A
  // caller can therefore repeat a close without checking the status first.
  must(store.close_order(id, 0.5, 0.0, 0.0));
  EXPECT_EQ(db.rows("SELECT status, pnl, exit_price FROM paper_orders"),
            (Rows{{"closed", "-9.0", "0.05"}}));
}

TEST_F(OrdersTest, SettleOnlyTouchesOpenOrders) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.insert_order(order("ev", "m2", edge::Side::No)));
  const auto rows = must(store.open_orders_for_event("ev"));
  ASSERT_EQ(rows.size(), 2u);
  // std::minmax returns references to the two ids, which stay valid because rows outlives them.
  // Sorting the ids matches the ORDER BY id below without relying on the order of the rows.
  const auto [first, second] = std::minmax(rows[0].id, rows[1].id);

  must(store.close_order(first, 0.9, 8.0, 0.1));
  must(store.settle_order(Ledger::Paper, first, -10.0));  // an early exit is never overwritten
  must(store.settle_order(Ledger::Paper, second, 10.0));
  must(store.settle_order(Ledger::Paper, second, -10.0));  // nor is a settlement
  // A settled order has a result but no exit: exit_price stays NULL and exit_fee 0.0. The early
  // exit keeps its own price, fee and profit of 8.0, although a settlement of -10.0 came after it.
  EXPECT_EQ(db.rows("SELECT status, pnl, exit_price, exit_fee FROM paper_orders ORDER BY id"),
            (Rows{{"closed", "8.0", "0.9", "0.1"}, {"settled", "10.0", "NULL", "0.0"}}));
}

// Market and side together identify an order within the event, so m1 NO and m1 YES are two orders.
// The rule covers closed orders too: a position that was left is not entered again.
TEST_F(OrdersTest, OneOrderPerMarketAndSideEver) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.insert_order(order("ev", "m2", edge::Side::No)));
  must(store.insert_order(order("ev", "m1", edge::Side::Yes)));
  EXPECT_EQ(db.integer(kOpenPaperOrders), 3);
  // must() passes here, so a caller cannot tell from success alone that a row was written.
  must(store.insert_order(order("ev", "m1", edge::Side::No)));  // ignored, not an error
  EXPECT_EQ(db.integer(kOpenPaperOrders), 3);

  // A closed order cannot be entered again.
  for (const OpenOrder& row : must(store.open_orders_for_event("ev"))) {
    must(store.close_order(row.id, 0.5, 0.0, 0.0));
  }
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  EXPECT_EQ(db.integer(kOpenPaperOrders), 0);
  // None open but three in the table: the last insert met the closed m1 NO order and was ignored.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders"), 3);
}

// The orders go in as paper, experiment, shadow and must come back as paper, shadow, experiment,
// so the result follows the ledgers and not the time of insertion.
TEST_F(OrdersTest, OpenOrdersOfAnEventComeFromEveryLedgerInOrder) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  ASSERT_TRUE(must(
      store.insert_experiment_order("shadow_c4", 2, shadow_order("ev", "m3", edge::Side::Yes))));
  ASSERT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("ev", "m2", edge::Side::No))));
  // An order of another event, which must not appear among the three rows.
  must(store.insert_order(order("other", "m4", edge::Side::Yes)));

  const auto rows = must(store.open_orders_for_event("ev"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ledger, Ledger::Paper);
  EXPECT_EQ(rows[1].ledger, Ledger::Shadow);
  EXPECT_EQ(rows[1].strategy, "shadow_c");
  EXPECT_EQ(rows[2].ledger, Ledger::Experiment);
  EXPECT_EQ(rows[2].strategy, "shadow_c4");
  EXPECT_EQ(rows[2].cycle_no, 1u);
  EXPECT_EQ(rows[2].side, edge::Side::Yes);

  // Each settles in its own table.
  for (const OpenOrder& row : rows) must(store.settle_order(row.ledger, row.id, 1.0));
  EXPECT_TRUE(must(store.open_orders_for_event("ev")).empty());
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM paper_orders WHERE status = 'settled'"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM shadow_orders WHERE status = 'settled'"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM experiment_orders WHERE status = 'settled'"), 1);
}

// parse_ledger is the exact inverse of as_str. Case and trailing spaces count, and unknown text
// gives nullopt rather than a default ledger.
TEST(LedgerNames, EachLedgerReadsBackFromItsTextAndNothingElseNamesOne) {
  for (const Ledger l : {Ledger::Paper, Ledger::Shadow, Ledger::Experiment, Ledger::Maker}) {
    SCOPED_TRACE(as_str(l));
    EXPECT_EQ(parse_ledger(as_str(l)), l);
  }
  for (const char* text : {"", "Paper", "makers", "paper "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ledger(text), std::nullopt);
  }
}

// Maker quotes live in their own tables: the calls over the strategy ledgers' tables refuse
// them rather than reading past their table lists.
TEST_F(OrdersTest, TheStrategyLedgersCallsRefuseTheMakerLedger) {
  // This open paper order is the first in its table. If a call took the maker ledger for the paper
  // one, settling id 1 would change it, which the last check of this test would show.
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  const auto settled = store.settle_order(Ledger::Maker, 1, 1.0);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind, ErrorKind::InvalidInput);
  const auto record = store.order_record(Ledger::Maker, 1);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, ErrorKind::InvalidInput);
  const auto ids = store.order_ids_since(Ledger::Maker, "");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(db.rows("SELECT status, pnl FROM paper_orders"), (Rows{{"open", "NULL"}}));
}

// A side or kind is read only from its own texts: any other stored text leaves the row out
// (it is never taken as "NO"), so no rule settles or closes an order it cannot read.
TEST_F(OrdersTest, StoredTextOutsideItsSetIsNotReadAsAnOrder) {
  // Near misses of the stored texts: another case, an empty text, a trailing space and an unknown
  // word. Only an exact match is read as a side.
  const char* sides[] = {"yes", "No", "", "YES ", "MAYBE"};
  for (const char* side : sides) {
    SCOPED_TRACE(side);
    db.exec("DELETE FROM paper_orders");
    must(store.insert_order(order("ev", "m1", edge::Side::No)));
    must(store.insert_order(order("ev", "m2", edge::Side::Yes)));
    // Only m1 is damaged. The YES order of m2 must still be returned, so one unreadable row does
    // not stop the read.
    db.exec(fmt::format("UPDATE paper_orders SET side = '{}' WHERE market_id = 'm1'", side));
    const auto rows = must(store.open_orders_for_event("ev"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].side, edge::Side::Yes);
  }
  // The storage type counts as well: the same letters stored as a blob are not read as "NO". The
  // two orders are those left by the last pass of the loop.
  db.exec("UPDATE paper_orders SET side = CAST('NO' AS BLOB) WHERE market_id = 'm1'");
  EXPECT_EQ(must(store.open_orders_for_event("ev")).size(), 1u);

  must(store.insert_settlement({"ev", "Test", gamma::ExtremeKind::Lowest, "2099-01-01", "20°C"}));
  EXPECT_EQ(must(store.settlement("ev"))->kind, gamma::ExtremeKind::Lowest);
  db.exec("UPDATE settlements SET kind = 'Lowest'");
  // A settlement with an unreadable kind makes the call fail, unlike an open order, which is left
  // out of the list. A caller can thus tell it from an event without a settlement.
  EXPECT_FALSE(store.settlement("ev").has_value());
}

// Two paper orders share one event, and its slug must be listed once. The result is sorted first
// because its order is not part of what is checked.
TEST_F(OrdersTest, OpenSlugsCoverEveryLedgerOnce) {
  must(store.insert_order(order("paper-ev", "m1", edge::Side::No)));
  must(store.insert_order(order("paper-ev", "m2", edge::Side::No)));
  EXPECT_TRUE(
      must(store.insert_shadow_order("shadow_c", shadow_order("shadow-ev", "m3", edge::Side::No))));
  EXPECT_TRUE(must(store.insert_experiment_order("shadow_c4", 2,
                                                 shadow_order("exp-ev", "m4", edge::Side::Yes))));
  auto slugs = must(store.open_order_slugs());
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"exp-ev", "paper-ev", "shadow-ev"}));
}

// The stake is the money tied up, price paid plus fee: 7.0 + 0.105 = 7.105. EXPECT_DOUBLE_EQ
// allows for the rounding of that sum.
TEST_F(OrdersTest, OpenStakeIncludesEntryFees) {
  NewOrder o = order("ev", "m1", edge::Side::No);
  o.usd = 7.0;
  o.entry_fee = 0.105;
  must(store.insert_order(o));
  EXPECT_DOUBLE_EQ(must(store.open_stake()), 7.105);
}

TEST_F(OrdersTest, RowsWithoutFeesReadAsAbsentAndUnreadableRowsAreSkipped) {
  must(store.insert_order(order("ev", "m1", edge::Side::No)));
  must(store.insert_order(order("ev", "m2", edge::Side::No)));
  // A row written before fees were recorded, and one whose shares hold text.
  db.exec("UPDATE paper_orders SET fee_rate = NULL, fee_exponent = NULL WHERE market_id = 'm1'");
  // SQLite keeps text that is not a number as text even in a numeric column, so such a row can
  // exist.
  db.exec("UPDATE paper_orders SET shares = 'many' WHERE market_id = 'm2'");
  const auto rows = must(store.open_orders_for_event("ev"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].fee_rate, std::nullopt);
  EXPECT_EQ(rows[0].fee_exponent, std::nullopt);
  // Both rows are still open in the table: the unreadable one was left out of the list, not closed
  // or deleted.
  EXPECT_EQ(db.integer(kOpenPaperOrders), 2);
}

TEST_F(OrdersTest, DatabaseErrorsComeBackUnchanged) {
  // Without the table each call meets a real SQLite error. Code and message must both arrive as
  // SQLite gave them, from a write as well as from a read.
  db.exec("DROP TABLE paper_orders");
  EXPECT_EQ(store.insert_order(order("ev", "m1", edge::Side::No)).error(),
            (Error::sqlite(SQLITE_ERROR, "no such table: paper_orders")));
  EXPECT_EQ(store.open_stake().error(),
            (Error::sqlite(SQLITE_ERROR, "no such table: paper_orders")));
}

TEST(NewOrder, CarriesTheCandidateAndItsFees) {
  paper::OrderCandidate c;
  c.event_slug = "ev";
  c.market_id = "m1";
  c.city = "Test";
  c.kind = gamma::ExtremeKind::Lowest;
  c.target_date = "2099-01-01";
  c.bucket = "20°C";
  // The signal's own stake and size, 12.0 USD for 20 shares at 0.6, differ from what is passed to
  // new_order below, so the test shows which of them ends up in the order.
  c.signal = edge::Signal{edge::Side::No, 0.6, 0.75, 0.15, 12.0, 20.0};
  c.model_prob_corr = 0.74;
  c.forecast_batch_id = 7;
  c.market_prob = 0.61;
  // Price, model probability and edge come from the signal, while size, cost, net edge and fees
  // come from the arguments. The numbers fit together: 18 * 0.6 = 10.8, and the fee of 0.216 is
  // 0.012 a share, which takes the edge from 0.15 to 0.138.
  const NewOrder o = new_order(c, 18.0, 10.8, 0.138, clob::FeeDetails{0.05, 1, true}, 0.216);
  EXPECT_EQ(o.side, edge::Side::No);
  EXPECT_EQ(o.price, 0.6);
  EXPECT_EQ(o.model_prob, 0.75);
  EXPECT_EQ(o.edge, 0.15);
  EXPECT_EQ(o.shares, 18.0);
  EXPECT_EQ(o.usd, 10.8);
  EXPECT_EQ(o.net_edge, 0.138);
  EXPECT_EQ(o.fee_rate, 0.05);
  EXPECT_EQ(o.fee_exponent, 1);
  EXPECT_EQ(o.entry_fee, 0.216);
  EXPECT_EQ(o.model_prob_corr, 0.74);
  // The candidate has no family probability, and it stays absent instead of becoming 0.
  EXPECT_EQ(o.model_prob_family, std::nullopt);
  EXPECT_EQ(o.forecast_batch_id, 7);
  EXPECT_EQ(o.market_prob, 0.61);
  EXPECT_EQ(o.kind, gamma::ExtremeKind::Lowest);
}

}  // namespace
}  // namespace korrin::store
