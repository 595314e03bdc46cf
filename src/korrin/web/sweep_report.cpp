// The report of a parameter sweep as one self-contained page: ROI per variant with its
// interval, a heat map of a metric over two keys, the walk-forward selection with the deflated
// Sharpe ratio and the fill-assumption bands, each chart with its figures as text beside it.
// No script and no outside request: the style sheet is inline.
//
// Every figure shown as text sits in an element with a stable data-sweep name; a number also
// carries data-value, its shortest exact form (the text is rounded). An absent figure keeps its
// element with the text "—" and no data-value. Variants, folds and bands are named by their
// index from 0 (names of variants and values of keys are arbitrary text):
//   variants                                         rows of the sweep
//   row-<i>-name | -error                            texts
//   row-<i>-orders | -won | -stake | -net-pnl | -roi | -roi-lo | -roi-hi | -max-drawdown
//        | -sharpe | -maker-fill-rate | -maker-pnl
//   heat-<x>-<y>-value | -variants | -best          cells (x, y index the keys' values)
//   wf-fold-<f>-first | -last | -chosen             texts
//   wf-fold-<f>-dates | -net-pnl | -stake | -roi | -in-sample-net-pnl
//   wf-walked-net-pnl | -stake | -roi, wf-in-sample-net-pnl | -stake | -roi, wf-best (text)
//   dsr-probability | -sharpe | -expected-max | -trials | -variance | -days | -skewness
//        | -kurtosis
//   band-<b>-settings | -models                      texts
//   band-<b>-fill-low | -fill-high | -maker-pnl-low | -maker-pnl-high | -net-low | -net-high
//   band-<b>-flag                                    data-flag: optimistic_only | holds

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/sweep.h"
#include "korrin/web.h"
#include "korrin/web/chart.h"
#include "korrin/web/text.h"

