// Shadow policies (one order per policy and event) and cycle experiments (numbered round
// trips per event, re-armed by a quiet period).

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/query.h"
#include "korrin/store/time.h"

namespace korrin::store {
namespace {

// Keeps two ledgers of simulated orders, and for experiments also decides when a further round
// trip on the same event may start. A shadow order is a plain insert that a conflict turns into
// "not inserted". An experiment order passes checks on earlier cycles and on the armed flag in
// experiment_rearms, and booking it clears that flag. Observations without a signal build the flag
// up again over time, while one with a signal wipes it. A caller that has a signal must therefore
// try the insert before reporting it, or a repeat entry is refused. Closing an order leaves the
// arming state alone.
constexpr const char* kInsertShadow =
    "INSERT OR IGNORE INTO shadow_orders (policy, ts, event_slug, market_id, city, kind, "
    "target_date, bucket, side, price, shares, usd, model_prob, model_prob_corr, market_prob, "
    "edge, net_edge, fee_rate, fee_exponent, entry_fee, signal_value) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

// The constant 1 marks the row as a shadow order, where kOpenExperiment yields 2, and the 0 fills
// the place of cycle_no, which this table lacks. Both queries must keep the same thirteen columns
// in the same order, because open_orders reads them with one reader.
constexpr const char* kShadowByPolicy =
    "SELECT 1,id,policy,0,event_slug,city,bucket,side,shares,usd,"
    "fee_rate,fee_exponent,entry_fee FROM shadow_orders WHERE policy=?1 AND status='open'";

// The status='open' condition lets an order close once. A second close of the same id matches no
// row, so the first exit price and pnl stay as they were.
constexpr const char* kCloseShadow =
    "UPDATE shadow_orders SET status='closed',exit_price=?2,pnl=?3,exit_fee=?4,"
    "exit_reason=?5,closed_ts=?6 WHERE id=?1 AND status='open'";

// The comparison status='open' counts as 1 or 0, so the sum is the number of open orders. SUM over
// no rows is NULL, hence the COALESCE. Two closed orders and one open give 3 and 1; an event not
// yet traded gives 0 and 0.
constexpr const char* kExperimentCounts =
    "SELECT COUNT(*), COALESCE(SUM(status='open'),0) "
    "FROM experiment_orders WHERE experiment=?1 AND event_slug=?2";

constexpr const char* kRearmArmed =
    "SELECT armed FROM experiment_rearms WHERE experiment=?1 AND event_slug=?2";

constexpr const char* kInsertExperiment =
    "INSERT OR IGNORE INTO experiment_orders (experiment, cycle_no, ts, event_slug, market_id, "
    "city, kind, target_date, bucket, side, price, shares, usd, model_prob, model_prob_corr, "
    "market_prob, edge, net_edge, fee_rate, fee_exponent, entry_fee, signal_value) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22)";

// Ends the quiet period and disarms, whether or not the pair already has a row.
constexpr const char* kRearmReset =
    "INSERT INTO experiment_rearms (experiment, event_slug, neutral_since, armed, updated_ts) "
    "VALUES (?1,?2,NULL,0,?3) ON CONFLICT(experiment,event_slug) DO UPDATE SET "
    "neutral_since=NULL, armed=0, updated_ts=excluded.updated_ts";

constexpr const char* kRearmNeutralSince =
    "SELECT neutral_since FROM experiment_rearms WHERE experiment=?1 AND event_slug=?2";

// On an existing row, COALESCE keeps the first start of the quiet period, so later observations
// don't push it forward. MAX makes armed sticky: a stored 1 survives an observation that brings 0,
// and it takes kRearmReset to clear it.
constexpr const char* kRearmObserve =
    "INSERT INTO experiment_rearms (experiment, event_slug, neutral_since, armed, updated_ts) "
    "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(experiment,event_slug) DO UPDATE SET "
    "neutral_since=COALESCE(experiment_rearms.neutral_since,excluded.neutral_since), "
    "armed=MAX(experiment_rearms.armed,excluded.armed), updated_ts=excluded.updated_ts";

constexpr const char* kOpenExperiment =
    "SELECT 2,id,experiment,cycle_no,event_slug,city,bucket,side,shares,usd,"
    "fee_rate,fee_exponent,entry_fee FROM experiment_orders WHERE experiment=?1 AND status='open'";

constexpr const char* kCloseExperiment =
    "UPDATE experiment_orders SET status='closed',exit_price=?2,pnl=?3,exit_fee=?4,"
    "exit_reason=?5,closed_ts=?6 WHERE id=?1 AND status='open'";

// Serves both ledgers; key is the policy or the experiment, whichever the query filters on.
// Neither query has an ORDER BY, so callers can't rely on the order of the rows.
Result<std::vector<OpenOrder>> open_orders(detail::Connection& conn, const char* sql,
                                           std::string_view key) {
  auto st = conn.cached(sql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind(key); !r) return tl::unexpected(r.error());
  return st->collect<OpenOrder>(detail::read_open_order);
}

// Runs a close statement; true when it changed a row.
Result<bool> close(detail::Connection& conn, const char* sql, std::int64_t id, double exit_price,
                   double pnl, double exit_fee, std::string_view reason) {
  auto st = conn.cached(sql);
  if (!st) return tl::unexpected(st.error());
  // The arguments follow ?1 to ?6, which both close statements number alike. A change to one
  // statement's parameters has to be made in the other too.
  if (auto r = st->run(id, exit_price, pnl, exit_fee, reason, Store::now()); !r) {
    return tl::unexpected(r.error());
  }
  // The count belongs to the latest write on the connection, so it has to be read before another
  // one runs. An unknown id and an order already closed both give false, not an error.
  return conn.changes() > 0;
}

Result<void> rearm_reset(detail::Connection& conn, std::string_view experiment,
                         std::string_view event_slug, const std::string& now_text) {
  auto st = conn.cached(kRearmReset);
  if (!st) return tl::unexpected(st.error());
  return st->run(experiment, event_slug, now_text);
}

// Whether a repeat entry may go ahead. A missing row, or any failure to read it, is not armed.
bool is_armed(detail::Connection& conn, std::string_view experiment, std::string_view event_slug) {
  auto st = conn.cached(kRearmArmed);
  if (!st || !st->bind(experiment, event_slug)) return false;
  std::int64_t armed = 0;
  auto found = st->one(armed);
  // Three separate conditions: the read worked, a row exists, and its flag is set.
  return found && *found && armed != 0;
}

// The start of the current quiet period; absent when there is none or it cannot be read.
std::optional<std::string> neutral_since(detail::Connection& conn, std::string_view experiment,
                                         std::string_view event_slug) {
  auto st = conn.cached(kRearmNeutralSince);
  if (!st || !st->bind(experiment, event_slug)) return std::nullopt;
  // The column itself is NULL after a reset, so a row can exist without a quiet period. That case
  // ends up the same as a missing row.
  std::optional<std::string> since;
  auto found = st->one(since);
  if (!found || !*found) return std::nullopt;
  return since;
}

}  // namespace

Result<bool> Store::insert_shadow_order(std::string_view policy, const NewShadowOrder& o) {
  auto st = conn->cached(kInsertShadow);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->run(policy, Store::now(), o.event_slug, o.market_id, o.city, o.kind,
                       o.target_date, o.bucket, o.side, o.price, o.shares, o.usd, o.model_prob,
                       o.model_prob_corr, o.market_prob, o.edge, o.net_edge, o.fee_rate,
                       o.fee_exponent, o.entry_fee, o.signal_value);
      !r) {
    return tl::unexpected(r.error());
  }
  // OR IGNORE makes a conflicting row a successful statement with no change, which the caller sees
  // as false.
  return conn->changes() > 0;
}

