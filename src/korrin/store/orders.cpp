// The main strategy's paper orders.

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/query.h"

namespace korrin::store {
namespace {

// OR IGNORE skips a row that breaks a uniqueness rule, such as a second order on the same market
// and side, without raising an error. The status is not listed, so it comes from the table's
// default, which the queries on open orders depend on.
constexpr const char* kInsertOrder =
    "INSERT OR IGNORE INTO paper_orders (ts, event_slug, market_id, city, kind, target_date, "
    "bucket, side, price, shares, usd, model_prob, edge, model_prob_corr, model_prob_family, "
    "model_prob_family_corr, forecast_batch_id, market_prob, net_edge, fee_rate, fee_exponent, "
    "entry_fee) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
    "?17, ?18, ?19, ?20, ?21, ?22)";

// SUM over no rows is NULL, which COALESCE turns into 0. Entry fees count as stake: orders of 10 +
// 0.2 and 5 + 0.1 give 15.3.
constexpr const char* kOpenStake =
    "SELECT COALESCE(SUM(usd + entry_fee), 0) FROM paper_orders WHERE status = 'open'";

// Plain UNION removes duplicates, so an event with open orders in several ledgers appears once.
constexpr const char* kOpenOrderSlugs =
    "SELECT event_slug FROM paper_orders WHERE status='open' "
    "UNION SELECT event_slug FROM shadow_orders WHERE status='open' "
    "UNION SELECT event_slug FROM experiment_orders WHERE status='open'";

// The open orders of one event in every ledger, the ledger numbered as Ledger counts.
constexpr const char* kOpenOrdersForEvent =
    "SELECT 0, id, '', 0, event_slug, city, bucket, side, shares, usd, fee_rate, fee_exponent, "
    "entry_fee FROM paper_orders WHERE event_slug = ?1 AND status = 'open' "
    "UNION ALL SELECT 1, id, policy, 0, event_slug, city, bucket, side, shares, usd, fee_rate, "
    "fee_exponent, entry_fee FROM shadow_orders WHERE event_slug = ?1 AND status = 'open' "
    "UNION ALL SELECT 2, id, experiment, cycle_no, event_slug, city, bucket, side, shares, usd, "
    "fee_rate, fee_exponent, entry_fee FROM experiment_orders "
    "WHERE event_slug = ?1 AND status = 'open' ORDER BY 1, 2";

constexpr const char* kOpenOrderKeys =
    "SELECT event_slug, bucket, side FROM paper_orders WHERE status = 'open'";

// Served by the UNIQUE(market_id, side) index.
constexpr const char* kHasOrder =
    "SELECT EXISTS (SELECT 1 FROM paper_orders WHERE market_id = ?1 AND side = ?2)";

// The status guard makes a second close, or a close after settlement, match no row, so the first
// recorded exit stays.
constexpr const char* kCloseOrder =
    "UPDATE paper_orders SET status = 'closed', exit_price = ?2, pnl = ?3, exit_fee=?4 "
    "WHERE id = ?1 AND status = 'open'";

// Only an open order settles: an order closed early keeps its exit.
constexpr const char* kSettleOrder[] = {
    "UPDATE paper_orders SET status = 'settled', pnl = ?2 WHERE id = ?1 AND status = 'open'",
    "UPDATE shadow_orders SET status = 'settled', pnl = ?2 WHERE id = ?1 AND status = 'open'",
    "UPDATE experiment_orders SET status = 'settled', pnl = ?2 WHERE id = ?1 AND status = 'open'",
};

}  // namespace

// These names are also what parse_ledger accepts, so changing one changes the text that can be
// read back. The final return covers a value outside the enumeration.
const char* as_str(Ledger ledger) {
  switch (ledger) {
    case Ledger::Paper:
      return "paper";
    case Ledger::Shadow:
      return "shadow";
    case Ledger::Experiment:
      return "experiment";
    case Ledger::Maker:
      return "maker";
  }
  return "paper";
}

// Compares with the output of as_str, so both directions share one spelling. The match is exact:
// "shadow" parses, "Shadow" does not. A new ledger must join this list as well as the switch.
std::optional<Ledger> parse_ledger(std::string_view text) {
  for (const Ledger l : {Ledger::Paper, Ledger::Shadow, Ledger::Experiment, Ledger::Maker}) {
    if (text == as_str(l)) return l;
  }
  return std::nullopt;
}

// The argument order must match the columns of the SELECT, as the row is read by position.
bool detail::read_open_order(const detail::Statement& s, OpenOrder& o) {
  std::int64_t ledger = 0;
  if (!s.row(ledger, o.id, o.strategy, o.cycle_no, o.event_slug, o.city, o.bucket, o.side, o.shares,
             o.usd, o.fee_rate, o.fee_exponent, o.entry_fee)) {
    return false;
  }
  // Checked before the cast, so a number outside the range never becomes a Ledger. The bound is
  // Experiment because kOpenOrdersForEvent draws on the paper, shadow and experiment tables only;
  // a maker number is refused.
  if (ledger < 0 || ledger > static_cast<std::int64_t>(Ledger::Experiment)) return false;
  o.ledger = static_cast<Ledger>(ledger);
  return true;
}

// Joins the two halves of an order. The candidate and its signal supply the event, side, price and
// probabilities; the caller supplies the size, the net edge and the fee. The signal's own edge is
// kept beside net_edge rather than replaced by it.
NewOrder new_order(const paper::OrderCandidate& candidate, double shares, double usd,
                   double net_edge, const clob::FeeDetails& fee, double entry_fee) {
  const edge::Signal& signal = candidate.signal;
  NewOrder order;
  order.event_slug = candidate.event_slug;
  order.market_id = candidate.market_id;
  order.city = candidate.city;
  order.kind = candidate.kind;
  order.target_date = candidate.target_date;
  order.bucket = candidate.bucket;
  order.side = signal.side;
  order.price = signal.price;
  order.shares = shares;
  order.usd = usd;
  order.model_prob = signal.prob;
  order.edge = signal.edge;
  order.model_prob_corr = candidate.model_prob_corr;
  order.model_prob_family = candidate.model_prob_family;
  order.model_prob_family_corr = candidate.model_prob_family_corr;
  order.forecast_batch_id = candidate.forecast_batch_id;
  order.market_prob = candidate.market_prob;
  order.net_edge = net_edge;
  order.fee_rate = fee.rate;
  order.fee_exponent = fee.exponent;
  order.entry_fee = entry_fee;
  return order;
}

// The values follow the 22 placeholders of kInsertOrder by position, so a column added there needs
// its value at the same place here. Success does not prove that a row was written: an ignored
// duplicate also returns without error.
Result<void> Store::insert_order(const NewOrder& o) {
  auto st = conn->cached(kInsertOrder);
  if (!st) return tl::unexpected(st.error());
  return st->run(Store::now(), o.event_slug, o.market_id, o.city, o.kind, o.target_date, o.bucket,
                 o.side, o.price, o.shares, o.usd, o.model_prob, o.edge, o.model_prob_corr,
                 o.model_prob_family, o.model_prob_family_corr, o.forecast_batch_id, o.market_prob,
                 o.net_edge, o.fee_rate, o.fee_exponent, o.entry_fee);
}

// Covers the paper ledger only; open shadow and experiment orders add nothing to the sum.
Result<double> Store::open_stake() {
  auto st = conn->cached(kOpenStake);
  if (!st) return tl::unexpected(st.error());
  double stake = 0.0;
  if (auto r = st->one(stake); !r) return tl::unexpected(r.error());
  return stake;
}

Result<std::vector<std::string>> Store::open_order_slugs() {
  auto st = conn->cached(kOpenOrderSlugs);
  if (!st) return tl::unexpected(st.error());
  return st->collect<std::string>(
      [](const detail::Statement& s, std::string& slug) { return s.row(slug); });
}

// Reads the paper ledger only, unlike open_order_slugs, which spans three ledgers.
Result<std::vector<OpenOrderKey>> Store::open_order_keys() {
  auto st = conn->cached(kOpenOrderKeys);
  if (!st) return tl::unexpected(st.error());
  return st->collect<OpenOrderKey>([](const detail::Statement& s, OpenOrderKey& k) {
    return s.row(k.event_slug, k.bucket, k.side);
  });
}

// Counts orders of every status, so a closed or settled order still makes this true for its market
// and side.
Result<bool> Store::has_order(std::string_view market_id, edge::Side side) {
  auto st = conn->cached(kHasOrder);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(market_id, side); !r) return tl::unexpected(r.error());
  std::int64_t exists = 0;
  // SELECT EXISTS yields one row holding 0 or 1 in either case, so the answer lies in the value,
  // and the result is checked for errors only.
  auto found = st->one(exists);
  if (!found) return tl::unexpected(found.error());
  return exists != 0;
}

