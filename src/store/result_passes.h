#pragma once
// One-pass readers behind Store::results_summary. Each figure of the summary is defined by
// its own statement (results.cpp), and most of those statements scan the same table again.
// A pass reads the table once, in the order those statements visit its rows, and adds up the
// same values in the same order, so every double comes out bit for bit as SQLite's.
//
// A pass gives up (returns false) where that cannot be promised: a value of another type
// than the column declares (SQL would coerce it), an SQLite whose SUM no longer adds plainly,
// or any error. The caller then runs the statements, which also report the error.
// Internal to src/store/.

#include <optional>
#include <string>

#include "store/connection.h"
#include "store/results.h"

namespace korrin::store::detail {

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

// Sets the paper figures of `out` from one read of paper_orders: open, pending, settled and
// closed, daily, the edge band (all and forward), allocation_v2_forward, fee_aware_forward
// and probability_score. Leaves `out` unchanged when it returns false.
bool read_paper_figures(Connection& conn, const PaperWindows& windows, ResultsSummary& out);

// Sets shadow_c_forward, shadow_c_yes and shadow_c_no from one read of the realised orders
// of policy "shadow_c" entered at or after `start`. Leaves `out` unchanged on false.
bool read_shadow_c_figures(Connection& conn, const std::optional<std::string>& start,
                           ResultsSummary& out);

// Sets shadow_c4_forward, shadow_c4_yes, shadow_c4_no, shadow_c4_events and
// shadow_c4_repeat_orders from one read of the orders of experiment "shadow_c4" entered at
// or after `start`. Leaves `out` unchanged on false.
bool read_shadow_c4_figures(Connection& conn, const std::optional<std::string>& start,
                            ResultsSummary& out);

}  // namespace korrin::store::detail