namespace korrin::web {

using detail::append_axes;
using detail::append_count;
using detail::append_empty;
using detail::append_escaped;
using detail::append_figure;
using detail::append_figure_attributes;
using detail::append_line;
using detail::append_rect;
using detail::append_text;
using detail::close_table;
using detail::finite;
using detail::Form;
using detail::kLeft;
using detail::kRight;
using detail::kTop;
using detail::nice_step;
using detail::open_svg;
using detail::Plot;

namespace {

constexpr Fragment kAttribute = "data-sweep";

// ---- Figures ----

// A table column's title and whether it holds numbers (aligned right).
struct Column {
  Fragment title;
  bool number = true;
};

// Each column chooses its own alignment, so text columns may stand anywhere. The shared
// detail::append_head aligns every column but the first as a number, which doesn't suit the tables
// here.
void append_head(Html& out, std::initializer_list<Column> columns) {
  out += "<div class=\"table-wrap\"><table><thead><tr>";
  for (const Column& c : columns) {
    out += Html::format("{}{}</th>", c.number ? Fragment("<th class=\"num\">") : Fragment("<th>"),
                        c.title);
  }
  out += "</tr></thead><tbody>";
}

constexpr bool kText = false;

void append_cell(Html& out, std::string_view name, std::optional<double> value, Form form) {
  // The opening tag is passed without its closing bracket, because append_figure writes the name
  // and data-value attributes into it first. append_bold relies on the same.
  append_figure(out, "<td class=\"num\"", "</td>", kAttribute, name, value, form);
}

void append_bold(Html& out, std::string_view name, std::optional<double> value, Form form) {
  append_figure(out, "<b", "</b>", kAttribute, name, value, form);
}

// A text cell named `name`.
void append_text_cell(Html& out, std::string_view name, std::string_view text) {
  out += "<td";
  append_figure_attributes(out, kAttribute, name, std::nullopt);
  out += ">";
  append_escaped(out, text);
  out += "</td>";
}

// One tile of a figure grid: the number over its label.
void append_tile(Html& out, std::string_view name, std::optional<double> value, Form form,
                 Fragment label) {
  out += "<div>";
  append_bold(out, name, value, form);
  out += Html::format("<span>{}</span></div>", label);
}

// Wraps counts for the optional<double> interface of the figure helpers. Doubles hold whole
// numbers exactly up to 2^53, and append_number casts back, so ordinary counts print unchanged.
std::optional<double> count(std::uint64_t n) { return static_cast<double>(n); }

Form form_of(sweep::Metric metric) {
  switch (metric) {
    case sweep::Metric::NetPnl:
      return Form::Money;
    case sweep::Metric::Roi:
      return Form::SignedPercent;
    case sweep::Metric::Sharpe:
      // A Sharpe ratio isn't a probability; the form is borrowed for its three decimals without a
      // percent sign.
      return Form::Probability;
  }
  // With no default case, compilers can warn when a metric is added without one; this return
  // serves any value outside the cases. metric_title is built the same way and needs the same
  // addition.
  return Form::Money;
}

Fragment metric_title(sweep::Metric metric) {
  switch (metric) {
    case sweep::Metric::NetPnl:
      return "净收益（美元）";
    case sweep::Metric::Roi:
      return "收益率（ROI）";
    case sweep::Metric::Sharpe:
      return "日夏普比率";
  }
  return "净收益（美元）";
}

Html number_text(double value, Form form) {
  Html out;
  detail::append_number(out, value, form);
  return out;
}

// ---- ROI per variant ----

constexpr double kRowHeight = 26.0;

// Percent ticks along x from x_min to x_max at `step`, with vertical grid lines.
void append_percent_x_ticks(Html& out, const Plot& p, double step, double label_y) {
  // Rounds away division error, so x_max - x_min must be a whole number of steps; append_roi_svg
  // aligns both ends to the step, which meets this.
  const auto n = static_cast<int>(std::lround((p.x_max - p.x_min) / step));
  const double percent_step = 100.0 * step;
  const int decimals = std::abs(percent_step - std::round(percent_step)) < 1e-9 ? 0 : 1;
  for (int i = 0; i <= n; ++i) {
    double v = p.x_min + step * i;
    if (std::abs(v) < step * 1e-6) v = 0.0;
    const double x = p.x(v);
    if (i > 0 && i < n) append_line(out, "v-grid", x, p.top, x, p.bottom);
    Html label;
    detail::append_signed(label, 100.0 * v, decimals);
    label += "%";
    append_text(out, "middle", x, label_y, label);
  }
}

// Draws one row per variant in three stages: find the range of returns and interval ends, round it
// out to whole ticks, then place axis, zero line, whiskers and dots. roi_intervals must hold one
// entry per row, because both are indexed by the same i.
void append_roi_svg(Html& out, const sweep::Report& report) {
  // Starting both ends at zero keeps the zero line inside the plot even if each variant gains or
  // each loses.
  double lo = 0.0;
  double hi = 0.0;
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    // The interval ends count towards the range as well, or whiskers would run outside the frame.
    // Missing and non-finite figures are passed over, since one infinity would spoil the whole
    // scale.
    for (const auto v :
         {finite(report.rows[i].roi),
          report.roi_intervals[i] ? finite(report.roi_intervals[i]->lo) : std::nullopt,
          report.roi_intervals[i] ? finite(report.roi_intervals[i]->hi) : std::nullopt}) {
      if (!v) continue;
      lo = std::min(lo, *v);
      hi = std::max(hi, *v);
    }
  }
  // The range is widened to at least 0.1, because nice_step takes a logarithm and needs a positive
  // argument; a sweep whose returns are all zero would give 0.
  const double step = nice_step(std::max(hi - lo, 0.1));
  // Both ends move outwards to multiples of the step. With returns from -0.04 to 0.12 the step is
  // 0.05, x_min is -0.05 and x_max 0.15, which makes five ticks.
  const double x_min = std::floor(lo / step) * step;
  // When all values are zero both ends round to 0; adding a step keeps the width positive, so
  // Plot::x doesn't divide by zero.
  const double x_max = std::max(std::ceil(hi / step) * step, x_min + step);
  const auto n = static_cast<double>(report.rows.size());
  const double bottom = kTop + kRowHeight * n;
  // The right edge stops 16 units short of kRight to leave room for the last tick label, which is
  // centred on its tick and reaches beyond the plot.
  const Plot p{kLeft, kRight - 16.0, kTop, bottom, x_min, x_max, 0.0, n};
  open_svg(out, bottom + 50.0, "各变体的收益率及其区间");
  append_percent_x_ticks(out, p, step, bottom + 18.0);
  append_line(out, "v-zero", p.x(0.0), p.top, p.x(0.0), p.bottom);
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    // Rows are placed by hand from the top, with the centre of row 0 at 12 + 13 = 25. Plot::y
    // would run the other way, putting greater values higher.
    const double y = kTop + kRowHeight * (static_cast<double>(i) + 0.5);
    // Numbered from 1 to match the first column of the table below, while the data-sweep names
    // count from 0.
    append_text(out, "end", p.left - 6, y + 5, Html::format("#{}", i + 1));
    const auto roi = finite(report.rows[i].roi);
    // The label is already drawn, so a failed variant keeps its empty row and the numbering stays
    // in line with the table.
    if (report.rows[i].error || !roi) continue;
    // An interval is drawn only beside a dot; the dot comes after its whisker so that it lies on
    // top.
    if (const auto& ci = report.roi_intervals[i]) {
      const double x_lo = p.x(ci->lo);
      const double x_hi = p.x(ci->hi);
      append_line(out, "v-whisker v-a", x_lo, y, x_hi, y);
      append_line(out, "v-whisker v-a", x_lo, y - 5, x_lo, y + 5);
      append_line(out, "v-whisker v-a", x_hi, y - 5, x_hi, y + 5);
    }
    out += Html::format("<circle class=\"v-dot v-a\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4.5\"/>",
                        p.x(*roi), y);
  }
  append_axes(out, p, "收益率（净收益 / 投入）", "变体", bottom + 40.0);
  out += "</svg>";
}

