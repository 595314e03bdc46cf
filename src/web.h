#pragma once
// HTML fragments of the research dashboard. Every function is pure and never fails; class
// names and Chinese texts are exactly what the dashboard's style sheet and readers expect.
// Text from data is always escaped; numbers and fixed words are not.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "paper.h"
#include "store/results.h"

namespace korrin::web {

namespace detail {
struct HtmlWriter;
}

// A fixed fragment of the page's own markup. Its constructor is consteval, so only a literal
// (never text read at run time) can become one.
class Fragment {
 public:
  consteval Fragment(const char* markup) : markup_(markup) {}  // NOLINT: implicit from literals
  constexpr std::string_view view() const { return markup_; }

 private:
  std::string_view markup_;
};

// Markup that is safe to put on the page. It is made only from fixed fragments, escaped text
// (escape()), the numbers this module formats, and other Html, so a text from data cannot
// reach the page without passing the escaper.
class Html {
 public:
  Html() = default;
  Html(Fragment fragment) : markup_(fragment.view()) {}  // NOLINT: a literal where Html is due

  Html& operator+=(const Html& more) {
    markup_ += more.markup_;
    return *this;
  }
  Html& operator+=(Fragment fragment) {
    markup_ += fragment.view();
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }

  void reserve(std::size_t bytes) { markup_.reserve(bytes); }
  // The page's bytes.
  const std::string& str() const& { return markup_; }
  std::string str() && { return std::move(markup_); }

  bool operator==(const Html&) const = default;
  friend bool operator==(const Html& html, std::string_view bytes) { return html.markup_ == bytes; }

 private:
  friend Html escape(std::string_view text);
  friend struct detail::HtmlWriter;
  std::string markup_;
};

// `text` with & < > " ' replaced by their entities, as markup; nothing else changes.
Html escape(std::string_view text);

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

// escape(`text`) as plain bytes, for markup still built as a string.
std::string escape_html(std::string_view text);

// One bar row per day, oldest first, from `daily` ordered newest first; widths relative to
// the largest absolute day. An empty series gives the empty-state block.
Html pnl_chart(std::span<const store::DailyPnl> daily);

// The Brier scores panel; with no scored order an empty-state block that shows no number.
Html probability_quality(const store::ProbabilityScore& score);

// Whether realised results prove a strategy: fewer than 100 orders never do; a net return
// of at least 3 percent does.
Verdict strategy_verdict(const store::FeeSummary& summary);

// How the latest cycle's candidates became new orders, with one sentence saying why; a
// waiting block when there was no cycle yet.
Html cycle_funnel(const std::optional<paper::PaperCycleSummary>& cycle);

// One collapsible card of a strategy or experiment: expanded when `active`, collapsed when
// paused. `yes` and `no` give the side attribution only when both are present; an absent
// `closed_24h` reads as not tracked.
Html experiment_card(std::string_view code, std::string_view title, std::string_view thesis,
                     const store::FeeSummary& summary, const std::optional<store::FeeSummary>& yes,
                     const std::optional<store::FeeSummary>& no, std::uint64_t open,
                     double open_stake, std::uint64_t opened_24h,
                     std::optional<std::uint64_t> closed_24h, std::string_view rule,
                     std::string_view sample_note, bool active);

}  // namespace korrin::web
