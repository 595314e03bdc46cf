#pragma once
// One-pass readers behind the dashboard's summaries. Each figure of the results summary is
// defined by its own statement (results.cpp), and most of those statements scan the same
// table again; the activity of the last day (dashboard.cpp) reads the same tables once more.
// A pass reads a table once and adds up the same values in the order those statements visit
// the rows, so every double comes out bit for bit as SQLite's.
//
// A pass gives up (returns false) where that cannot be promised: a value of another type
// than the column declares (SQL would coerce it), an SQLite whose SUM no longer adds plainly,
// or any error. The caller then runs the statements, which also report the error.
// Internal to src/korrin/store/.

#include <cstdint>
#include <optional>
#include <string>

#include "korrin/store/connection.h"
#include "korrin/store/results.h"

namespace korrin::store {
class Store;
}

namespace korrin::store::detail {

// The window of the last day's activity, bound as ?1 and ?2 of its statements: now, and the
// date five days before it that every timestamp in the window sorts after (dashboard.cpp).
struct ActivityWindow {
  std::string now;
  std::string text_bound;  // YYYY-MM-DD
};

// The window ending at clock::utc_now().
ActivityWindow activity_window();

// Today's date and the start markers of the paper figures; an absent marker opens its
// window on the whole history.
struct PaperWindows {
  std::string today;                            // YYYY-MM-DD, UTC
  std::optional<std::string> band_start;        // shadow_no_08_20_start
  std::optional<std::string> allocation_start;  // allocation_v2_start
  std::optional<std::string> fee_start;         // fee_accounting_v1_start
  std::optional<std::string> score_start;       // prob_score_v1_start
  std::optional<std::string> family_start;      // model_family_v1_start
};

// What the passes read besides the results summary: the paper and strategy figures of the
// last day's activity (not its snapshot figures), and the ids between which the open paper
// orders lie (first > last when none is open).
struct PassExtras {
  DashboardActivity activity;
  std::int64_t first_open_paper_id = 1;
  std::int64_t last_open_paper_id = 0;
};

// From one read of paper_orders: the paper figures of `results` (open, pending, settled and
// closed, daily, the edge band all and forward, allocation_v2_forward, fee_aware_forward,
// probability_score), activity.paper_opened and the open paper ids of `extras`. Leaves both
// unchanged when it returns false.
bool read_paper_figures(Connection& conn, const PaperWindows& windows, const ActivityWindow& window,
                        ResultsSummary& results, PassExtras& extras);

// From one read of the orders of policy "shadow_c": shadow_c_forward, shadow_c_yes and
// shadow_c_no of `results` (realised orders entered at or after `start`), and the shadow_c
// counts and open stake of extras.activity. Leaves both unchanged on false.
bool read_shadow_c_figures(Connection& conn, const std::optional<std::string>& start,
                           const ActivityWindow& window, ResultsSummary& results,
                           PassExtras& extras);

// From one read of the orders of experiment "shadow_c4": shadow_c4_forward, _yes, _no,
// shadow_c4_events and shadow_c4_repeat_orders of `results` (orders entered at or after
// `start`), and the shadow_c4 counts and open stake of extras.activity. Leaves both
// unchanged on false.
bool read_shadow_c4_figures(Connection& conn, const std::optional<std::string>& start,
                            const ActivityWindow& window, ResultsSummary& results,
                            PassExtras& extras);

// ---- Assembled from the passes ----

// The results summary (results.cpp), each group from its pass where the pass can read it and
// from its statements otherwise. `extras` receives what the passes read besides; `complete`
// tells whether all three passes ran (else `extras` is partial).
[[nodiscard]] Result<ResultsSummary> results_summary(Store& store, Connection& conn,
                                                     const ActivityWindow& window,
                                                     PassExtras& extras, bool& complete);

}  // namespace korrin::store::detail
