// Simulated maker quotes: the snapshots that deserve one, the orders, their conservative
// fills behind the queue from reported trades, their expiry, and their counts by status.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_set>

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/maker_sql.h"
#include "korrin/store/maker_window.h"
#include "korrin/store/time.h"

namespace korrin::store {
namespace {

using namespace detail::maker_sql;

// Tolerance for both prices and share counts. Against a bid of 0.40, a trade at 0.4000000001 still
// counts as printed at the bid.
constexpr double kEpsilon = 1e-9;

// (market id, side) pairs, looked up by views of the current row without copying them.
using PairView = std::pair<std::string_view, std::string_view>;
// Hashes stored pairs and borrowed views alike. Being transparent, together with PairEqual, it
// lets contains() take a PairView without building two strings for each row.
struct PairHash {
  using is_transparent = void;
  std::size_t operator()(const PairView& p) const noexcept {
    const std::size_t h = std::hash<std::string_view>{}(p.first);
    return h ^
           (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  // Forwards to the view overload because equal texts must hash equally in both forms; otherwise a
  // lookup by view would miss a stored pair.
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    return (*this)(PairView(p.first, p.second));
  }
};
// Compares through string_view, so either operand may be an owning pair or a pair of views.
struct PairEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a.first) == std::string_view(b.first) &&
           std::string_view(a.second) == std::string_view(b.second);
  }
};
using PairSet = std::unordered_set<std::pair<std::string, std::string>, PairHash, PairEqual>;

// Collects the market and side of each open order of one policy. Several open orders on the same
// pair collapse into one entry, and a failed step discards the partial set.
Result<PairSet> open_pairs(detail::Connection& conn, std::string_view policy) {
  auto st = conn.cached(kOpenPairs);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(policy); !r) return tl::unexpected(r.error());
  PairSet pairs;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return pairs;
    // A value that is not text equals no snapshot's market or side, so it excludes nothing.
    std::string_view market, side;
    if (st->get(0, market) && st->get(1, side)) pairs.emplace(market, side);
  }
}

// `at` plus `minutes` minutes as timestamp text, saturated at the ends of the clock's range.
std::string later_by(clock::WallTime at, std::int64_t minutes) {
  // The tick count is added to a span and rebuilt as nanoseconds below, so the clock's ticks must
  // be nanoseconds too.
  const std::int64_t base = at.time_since_epoch().count();
  const std::int64_t span = detail::minutes_span(minutes).count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(base, span, &sum)) {
    // A sum overflows only when both terms have the same sign, so the sign of the span alone tells
    // which end was passed.
    sum = span < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
  }
  return format_timestamp(clock::WallTime(std::chrono::nanoseconds(sum)));
}

// Ignores ASCII case: "sell" and "Sell" match, "SELL " does not. Checking the length first keeps
// the index into kSell in range.
bool is_sell(std::string_view side) {
  constexpr std::string_view kSell = "SELL";
  if (side.size() != kSell.size()) return false;
  for (std::size_t i = 0; i < side.size(); ++i) {
    char c = side[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kSell[i]) return false;
  }
  return true;
}

// One row of kOpenOrdersOfToken, read in that column order. In apply_maker_trade, traded grows
// only with sales printed at the bid; a sale through the bid adds to filled and leaves traded as
// it was.
struct OpenQuote {
  std::int64_t id = 0;
  double price = 0.0;
  double shares = 0.0;
  double queue_ahead = 0.0;
  double traded = 0.0;  // traded_at_or_through
  double filled = 0.0;  // filled_shares
};

// The candidates of each of `policies` in the window starting at `cutoff`.
Result<std::vector<std::vector<MakerCandidate>>> read_maker_candidates(
    detail::Connection& conn, const std::string& cutoff,
    const std::vector<std::string_view>& policies) {
  // Parallel to policies and to out below: index i means the same policy in all three.
  std::vector<PairSet> taken;
  taken.reserve(policies.size());
  for (const std::string_view policy : policies) {
    auto pairs = open_pairs(conn, policy);
    if (!pairs) return tl::unexpected(pairs.error());
    taken.push_back(std::move(*pairs));
  }

  auto st = conn.cached(kLatestSignalled);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(cutoff); !r) return tl::unexpected(r.error());
  std::vector<std::vector<MakerCandidate>> out(policies.size());
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return out;
    std::string_view market, side;
    // Columns 2 and 3 are the market and the side, read as views for the lookup. SQLite keeps such
    // text only until the statement steps again, so the views must not outlive this pass.
    if (!st->get(2, market) || !st->get(3, side)) continue;  // unreadable
    MakerCandidate c;
    if (!st->row(c.snapshot_id, c.event_slug, c.market_id, c.side, c.stake_usd)) continue;
    // One snapshot can serve several policies. If the first holds an open order on this pair and
    // the second does not, only the second list receives it.
    for (std::size_t i = 0; i < policies.size(); ++i) {
      if (!taken[i].contains(PairView(market, side))) out[i].push_back(c);
    }
  }
}

