#pragma once
// Read helpers of the summary queries: a cached statement with its parameters bound, and
// the one row of an aggregate. Internal to src/korrin/store/.

#include <string_view>

#include "korrin/error.h"
#include "korrin/store/connection.h"

namespace korrin::store {
struct OpenOrder;
}

namespace korrin::store::detail {

// Reads a row of (ledger number, id, strategy, cycle_no, event_slug, city, bucket, side,
// shares, usd, fee_rate, fee_exponent, entry_fee); false when a column does not fit or the
// ledger number or side is unknown.
bool read_open_order(const Statement& s, OpenOrder& order);

// The cached statement for `sql` with `params` bound to ?1, ?2, ... (texts copied, as by
// Statement::bind).
template <class... Params>
[[nodiscard]] Result<Statement> query(Connection& conn, std::string_view sql,
                                      const Params&... params) {
  auto st = conn.cached(sql);
  if (!st) return st;
  if constexpr (sizeof...(Params) > 0) {
    if (auto bound = st->bind(params...); !bound) return tl::unexpected(bound.error());
  }
  return st;
}

// Reads the one row of an aggregate query without GROUP BY into `out...`. Such a query
// yields exactly one row even over no input, so a missing row is an error.
template <class... Out>
[[nodiscard]] Result<void> aggregate_row(Statement& st, Out&... out) {
  auto found = st.one(out...);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return fail(ErrorKind::Internal, "aggregate query always returns one row");
  return {};
}

}  // namespace korrin::store::detail