void append_rows_table(Html& out, const sweep::Report& report) {
  append_head(out, {{"#"},
                    {"变体", kText},
                    {"订单"},
                    {"盈利"},
                    {"投入"},
                    {"净收益"},
                    {"收益率"},
                    {"区间下限"},
                    {"区间上限"},
                    {"最大回撤"},
                    {"日夏普"},
                    {"做市成交率"},
                    {"做市收益"},
                    {"失败原因", kText}});
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const sweep::VariantResult& row = report.rows[i];
    const auto& ci = report.roi_intervals[i];
    // Joined with a suffix to give names such as row-0-roi. These names are the page's stable
    // interface, so renaming a suffix breaks whoever reads them.
    const std::string name = fmt::format("row-{}-", i);
    out += Html::format("<tr><td class=\"num\">{}</td>", i + 1);
    append_text_cell(out, name + "name", row.variant.name);
    append_cell(out, name + "orders", count(row.orders), Form::Count);
    append_cell(out, name + "won", count(row.won), Form::Count);
    append_cell(out, name + "stake", row.stake, Form::Amount);
    append_cell(out, name + "net-pnl", row.net_pnl, Form::Money);
    append_cell(out, name + "roi", row.roi, Form::SignedPercent);
    // An absent interval still gets its two cells, with a dash and no data-value, so the columns
    // stay aligned.
    append_cell(out, name + "roi-lo", ci ? std::optional(ci->lo) : std::nullopt,
                Form::SignedPercent);
    append_cell(out, name + "roi-hi", ci ? std::optional(ci->hi) : std::nullopt,
                Form::SignedPercent);
    append_cell(out, name + "max-drawdown", row.max_drawdown, Form::Amount);
    append_cell(out, name + "sharpe", row.sharpe, Form::Probability);
    append_cell(out, name + "maker-fill-rate", row.maker_fill_rate, Form::Percent);
    append_cell(out, name + "maker-pnl", row.maker_pnl, Form::Money);
    append_text_cell(out, name + "error", row.error.value_or(""));
    out += "</tr>";
  }
  close_table(out);
}