// The earliest timestamp of the window starting at `cutoff` (MakerWindow::earliest). A
// stored value that is not text, which ordinary texts do not compare with, is taken as the
// window's start: the answer then holds for that start alone.
Result<std::optional<std::string>> earliest_signalled(detail::Connection& conn,
                                                      const std::string& cutoff) {
  auto st = conn.cached(kEarliestSignalled);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(cutoff); !r) return tl::unexpected(r.error());
  auto more = st->step();
  if (!more) return tl::unexpected(more.error());
  // MIN over no rows still yields one row, holding NULL, so an empty window shows up here as NULL
  // rather than as a missing row.
  if (!*more || sqlite3_column_type(st->handle(), 0) == SQLITE_NULL)
    return std::optional<std::string>();
  std::string earliest;
  if (!st->get(0, earliest)) return std::optional<std::string>(cutoff);
  return std::optional<std::string>(std::move(earliest));
}

}  // namespace

// Asks the list form for a single policy. Its answer has one list per policy, so front() exists.
// Both forms share maker_window, so alternating between different policy lists rereads the ledger
// each time.
Result<std::vector<MakerCandidate>> Store::maker_candidates(std::int64_t max_age_minutes,
                                                            std::string_view policy) {
  auto out = maker_candidates(max_age_minutes, std::vector<std::string_view>{policy});
  if (!out) return tl::unexpected(out.error());
  return std::move(out->front());
}

Result<std::vector<std::vector<MakerCandidate>>> Store::maker_candidates(
    std::int64_t max_age_minutes, const std::vector<std::string_view>& policies) {
  std::string cutoff = detail::cutoff_minutes(max_age_minutes);
  // The mark is taken before the reads. If the ledger changes while they run, the kept answer
  // carries the older mark and the next call reads again instead of reusing it.
  auto mark = conn->content_mark();
  if (!mark) return tl::unexpected(mark.error());
  // The start moves forward with the clock, yet the answer often still holds. Read at start 10:00
  // with the earliest row at 10:03, it serves a start of 10:02 or 10:03; at 10:04 that row has
  // left the window and everything is read afresh.
  if (maker_window && maker_window->holds(*mark, policies, cutoff)) return maker_window->candidates;
  // Dropped before reading, so a failed read leaves no kept answer behind.
  maker_window.reset();
  auto read = read_maker_candidates(*conn, cutoff, policies);
  if (!read) return tl::unexpected(read.error());
  auto earliest = earliest_signalled(*conn, cutoff);
  if (!earliest) return tl::unexpected(earliest.error());
  auto window = std::make_unique<detail::MakerWindow>();
  window->mark = *mark;
  window->policies.assign(policies.begin(), policies.end());
  window->cutoff = std::move(cutoff);
  window->earliest = std::move(*earliest);
  // Copied, since the same lists are moved out to the caller below.
  window->candidates = *read;
  maker_window = std::move(window);
  return std::move(*read);
}

// Returns false when this snapshot already has an order under the same policy: the insert then
// does nothing and changes() is 0. That is an ordinary outcome, not an error.
Result<bool> Store::insert_maker_sim_order(const MakerCandidate& candidate,
                                           const NewMakerOrder& order) {
  // One clock reading serves both timestamps, so expiry lies exactly the lifetime after creation,
  // short of saturation.
  const clock::WallTime at = clock::utc_now();
  auto st = conn->cached(kInsertOrder);
  if (!st) return tl::unexpected(st.error());
  if (auto r =
          st->run(candidate.snapshot_id, format_timestamp(at), later_by(at, order.lifetime_minutes),
                  candidate.event_slug, candidate.market_id, order.token_id, candidate.side,
                  order.price, order.shares, order.queue_ahead, order.policy, order.tick);
      !r) {
    return tl::unexpected(r.error());
  }
  return conn->changes() > 0;
}