// Rows come sorted by ledger number and then id: paper first, then shadow, then experiment. An id
// is unique only within its table, so a caller needs the ledger with it to name an order.
Result<std::vector<OpenOrder>> Store::open_orders_for_event(std::string_view slug) {
  auto st = conn->cached(kOpenOrdersForEvent);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(slug); !r) return tl::unexpected(r.error());
  return st->collect<OpenOrder>(detail::read_open_order);
}

// Stores the figures as given, computing nothing from the order itself. An id that is unknown or
// no longer open updates no row, which SQLite does not treat as an error.
Result<void> Store::close_order(std::int64_t id, double exit_price, double pnl, double exit_fee) {
  auto st = conn->cached(kCloseOrder);
  if (!st) return tl::unexpected(st.error());
  return st->run(id, exit_price, pnl, exit_fee);
}

Result<void> Store::settle_order(Ledger ledger, std::int64_t id, double pnl) {
  // Must come before the lookup: kSettleOrder has three entries, indexed by ledger number, and
  // none for maker. Shadow, numbered 1, picks the update of shadow_orders.
  if (ledger == Ledger::Maker)
    return tl::unexpected(Error::invalid_input("maker quotes fill, they do not settle"));
  auto st = conn->cached(kSettleOrder[static_cast<int>(ledger)]);
  if (!st) return tl::unexpected(st.error());
  return st->run(id, pnl);
}

}  // namespace korrin::store