Result<std::vector<OpenOrder>> Store::open_shadow_orders_by_policy(std::string_view policy) {
  return open_orders(*conn, kShadowByPolicy, policy);
}

Result<bool> Store::close_shadow_order(std::int64_t id, const OrderClose& c) {
  return close(*conn, kCloseShadow, id, c.exit_price, c.pnl, c.exit_fee, c.reason);
}

Result<bool> Store::insert_experiment_order(std::string_view experiment, std::uint64_t max_cycles,
                                            const NewShadowOrder& o) {
  // The counts, the armed check, the insert and the reset share one transaction, so the decision
  // and what it writes belong together. It isn't immediate, so SQLite takes the write lock at the
  // first write and a refused entry gets by with reads.
  auto tx = detail::TransactionGuard::begin(*conn, /*immediate=*/false);
  if (!tx) return tl::unexpected(tx.error());

  std::uint64_t cycles = 0;
  std::uint64_t open = 0;
  {
    auto st = conn->cached(kExperimentCounts);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind(experiment, o.event_slug); !r) return tl::unexpected(r.error());
    if (auto r = st->one(cycles, open); !r) return tl::unexpected(r.error());
  }
  // An order still open blocks a new one whatever the limit. With max_cycles 3, three closed
  // orders refuse a fourth, and with 0 nothing is ever entered.
  if (open > 0 || cycles >= max_cycles) return false;  // the guard rolls back
  // The first cycle skips the armed check: an event not yet observed has no rearm row, which reads
  // as not armed and would block it for good.
  if (cycles > 0 && !is_armed(*conn, experiment, o.event_slug)) return false;

  // The number comes from the count of stored rows, open or closed: after two cycles the next is
  // 3. Deleting old rows would make numbers repeat.
  const auto cycle_no = static_cast<std::int64_t>(cycles + 1);
  auto st = conn->cached(kInsertExperiment);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->run(experiment, cycle_no, Store::now(), o.event_slug, o.market_id, o.city,
                       o.kind, o.target_date, o.bucket, o.side, o.price, o.shares, o.usd,
                       o.model_prob, o.model_prob_corr, o.market_prob, o.edge, o.net_edge,
                       o.fee_rate, o.fee_exponent, o.entry_fee, o.signal_value);
      !r) {
    return tl::unexpected(r.error());
  }
  const bool inserted = conn->changes() > 0;
  // The entry uses up the arming in the same transaction. Otherwise the old flag would allow
  // another entry as soon as this order closed, with no new quiet period.
  if (inserted) {
    if (auto r = rearm_reset(*conn, experiment, o.event_slug, Store::now()); !r) {
      return tl::unexpected(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return inserted;
}

// The first quiet observation just records its time; later ones measure from it. With
// neutral_minutes 30, quiet at 10:00 stores the start, 10:20 is 20 minutes and stays disarmed, and
// 10:30 arms. Even with 0 minutes it takes a second observation, since armed stays false while no
// start is stored.
Result<void> Store::observe_experiment_rearm(std::string_view experiment,
                                             std::string_view event_slug, bool has_signal,
                                             std::int64_t neutral_minutes) {
  // One reading of the clock serves both the elapsed time and the stored texts, so they can't
  // disagree.
  const clock::WallTime now = clock::utc_now();
  const std::string now_text = format_timestamp(now);
  if (has_signal) return rearm_reset(*conn, experiment, event_slug, now_text);

  const std::optional<std::string> start = neutral_since(*conn, experiment, event_slug);
  bool armed = false;
  if (start) {
    // A start that can't be parsed leaves armed false, so the doubt goes against a repeat entry.
    if (const auto since = parse_timestamp(*start)) {
      armed = detail::between(*since, now) >= detail::minutes_span(neutral_minutes);
    }
  }
  auto st = conn->cached(kRearmObserve);
  if (!st) return tl::unexpected(st.error());
  // now_text becomes the start when there is none yet. A false armed here doesn't disarm a pair,
  // because the statement keeps the larger flag.
  return st->run(experiment, event_slug, start ? *start : now_text, armed, now_text);
}

Result<std::vector<OpenOrder>> Store::open_experiment_orders(std::string_view experiment) {
  return open_orders(*conn, kOpenExperiment, experiment);
}

Result<bool> Store::close_experiment_order(std::int64_t id, const OrderClose& c) {
  return close(*conn, kCloseExperiment, id, c.exit_price, c.pnl, c.exit_fee, c.reason);
}

}  // namespace korrin::store