// Plays one reported trade against the open bids on its token and returns how many became filled;
// partial fills are not counted. Only sales can fill a bid, so other sides return 0. Each order
// sees the full trade size: the simulated orders do not compete with one another for it.
Result<std::uint64_t> Store::apply_maker_trade(const MakerTrade& trade, const FillRule& rule) {
  const std::string_view token_id = trade.token_id;
  const double trade_price = trade.price;
  const double trade_size = trade.size;
  const std::string_view trade_side = trade.side;
  const std::optional<std::string_view> exchange_ts =
      trade.exchange_ts ? std::optional<std::string_view>(*trade.exchange_ts) : std::nullopt;
  // A trade whose price is not a number says nothing about where it printed.
  if (!is_sell(trade_side) || !(trade_size > 0.0) || std::isnan(trade_price)) return 0;

  // All orders are collected before any update, so no SELECT is being stepped while the rows it
  // matched change status.
  std::vector<OpenQuote> orders;
  {
    auto st = conn->cached(kOpenOrdersOfToken);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind(token_id); !r) return tl::unexpected(r.error());
    auto read = st->collect<OpenQuote>([](const detail::Statement& row, OpenQuote& o) {
      return row.row(o.id, o.price, o.shares, o.queue_ahead, o.traded, o.filled);
    });
    if (!read) return tl::unexpected(read.error());
    orders = std::move(*read);
  }

  std::optional<std::string> filled_ts;  // taken once, at the first fill
  std::uint64_t filled = 0;
  for (const OpenQuote& o : orders) {
    if (trade_price > o.price + kEpsilon) continue;  // sold above the bid
    double traded = o.traded;
    double increment = trade_size;  // traded through the bid: the whole sale reaches it
    if (!(trade_price < o.price - kEpsilon)) {
      // Printed at the bid: only the part beyond the shares queued ahead reaches the order.
      traded = o.traded + trade_size;
      // Only growth beyond the queue counts. With 100 shares ahead and queue_kept 0.5, ahead is
      // 50. If 40 had traded and 30 more print, traded becomes 70 and the increment is 20 - 0 =
      // 20. Another 30 gives 50 - 20 = 30, so the queue is deducted once over the order's life,
      // not once per trade.
      const double ahead = o.queue_ahead * rule.queue_kept;
      increment = std::max(traded - ahead, 0.0) - std::max(o.traded - ahead, 0.0);
    }
    // Under this rule, any sale that reaches the bid fills the whole order, whatever the queue or
    // the trade size. Sales above the bid were already skipped.
    if (rule.at_touch) increment = o.shares;
    const double now_filled = std::min(o.filled + increment, o.shares);
    // The tolerance keeps rounding from holding an order open: 9.9999999999 of 10 shares is full,
    // and kFill then stores the exact share count.
    if (now_filled + kEpsilon >= o.shares) {
      if (!filled_ts) filled_ts = Store::now();
      auto st = conn->cached(kFill);
      if (!st) return tl::unexpected(st.error());
      if (auto r = st->run(o.id, traded, *filled_ts, exchange_ts); !r) {
        return tl::unexpected(r.error());
      }
      // kFill matches only an order still open, so one that left that status since it was read is
      // not counted.
      if (conn->changes() > 0) ++filled;
    } else {
      auto st = conn->cached(kPartialFill);
      if (!st) return tl::unexpected(st.error());
      // Saves both running totals, which the next trade on this token starts from.
      if (auto r = st->run(o.id, traded, now_filled); !r) return tl::unexpected(r.error());
    }
  }
  return filled;
}

// Closes the orders whose expiry is now or earlier and returns their number. The comparison is
// between texts, so it relies on now() and later_by writing timestamps in the same sortable
// layout.
Result<std::uint64_t> Store::expire_maker_orders() {
  auto st = conn->cached(kExpire);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->run(Store::now()); !r) return tl::unexpected(r.error());
  return static_cast<std::uint64_t>(conn->changes());
}

// Lists each event once, however many filled quotes it holds.
Result<std::vector<std::string>> Store::unsettled_maker_slugs() {
  auto st = conn->cached(kUnsettledFilledSlugs);
  if (!st) return tl::unexpected(st.error());
  return st->collect<std::string>(
      [](const detail::Statement& s, std::string& slug) { return s.row(slug); });
}

// The query yields a row only for statuses that occur, so a status without orders keeps its
// initial value in the summary. Statuses other than these three are passed over.
Result<MakerSummary> Store::maker_summary() {
  auto st = conn->cached(kCountByStatus);
  if (!st) return tl::unexpected(st.error());
  MakerSummary summary;
  while (true) {
    auto more = st->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return summary;
    std::string status;
    std::uint64_t count = 0;
    if (auto r = st->read(status, count); !r) return tl::unexpected(r.error());
    if (status == "open") {
      summary.open = count;
    } else if (status == "filled") {
      summary.filled = count;
    } else if (status == "expired") {
      summary.expired = count;
    }
  }
}

}  // namespace korrin::store
