// The sweep's report page: every figure as text under its data-sweep name with its exact value,
// well-formed self-contained markup, escaping of names and settings, and the empty report.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/sweep.h"
#include "korrin/web.h"
#include "support/html_reading.h"

namespace korrin::web {
namespace {

using sweep::Setting;
using sweep::VariantResult;

// ---- Reading the page back ----

std::optional<std::string> figure_text(std::string_view html, std::string_view name) {
  // The text comes back as it stands in the markup, with its entities still escaped, and the
  // expected strings below are written that way.
  return test_support::named_text(html, "data-sweep", name);
}

std::optional<double> figure_value(std::string_view html, std::string_view name) {
  return test_support::named_value(html, "data-sweep", name);
}

using test_support::balanced;

std::size_t occurrences(std::string_view html, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too.
  // A search text left open at its end also matches longer names.
  for (std::size_t at = html.find(what); at != std::string_view::npos;
       at = html.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// ---- A small sweep ----

VariantResult variant(std::string name, std::vector<Setting> settings,
                      const std::vector<double>& pnls) {
  VariantResult v;
  v.variant = {std::move(name), std::move(settings)};
  for (std::size_t i = 0; i < pnls.size(); ++i) {
    // Each day adds two orders, one win and a stake of 10 to the totals below, which must be kept
    // in step with these fields. Six days thus make 12 orders and a stake of 60. Dates count up
    // from the first of July, so variants share their days and can be compared fold by fold.
    v.days.push_back({fmt::format("2026-07-{:02}", i + 1), 2, 1, 10.0, pnls[i]});
    v.orders += 2;
    v.won += 1;
    v.stake += 10.0;
    v.net_pnl += pnls[i];
  }
  // Figures derived from the totals are worked out here, so this comes after the loop. Whoever
  // changes a field afterwards, as small_report does with the maker counts, has to call it again.
  sweep::complete(v);
  return v;
}

// Holds each of the five characters that HTML text and quoted attributes need escaped.
constexpr std::string_view kMarkupName = "<script>alert(\"x\")</script> & 'q'";

// Two settings of kelly_fraction, each under two queue models; the last variant failed. The
// pnls are the walk-forward's hand-worked case: K = 3 picks variant 0 for fold 2 (it makes -6)
// and 1 for fold 3 (-2); in hindsight variant 2 makes 14 there.
sweep::Report small_report() {
  const Setting low{"kelly_fraction", "0.25"}, high{"kelly_fraction", "0.5"};
  const Setting edge{"min_edge", "0.05"}, touch{"maker_queue_model", "\"at_touch\""};
  const Setting label{"driver.label", "\"<i>&\""};
  // Three folds of two days each. By fold this variant makes 10, -6, -4, the touch one 1, 8, -2,
  // and "high" -4, 2, 12. After fold 1 the first leads with 10, and after fold 2 the touch variant
  // leads with 9 against 4 and -2. The walk therefore makes -6 - 2 = -8.
  VariantResult behind = variant("low", {low, edge, label}, {5, 5, -3, -3, -2, -2});
  behind.maker_placed = 10;
  behind.maker_filled = 2;
  behind.maker_pnl = -1.0;
  sweep::complete(behind);
  // Differs from "low" only in the queue model, which is what joins the two into one band. "low"
  // does not set it, and the page names that side "behind".
  VariantResult at_touch = variant("low touch", {low, edge, label, touch}, {0, 1, 4, 4, -1, -1});
  at_touch.maker_placed = 10;
  at_touch.maker_filled = 6;
  at_touch.maker_pnl = 2.0;
  sweep::complete(at_touch);
  // Has no days at all, so its ROI has nothing to divide by and the page must show a dash.
  VariantResult failed = variant(std::string(kMarkupName), {high, edge, touch}, {});
  failed.error = "replay <b>failed</b>";
  sweep::ReportOptions options;
  options.folds = 3;
  options.metric = sweep::Metric::NetPnl;
  options.heat_x = "kelly_fraction";
  options.heat_y = "min_edge";
  options.heat_metric = sweep::Metric::Roi;
  // The position in this list is the row number in the figure names, so row-3 is the failed
  // variant.
  return sweep::make_report(
      {behind, at_touch, variant("high", {high, edge}, {-2, -2, 1, 1, 6, 6}), failed}, options);
}

TEST(SweepReportPage, ShowsEveryFigureAsText) {
  const sweep::Report report = small_report();
  const std::string html = sweep_report(report);
  // Both intervals are dereferenced while the table below is built, so their presence has to be
  // settled first.
  ASSERT_TRUE(report.roi_intervals[0] && report.roi_intervals[2]);
  struct Case {
    std::string name;
    std::optional<double> value;
    std::string text;  // empty: not checked
  };
  // Heat cell 0-0 shows the better of its two variants, 7 / 60 against 0. Cell 1-0 and the three
  // trials leave the failed variant out. The walked ROI is -8 over the stake of two folds, 40, and
  // hindsight gives 14 / 40. The drawdown of 4 in row 2 is its fall from zero over the first two
  // days.
  const std::vector<Case> cases = {
      {"variants", 4, "4"},
      {"row-0-orders", 12, "12"},
      {"row-1-net-pnl", 7, "+7.00"},
      {"row-1-roi", 7.0 / 60.0, "+11.7%"},
      {"row-2-roi", 10.0 / 60.0, "+16.7%"},
      {"row-0-roi-lo", report.roi_intervals[0]->lo, ""},
      {"row-2-roi-hi", report.roi_intervals[2]->hi, ""},
      {"row-0-maker-fill-rate", 0.2, "20.0%"},
      {"row-1-maker-pnl", 2, "+2.00"},
      {"row-2-max-drawdown", 4, "4.00"},
      {"row-3-roi", std::nullopt, "—"},
      {"row-3-roi-lo", std::nullopt, "—"},
      {"heat-0-0-value", 7.0 / 60.0, "+11.7%"},
      {"heat-0-0-variants", 2, "2"},
      {"heat-1-0-value", 10.0 / 60.0, "+16.7%"},
      {"heat-1-0-variants", 1, "1"},
      {"wf-fold-0-dates", 2, "2"},
      {"wf-fold-1-net-pnl", -6, "-6.00"},
      {"wf-fold-2-net-pnl", -2, "-2.00"},
      {"wf-fold-2-in-sample-net-pnl", 12, "+12.00"},
      {"wf-walked-net-pnl", -8, "-8.00"},
      {"wf-walked-stake", 40, "40.00"},
      {"wf-walked-roi", -0.2, "-20.0%"},
      {"wf-in-sample-net-pnl", 14, "+14.00"},
      {"wf-in-sample-roi", 0.35, "+35.0%"},
      {"dsr-trials", 3, "3"},
      {"dsr-probability", report.walk_forward->deflated->probability, "70.1%"},
      {"dsr-days", 6, "6"},
      {"band-0-fill-low", 0.2, "20.0%"},
      {"band-0-fill-high", 0.6, "60.0%"},
      {"band-0-maker-pnl-low", -1, "-1.00"},
      {"band-0-net-high", 7, "+7.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked first so that an expected nullopt means a figure shown as a dash, and not a name
    // missing from the page.
    ASSERT_TRUE(figure_text(html, c.name).has_value());
    // Compared exactly, so the page has to carry 7 / 60 at full precision beside the rounded
    // +11.7%.
    EXPECT_EQ(figure_value(html, c.name), c.value);
    if (!c.text.empty()) {
      EXPECT_EQ(figure_text(html, c.name), c.text);
    }
  }
  // Fold numbers start at 0, so wf-fold-1 is the second fold, 3 to 4 July. The band lists its
  // settings by key, not in the order they were given.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"row-0-name", "low"},
      {"row-3-error", "replay &lt;b&gt;failed&lt;/b&gt;"},
      {"heat-1-0-best", "high"},
      {"wf-fold-1-first", "2026-07-03"},
      {"wf-fold-1-last", "2026-07-04"},
      {"wf-fold-1-chosen", "low"},
      {"wf-fold-2-chosen", "low touch"},
      {"wf-best", "high"},
      {"band-0-models", "behind / at_touch"},
      {"band-0-settings",
       "driver.label = &quot;&lt;i&gt;&amp;&quot;; kelly_fraction = 0.25; "
       "min_edge = 0.05"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(figure_text(html, name), text);
  }
  EXPECT_NE(html.find("data-sweep=\"band-0-flag\" data-flag=\"optimistic_only\""),
            std::string::npos);
}

TEST(SweepReportPage, IsWellFormedSelfContainedAndEscapesNames) {
  const std::string html = sweep_report(small_report());
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(balanced(html));
  EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
  // One variant's name contains a script tag, so the first entry also fails if that name is
  // written out unescaped.
  for (const std::string_view outside : {"<script", "http:", "https:", "url(", "@import", "src="}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(html.find(outside), std::string::npos);
  }
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;q&#39;"),
            std::string::npos);
  // Two charts: one dot per variant with a ROI and no error, whiskers on those with an
  // interval (a line and two caps), one rectangle per heat cell.
  EXPECT_EQ(occurrences(html, "<svg"), 2u);
  EXPECT_EQ(occurrences(html, "<circle"), 3u);
  // Three variants with an interval, three elements each. The quote is left open so that longer
  // class names starting this way count as well.
  EXPECT_EQ(occurrences(html, "class=\"v-whisker"), 9u);
  EXPECT_EQ(occurrences(html, "class=\"h-pos\""), 2u);
}

TEST(SweepReportPage, SaysWhatIsMissing) {
  struct Case {
    const char* name;
    sweep::Report report;
    std::vector<std::string_view> shown;
    std::size_t charts;
  };
  // A single variant with default options: there is a ROI to chart, but nothing to choose between
  // and no second fill assumption to compare.
  sweep::Report one_row = sweep::make_report({variant("only", {}, {1, -1, 2, 3, -2})}, {});
  const std::vector<Case> cases = {
      {"no variants",
       sweep::make_report({}, {}),
       {"没有变体", "没有做前推选择", "没有只在成交假设上不同的变体"},
       0},
      {"one variant", one_row, {"没有做前推选择", "没有只在成交假设上不同的变体"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = sweep_report(c.report);
    EXPECT_TRUE(balanced(html));
    for (const std::string_view text : c.shown) EXPECT_NE(html.find(text), std::string::npos);
    EXPECT_EQ(occurrences(html, "<svg"), c.charts);
    // The heat map's section must be absent altogether, not present and empty.
    EXPECT_EQ(html.find("id=\"sweep-heat\""), std::string::npos);
  }
}

}  // namespace
}  // namespace korrin::web