void append_roi_section(Html& out, const sweep::Report& report) {
  out += "<section id=\"sweep-roi\"><h2>各变体的收益率与区间</h2>";
  if (report.rows.empty()) {
    append_empty(out, "没有变体", "扫描的网格为空。");
    out += "</section>";
    return;
  }
  // The note quotes the options the report was made with, so the text follows changes in sampling
  // count, level and minimum days. level is a fraction: 0.95 is shown as 95%.
  const auto& o = report.options.interval;
  out += Html::format(
      "<p class=\"note\">点：整个区间的收益率（净收益 / 投入）；横线：按目标日整块重抽样（{} "
      "次）的 {:.0f}% 区间，少于 {} 个目标日的变体没有区间；失败的变体不画点。</p>",
      o.resamples, 100.0 * o.level, o.min_days);
  out += "<div class=\"sweep-chart\">";
  append_roi_svg(out, report);
  out += "</div>";
  append_rows_table(out, report);
  out += "</section>";
}

// ---- Heat map ----

constexpr double kCellHeight = 34.0;

// Colours each cell by the sign of its metric and by its size relative to the largest absolute
// value in the map. Needs at least one cell, since the width is divided by the number of x values;
// append_heat_section returns earlier for an empty map.
void append_heat_svg(Html& out, const sweep::HeatMap& map) {
  double largest = 0.0;
  for (const sweep::HeatCell& cell : map.cells) {
    if (const auto v = finite(cell.value)) largest = std::max(largest, std::abs(*v));
  }
  const auto nx = static_cast<double>(map.x_values.size());
  const auto ny = static_cast<double>(map.y_values.size());
  const double bottom = kTop + kCellHeight * ny;
  const Plot p{kLeft, kRight, kTop, bottom, 0.0, nx, 0.0, ny};
  open_svg(out, bottom + 50.0, "两个键上的指标热图");
  const double width = (p.right - p.left) / nx;
  for (const sweep::HeatCell& cell : map.cells) {
    const double x = p.left + width * static_cast<double>(cell.x);
    const double y = kTop + kCellHeight * static_cast<double>(cell.y);
    const auto v = finite(cell.value);
    // A missing metric gets a grey cell of its own, which keeps it apart from a faint one near
    // zero.
    if (!v) {
      append_rect(out, "h-none", x + 1, y + 1, width - 2, kCellHeight - 2);
      continue;
    }
    // The guard covers a map whose values are all zero, where 0 / 0 would give NaN.
    const double strength = largest > 0.0 ? std::abs(*v) / largest : 0.0;
    // The opacity runs from 0.15 to 0.90, so even zero stays visible. With a largest value of 20,
    // a cell of -8 has strength 0.4 and opacity 0.45. Zero takes the positive class.
    out += Html::format(
        "<rect class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
        "fill-opacity=\"{:.2f}\"/>",
        *v < 0.0 ? Fragment("h-neg") : Fragment("h-pos"), x + 1, y + 1, width - 2, kCellHeight - 2,
        0.15 + 0.75 * strength);
    out += Html::format(
        "<text class=\"h-value\" text-anchor=\"middle\" x=\"{:.1f}\" y=\"{:.1f}\">{}</text>",
        x + width / 2, y + kCellHeight / 2 + 5, number_text(*v, form_of(map.metric)));
  }
  // Key values are arbitrary text, so they're escaped before append_text takes them as finished
  // markup.
  for (std::size_t i = 0; i < map.x_values.size(); ++i) {
    append_text(out, "middle", p.left + width * (static_cast<double>(i) + 0.5), bottom + 18.0,
                escape(map.x_values[i]));
  }
  for (std::size_t j = 0; j < map.y_values.size(); ++j) {
    append_text(out, "end", p.left - 6, kTop + kCellHeight * (static_cast<double>(j) + 0.5) + 5,
                escape(map.y_values[j]));
  }
  append_rect(out, "v-frame", p.left, p.top, p.right - p.left, p.bottom - p.top);
  out += Html::format(
      "<text class=\"v-title\" text-anchor=\"middle\" x=\"{:.1f}\" y=\"{:.1f}\">{}</text>",
      (p.left + p.right) / 2, bottom + 40.0, escape(map.x_key));
  out += "</svg>";
}

