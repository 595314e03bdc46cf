// The figures of one ledger that a parameter sweep compares across its variants.

#include "korrin/store.h"
#include "korrin/store/connection.h"
#include "korrin/store/query.h"

namespace korrin::store {
namespace {

// Realised orders are settled or closed; their net pnl is after both fees. A won order is
// a settled one that made money, and the Brier score counts settled orders with o = (pnl >
// 0): whether the order's own side won, judged by model_prob, the probability the scan
// decided the order on.
constexpr const char* kPaper =
    "SELECT COUNT(*), "
    "COALESCE(SUM(status = 'settled' AND pnl > 0), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('settled','closed') THEN usd + entry_fee END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('settled','closed') THEN entry_fee + exit_fee END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('settled','closed') THEN pnl - entry_fee - exit_fee END), "
    "0), "
    "AVG(CASE WHEN status = 'settled' THEN (model_prob - (pnl > 0)) * (model_prob - (pnl > 0)) "
    "END) "
    "FROM paper_orders";

constexpr const char* kDays =
    "SELECT target_date, COUNT(*), COALESCE(SUM(status = 'settled' AND pnl > 0), 0), "
    "SUM(usd + entry_fee), SUM(pnl - entry_fee - exit_fee) FROM paper_orders "
    "WHERE status IN ('settled','closed') GROUP BY target_date ORDER BY target_date";

constexpr const char* kMakerCounts =
    "SELECT COUNT(*), COALESCE(SUM(status = 'filled'), 0) FROM maker_sim_orders";

// A quote is a bid on its side's token: it pays 1 per share when that side wins, which the
// settlement's winning bucket against the bucket of the quote's snapshot decides.
constexpr const char* kMakerPnl =
    "SELECT COUNT(*), SUM(m.filled_shares * ("
    "(CASE WHEN (s.bucket = t.winning_bucket) = (m.side = 'YES') THEN 1.0 ELSE 0.0 END) "
    "- m.price)) "
    "FROM maker_sim_orders AS m "
    "JOIN settlements AS t ON t.event_slug = m.event_slug "
    "JOIN snapshots AS s ON s.id = m.source_snapshot_id "
    "WHERE m.status = 'filled'";

constexpr const char* kFunnel =
    "SELECT COALESCE(SUM(candidate_count), 0), COALESCE(SUM(priority_candidate_count), 0), "
    "COALESCE(SUM(event_cap_skipped), 0), COALESCE(SUM(fee_lookup_failed), 0), "
    "COALESCE(SUM(fee_gate_skipped), 0), COALESCE(SUM(exposure_cap_skipped), 0), "
    "COALESCE(SUM(duplicate_skipped), 0), COALESCE(SUM(new_orders), 0) FROM paper_cycles";

}  // namespace

Result<sweep::VariantResult> Store::sweep_figures() {
  sweep::VariantResult out;
  {
    auto st = detail::query(*conn, kPaper);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, out.orders, out.won, out.stake, out.fees, out.net_pnl,
                                       out.brier);
        !r) {
      return tl::unexpected(r.error());
    }
  }
  {
    auto st = detail::query(*conn, kDays);
    if (!st) return tl::unexpected(st.error());
    auto days = st->collect<sweep::Day>([](const detail::Statement& s, sweep::Day& d) {
      return s.row(d.date, d.orders, d.won, d.stake, d.net_pnl);
    });
    if (!days) return tl::unexpected(days.error());
    out.days = std::move(*days);
  }
  {
    auto st = detail::query(*conn, kMakerCounts);
    if (!st) return tl::unexpected(st.error());
    if (auto r = detail::aggregate_row(*st, out.maker_placed, out.maker_filled); !r)
      return tl::unexpected(r.error());
  }
  {
    auto st = detail::query(*conn, kMakerPnl);
    if (!st) return tl::unexpected(st.error());
    std::uint64_t settled = 0;
    std::optional<double> pnl;
    if (auto r = detail::aggregate_row(*st, settled, pnl); !r) return tl::unexpected(r.error());
    if (settled > 0) out.maker_pnl = pnl;
  }
  {
    auto st = detail::query(*conn, kFunnel);
    if (!st) return tl::unexpected(st.error());
    auto& f = out.funnel;
    if (auto r = detail::aggregate_row(*st, f.candidate_count, f.priority_candidate_count,
                                       f.event_cap_skipped, f.fee_lookup_failed, f.fee_gate_skipped,
                                       f.exposure_cap_skipped, f.duplicate_skipped, f.new_orders);
        !r) {
      return tl::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace korrin::store
