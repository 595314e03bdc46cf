#pragma once
// HTML fragments of the research dashboard. Every function is pure and never fails; class
// names and Chinese texts are exactly what the dashboard's style sheet and readers expect.
// Text from data is always escaped; numbers and fixed words are not.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "paper.h"
#include "store/results.h"

namespace korrin::web {

// How a strategy's realised results stand. All three are static texts.
struct Verdict {
  std::string_view tone_class;  // "research", "positive" or "negative"
  std::string_view title;
  std::string_view detail;

  bool operator==(const Verdict&) const = default;
};

// Net return on stake in percent; absent unless `stake` > 0.
std::optional<double> roi(const store::FeeSummary& summary);

// The return signed with one decimal and "%" ("+12.3%"); "待样本" without a return.
std::string format_roi(const store::FeeSummary& summary);

// "pos" above 0, "neg" below 0, "neutral" otherwise (zero and NaN). A static text.
std::string_view tone(double value);

// `text` with & < > " ' replaced by their entities; nothing else changes.
std::string escape_html(std::string_view text);

// One bar row per day, oldest first, from `daily` ordered newest first; widths relative to
// the largest absolute day. An empty series gives the empty-state block.
std::string pnl_chart(std::span<const store::DailyPnl> daily);

// The Brier scores panel; with no scored order an empty-state block that shows no number.
std::string probability_quality(const store::ProbabilityScore& score);

// Whether realised results prove a strategy: fewer than 100 orders never do; a net return
// of at least 3 percent does.
Verdict strategy_verdict(const store::FeeSummary& summary);

// How the latest cycle's candidates became new orders, with one sentence saying why; a
// waiting block when there was no cycle yet.
std::string cycle_funnel(const std::optional<paper::PaperCycleSummary>& cycle);

// One collapsible card of a strategy or experiment: expanded when `active`, collapsed when
// paused. `yes` and `no` give the side attribution only when both are present; an absent
// `closed_24h` reads as not tracked.
std::string experiment_card(std::string_view code, std::string_view title, std::string_view thesis,
                            const store::FeeSummary& summary,
                            const std::optional<store::FeeSummary>& yes,
                            const std::optional<store::FeeSummary>& no, std::uint64_t open,
                            double open_stake, std::uint64_t opened_24h,
                            std::optional<std::uint64_t> closed_24h, std::string_view rule,
                            std::string_view sample_note, bool active);

}  // namespace korrin::web