void append_heat_section(Html& out, const sweep::Report& report) {
  // A sweep without a heat map gets no section at all, unlike the other sections, which explain
  // their absence in an empty block.
  if (!report.heat) return;
  const sweep::HeatMap& map = *report.heat;
  out += "<section id=\"sweep-heat\"><h2>热图：";
  append_escaped(out, map.y_key);
  out += " × ";
  append_escaped(out, map.x_key);
  out += Html::format("（{}）</h2>", metric_title(map.metric));
  if (map.cells.empty()) {
    append_empty(out, "没有可画的格子", "没有同时设置这两个键的变体。");
    out += "</section>";
    return;
  }
  out += Html::format(
      "<p class=\"note\">每格取这两个键取该值、其他键任意的变体中{}最好的一个；颜色越深绝对值越大，"
      "绿色为正、红色为负；没有该指标的格子为灰色。纵轴为 ",
      metric_title(map.metric));
  append_escaped(out, map.y_key);
  out += "，横轴为 ";
  append_escaped(out, map.x_key);
  out += "。</p><div class=\"sweep-chart\">";
  append_heat_svg(out, map);
  out += "</div>";
  append_head(out,
              {{"纵轴值", kText}, {"横轴值", kText}, {"变体数"}, {"指标"}, {"最好的变体", kText}});
  for (const sweep::HeatCell& cell : map.cells) {
    const std::string name = fmt::format("heat-{}-{}-", cell.x, cell.y);
    out += "<tr><td>";
    append_escaped(out, map.y_values[cell.y]);
    out += "</td><td>";
    append_escaped(out, map.x_values[cell.x]);
    out += "</td>";
    append_cell(out, name + "variants", count(cell.variants), Form::Count);
    append_cell(out, name + "value", cell.value, form_of(map.metric));
    // best is an index into report.rows, so the rows must keep the order they had when the map was
    // built. A cell without a best variant shows a dash.
    append_text_cell(out, name + "best",
                     cell.best ? std::string_view(report.rows[*cell.best].variant.name) : "—");
    out += "</tr>";
  }
  close_table(out);
  out += "</section>";
}

// ---- Walk-forward and the deflated Sharpe ratio ----

void append_deflated(Html& out, const std::optional<sweep::DeflatedSharpe>& d) {
  out += "<h3>紧缩夏普比率（DSR）</h3>";
  if (!d) {
    out +=
        "<p class=\"note\">没有紧缩夏普比率：事后最佳变体少于两个目标日或日收益没有波动，"
        "或有日夏普比率的变体少于两个。</p>";
    return;
  }
  out += "<p>考虑到试了 ";
  append_bold(out, "dsr-trials", count(d->trials), Form::Count);
  out += " 个变体，事后最佳变体的真实夏普比率高于同样多个无技能变体中最大者的概率为 ";
  append_bold(out, "dsr-probability", d->probability, Form::Percent);
  out += "。</p><div class=\"activity\">";
  append_tile(out, "dsr-sharpe", d->sharpe, Form::Probability, "最佳变体日夏普");
  append_tile(out, "dsr-expected-max", d->expected_max, Form::Probability,
              "无技能时的期望最大夏普");
  append_tile(out, "dsr-variance", d->trials_variance, Form::Probability, "各变体夏普的方差");
  append_tile(out, "dsr-days", count(d->days), Form::Count, "目标日");
  append_tile(out, "dsr-skewness", d->skewness, Form::Probability, "日收益偏度");
  append_tile(out, "dsr-kurtosis", d->kurtosis, Form::Probability, "日收益峰度");
  out +=
      "</div><p class=\"note\">Bailey 与 López de Prado（2014）：期望最大夏普由各变体夏普的方差与"
      "变体数给出，再按最佳变体日收益的偏度、峰度与天数计算概率；低于 95% 时最佳结果很可能"
      "来自事后挑选。</p>";
}

