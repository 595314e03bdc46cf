#pragma once
// HTML fragments of the research dashboard. Every function is pure and never fails; class
// names and Chinese texts are exactly what the dashboard's style sheet and readers expect.
// Text from data is always escaped; numbers and fixed words are not.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korrin/paper.h"
#include "korrin/store/results.h"
#include "korrin/verify.h"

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

class Html;

// What may fill a field of a markup pattern: markup, or a number (digits, a sign, a point).
// Characters and texts may not; a text must pass escape() first.
template <typename T>
concept MarkupArgument = std::same_as<T, Html> || std::same_as<T, Fragment> ||
    (std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
     !std::same_as<T, signed char> && !std::same_as<T, unsigned char> &&
     !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
     !std::same_as<T, wchar_t>);

// A markup pattern with {} fields, checked against its arguments when compiled. Only a
// string literal makes one: neither a runtime text nor fmt::runtime() converts.
template <typename... Args>
class MarkupPattern {
 public:
  template <std::size_t N>
  consteval MarkupPattern(const char (&pattern)[N])  // NOLINT: implicit from literals
      : pattern_(pattern) {
#if !defined(__clang__) || __clang_major__ >= 15
    [[maybe_unused]] const fmt::format_string<Args...> checked(
        pattern);  // a misfit does not compile
#endif
    // clang 14 cannot evaluate that check inside a consteval constructor; it only builds the
    // fuzz targets, and every build with g++ checks every pattern.
  }
  constexpr fmt::string_view view() const { return pattern_; }

 private:
  fmt::string_view pattern_;
};

// Markup that is safe to put on the page. It is made only from fixed fragments, escaped text
// (escape()), numbers, literal patterns filled with those (format()), and other Html, so a text
// from data cannot reach the page without passing the escaper.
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
  friend Html operator+(Html a, Fragment b) { return a += b; }
  friend Html operator+(Fragment a, const Html& b) { return Html(a) += b; }

  // `pattern` with its fields filled by markup and numbers, as fmt formats them:
  // Html::format("<b class=\"{}\">{:.2f}</b>", escape(tone), value).
  template <MarkupArgument... Args>
  static Html format(MarkupPattern<std::type_identity_t<Args>...> pattern, const Args&... args) {
    Html out;
    fmt::vformat_to(std::back_inserter(out.markup_), pattern.view(),
                    fmt::make_format_args(args...));
    return out;
  }

  bool empty() const { return markup_.empty(); }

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

}  // namespace korrin::web

// Markup and fragments fill a pattern's fields with their bytes as they are.
template <>
struct fmt::formatter<korrin::web::Html> : fmt::formatter<std::string_view> {
  auto format(const korrin::web::Html& html, format_context& context) const {
    return fmt::formatter<std::string_view>::format(html.str(), context);
  }
};
template <>
struct fmt::formatter<korrin::web::Fragment> : fmt::formatter<std::string_view> {
  auto format(korrin::web::Fragment fragment, format_context& context) const {
    return fmt::formatter<std::string_view>::format(fragment.view(), context);
  }
};

namespace korrin::web {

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

// escape(`text`) as plain bytes; the page itself takes only escape()d Html.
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
Html cycle_funnel(const std::optional<paper::CycleRow>& cycle);

// One collapsible card of a strategy or experiment: expanded when `active`, collapsed when
// paused. `yes` and `no` give the side attribution only when both are present; an absent
// `closed_24h` reads as not tracked.
Html experiment_card(std::string_view code, std::string_view title, std::string_view thesis,
                     const store::FeeSummary& summary, const std::optional<store::FeeSummary>& yes,
                     const std::optional<store::FeeSummary>& no, std::uint64_t open,
                     double open_stake, std::uint64_t opened_24h,
                     std::optional<std::uint64_t> closed_24h, std::string_view rule,
                     std::string_view sample_note, bool active);

// The dashboard's forecast verification section from a report grouped by lead
// (GroupBy::Lead; another grouping reads its keys in place of leads): the Brier skill of the
// family-corrected probability against the market at lead 1 (else the row with most cases), a
// reliability diagram, the PIT histogram of the ensemble with most cases and skill by lead, each
// chart inline SVG with its figures as text beside it. A report without cases gives the section
// with an empty-state block and no chart.
Html verification_section(const verify::Report& by_lead);

}  // namespace korrin::web

namespace korrin::sweep {
struct Report;
}

namespace korrin::web {

// The report of a parameter sweep as a whole HTML page: ROI per variant with its interval, the
// heat map, the walk-forward table with the deflated Sharpe ratio and the fill-assumption bands,
// each figure also as text. Self-contained: inline style, no script, no outside request.
// REQUIRES: report.roi_intervals has one entry per row (as make_report gives).
std::string sweep_report(const sweep::Report& report);

}  // namespace korrin::web
