#pragma once
// Migration steps of Store::open, on a bare connection. Internal to src/korrin/store/.

#include <string_view>

#include "korrin/error.h"
#include "korrin/store/connection.h"

namespace korrin::store::detail {

// Whether `table` has a column named exactly `column`; false for a missing table.
[[nodiscard]] Result<bool> has_column(Connection& conn, std::string_view table,
                                      std::string_view column);

// Adds `column` to `table` with `alter_sql` unless it is there. A failing ALTER is forgiven
// when the column exists afterwards (another connection added it in between).
// REQUIRES: `table` and `alter_sql` are fixed texts of the store.
[[nodiscard]] Result<void> ensure_column(Connection& conn, std::string_view table,
                                         std::string_view column, const char* alter_sql);

// Rebuilds a maker_sim_orders table that lacks `policy` into the current form, in one
// transaction, keeping every row and id. Does nothing when `policy` is present.
[[nodiscard]] Result<void> migrate_maker_sim_policy(Connection& conn);

}  // namespace korrin::store::detail