// Compares two ways of choosing over the same folds: the variant picked from earlier folds and the
// best one known in hindsight. The totals come first, then a table with a row per fold, then the
// deflated Sharpe ratio of the hindsight winner.
void append_walk_forward_section(Html& out, const sweep::Report& report) {
  out += "<section id=\"sweep-walk-forward\"><h2>前推选择</h2>";
  if (!report.walk_forward) {
    append_empty(out, "没有做前推选择",
                 "按目标日分成至少两折后，这里会比较不带事后信息的选择与事后最佳。");
    out += "</section>";
    return;
  }
  const sweep::WalkForward& wf = *report.walk_forward;
  out += Html::format(
      "<p class=\"note\">目标日按时间分成 {} 折；从第 2 折起，每折选用此前各折合计{}最好的变体"
      "（相同取靠前者，失败的变体不参选），并与整个区间{}最好的变体（事后最佳）在同样各折上比较。</"
      "p>",
      wf.folds.size(), metric_title(wf.metric), metric_title(wf.metric));
  out += "<p>前推选择在第 2 折起合计净收益 ";
  append_bold(out, "wf-walked-net-pnl", wf.walked.net_pnl, Form::Money);
  out += "，投入 ";
  append_bold(out, "wf-walked-stake", wf.walked.stake, Form::Amount);
  out += "，收益率 ";
  append_bold(out, "wf-walked-roi", wf.walked.roi, Form::SignedPercent);
  // The tag is left open for append_figure_attributes; a name isn't a number, so append_bold can't
  // write it.
  out += "；事后最佳变体「<b";
  append_figure_attributes(out, kAttribute, "wf-best", std::nullopt);
  out += ">";
  // in_sample_name has meaning only when in_sample_best is set, so the optional decides between
  // name and dash.
  append_escaped(out, wf.in_sample_best ? std::string_view(wf.in_sample_name) : "—");
  out += "</b>」在同样各折上净收益 ";
  append_bold(out, "wf-in-sample-net-pnl", wf.in_sample.net_pnl, Form::Money);
  out += "，投入 ";
  append_bold(out, "wf-in-sample-stake", wf.in_sample.stake, Form::Amount);
  out += "，收益率 ";
  append_bold(out, "wf-in-sample-roi", wf.in_sample.roi, Form::SignedPercent);
  out += "。</p>";
  append_head(out, {{"折"},
                    {"首日", kText},
                    {"末日", kText},
                    {"目标日"},
                    {"选用的变体", kText},
                    {"净收益"},
                    {"投入"},
                    {"收益率"},
                    {"事后最佳净收益"}});
  for (std::size_t f = 0; f < wf.folds.size(); ++f) {
    const sweep::Fold& fold = wf.folds[f];
    const std::string name = fmt::format("wf-fold-{}-", f);
    out += Html::format("<tr><td class=\"num\">{}</td>", f + 1);
    append_text_cell(out, name + "first", fold.first_date);
    append_text_cell(out, name + "last", fold.last_date);
    append_cell(out, name + "dates", count(fold.dates), Form::Count);
    // The first fold has no earlier folds to choose from, so it serves only for selection. The
    // literal cells, which carry no data-sweep names, must fill the five columns from the chosen
    // variant to the last one; a column added to the head needs a cell here too.
    if (f == 0) {
      out +=
          "<td>（仅用于选择）</td><td class=\"num\">—</td><td class=\"num\">—</td>"
          "<td class=\"num\">—</td><td class=\"num\">—</td></tr>";
      continue;
    }
    append_text_cell(out, name + "chosen", fold.chosen ? std::string_view(fold.chosen_name) : "—");
    // Without a chosen variant the totals are held back as nullopt, since a number would read as
    // the result of a choice that wasn't made.
    const bool chosen = fold.chosen.has_value();
    append_cell(out, name + "net-pnl",
                chosen ? std::optional(fold.chosen_totals.net_pnl) : std::nullopt, Form::Money);
    append_cell(out, name + "stake",
                chosen ? std::optional(fold.chosen_totals.stake) : std::nullopt, Form::Amount);
    append_cell(out, name + "roi", chosen ? fold.chosen_totals.roi : std::nullopt,
                Form::SignedPercent);
    append_cell(out, name + "in-sample-net-pnl",
                wf.in_sample_best ? std::optional(fold.in_sample_totals.net_pnl) : std::nullopt,
                Form::Money);
    out += "</tr>";
  }
  close_table(out);
  append_deflated(out, wf.deflated);
  out += "</section>";
}

// ---- Fill-assumption bands ----

std::string settings_text(const std::vector<sweep::Setting>& settings) {
  // Two settings a = 1 and b = 2 give "a = 1; b = 2". An empty list means the variants share no
  // setting beyond the base, which gets a label of its own. The result is raw text;
  // append_text_cell escapes it.
  std::string out;
  for (const sweep::Setting& s : settings) {
    if (!out.empty()) out += "; ";
    out += s.key + " = " + s.value;
  }
  return out.empty() ? "（基础配置）" : out;
}

std::string models_text(const sweep::Report& report, const sweep::FillBand& band) {
  // Lists the queue model of each member in band order, with the cancel fraction in brackets where
  // set, for example "behind / proportional (0.5)". Members are indexes into report.rows.
  std::string out;
  for (const std::size_t i : band.members) {
    if (!out.empty()) out += " / ";
    const sweep::Variant& v = report.rows[i].variant;
    out += sweep::queue_model_of(v);
    for (const sweep::Setting& s : v.settings) {
      if (s.key == "maker_queue_cancel_fraction") out += " (" + s.value + ")";
    }
  }
  return out;
}

void append_bands_section(Html& out, const sweep::Report& report) {
  out += "<section id=\"sweep-bands\"><h2>成交假设的区间</h2>";
  if (report.bands.empty()) {
    append_empty(out, "没有只在成交假设上不同的变体",
                 "网格加入 maker_queue_model（behind、at_touch、proportional）后，"
                 "这里按其他设置分组显示做市成交率与收益的范围。");
    out += "</section>";
    return;
  }
  out +=
      "<p class=\"note\">每组变体只在做市报价的排队模型（及撤单比例）上不同；未设置的变体按 "
      "behind（今天的规则）计。只在比 behind 更乐观的模型下才为正的结果标为“依赖乐观假设”。</p>";
  append_head(out, {{"共同设置", kText},
                    {"排队模型", kText},
                    {"成交率低"},
                    {"成交率高"},
                    {"做市收益低"},
                    {"做市收益高"},
                    {"净收益低"},
                    {"净收益高"},
                    {"判断", kText}});
  for (std::size_t b = 0; b < report.bands.size(); ++b) {
    const sweep::FillBand& band = report.bands[b];
    const std::string name = fmt::format("band-{}-", b);
    out += "<tr>";
    append_text_cell(out, name + "settings", settings_text(band.settings));
    append_text_cell(out, name + "models", models_text(report, band));
    // Maker figures may be absent for a whole band and then give dashes, while net_pnl is a plain
    // range and its two ends are passed on directly.
    const auto& fill = band.maker_fill_rate;
    const auto& maker = band.maker_pnl;
    append_cell(out, name + "fill-low", fill ? std::optional(fill->low) : std::nullopt,
                Form::Percent);
    append_cell(out, name + "fill-high", fill ? std::optional(fill->high) : std::nullopt,
                Form::Percent);
    append_cell(out, name + "maker-pnl-low", maker ? std::optional(maker->low) : std::nullopt,
                Form::Money);
    append_cell(out, name + "maker-pnl-high", maker ? std::optional(maker->high) : std::nullopt,
                Form::Money);
    append_cell(out, name + "net-low", band.net_pnl.low, Form::Money);
    append_cell(out, name + "net-high", band.net_pnl.high, Form::Money);
    out += "<td";
    append_figure_attributes(out, kAttribute, name + "flag", std::nullopt);
    // The tag is still open here, so both alternatives finish it: the attribute, the closing
    // bracket, the text and the closing tag. data-flag gives readers of the page a fixed word that
    // doesn't depend on the wording shown.
    out += band.optimistic_only
               ? Fragment(" data-flag=\"optimistic_only\" class=\"neg\">依赖乐观假设</td>")
               : Fragment(" data-flag=\"holds\">—</td>");
    out += "</tr>";
  }
  close_table(out);
  out += "</section>";
}

// Class names here must match those written in this file and in the chart helpers, which supply
// verify-svg, v-frame and v-grid among others. The text goes into the style element as it stands.
// The heat classes set only the fill, which leaves the per-cell fill-opacity attribute in force,
// since a CSS rule would override it.
constexpr Fragment kStyle =
    R"css(:root{--bg:#f4f5f7;--card:#fff;--ink:#1d2330;--muted:#697386;--line:#e1e4ea;
--pos:#0b7a3b;--neg:#c0352b;--neutral:#6b7280;--accent:#2f5bd3}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--ink);line-height:1.5;
font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif;font-size:15px}
header,main{max-width:1280px;margin:0 auto;padding:0 16px}
header{padding-top:20px}
h1{font-size:1.5rem;margin:0 0 4px}
h2{font-size:1.15rem;margin:0 0 10px}
h3{font-size:.95rem;margin:18px 0 8px;color:var(--muted)}
.note{color:var(--muted);margin:0 0 12px;font-size:.85rem}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:16px;margin:0 0 16px}
.neg{color:var(--neg)}
.activity{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:10px}
.activity>div{background:var(--bg);border-radius:8px;padding:10px 12px;display:flex;flex-direction:column;min-width:0}
.activity span{color:var(--muted);font-size:.8rem;order:2}
.activity b{font-size:1.2rem;order:1}
b{font-variant-numeric:tabular-nums}
.empty{border:1px dashed var(--line);border-radius:8px;padding:14px;display:flex;
flex-direction:column;gap:2px;color:var(--muted);background:#fafbfc}
.empty strong{color:var(--ink)}
.table-wrap{overflow-x:auto;-webkit-overflow-scrolling:touch;margin-top:12px}
table{border-collapse:collapse;width:100%;font-size:.85rem;white-space:nowrap}
th,td{padding:6px 7px;border-bottom:1px solid var(--line);text-align:left}
th{color:var(--muted);font-weight:600;background:#fafbfc}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
.verify-svg{display:block;width:100%;height:auto;max-width:480px}
.verify-svg text{fill:var(--muted)}
.verify-svg text.v-title{fill:var(--ink)}
.verify-svg text.h-value{fill:var(--ink);font-size:12px}
.v-frame{fill:none;stroke:var(--line)}
.v-grid{stroke:var(--line)}
.v-zero{stroke:var(--ink);stroke-dasharray:5 4;fill:none}
.v-a{fill:var(--accent);stroke:var(--accent)}
.v-whisker{stroke-width:2}
.v-dot{stroke:#fff;stroke-width:1.5}
.h-pos{fill:var(--pos)}.h-neg{fill:var(--neg)}.h-none{fill:var(--line)}
@media (max-width:600px){body{font-size:14px}section{padding:12px;border-radius:8px}
header,main{padding:0 10px}}
)css";

}  // namespace

// Assembles the page in one string, from the head with its inline style to the sections in fixed
// order. The figures arrive ready in the report and are only laid out here. roi_intervals must run
// parallel to rows, and the variant indexes in heat cells and bands must point into rows.
std::string sweep_report(const sweep::Report& report) {
  Html out;
  out.reserve(64 * 1024);
  out += Html::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>参数扫描报告</title><style>{}</style></head><body><header><h1>参数扫描报告</h1>"
      "<p class=\"note\">",
      kStyle);
  append_bold(out, "variants", count(report.rows.size()), Form::Count);
  out +=
      " 个变体在同一时期回放；金额为美元，已扣手续费。纸面订单，不涉及真实资金。</p></header>"
      "<main>";
  append_roi_section(out, report);
  append_heat_section(out, report);
  append_walk_forward_section(out, report);
  append_bands_section(out, report);
  out += "</main></body></html>\n";
  return std::move(out).str();
}

}  // namespace korrin::web
