// The forecast verification section: the skill headline, a reliability diagram, the ensembles'
// PIT histogram and skill by lead, each drawn as inline SVG with its figures as text beside it.
//
// Every figure shown as text sits in an element with a stable data-verify name; an element of a
// number also carries data-value, the number in its shortest exact form (the text itself is
// rounded). An absent figure keeps its element with the text "—" and no data-value. The names:
//   cases, ensemble-cases                         the report's event and ensemble cases
//   headline-key                                  the row of the headline (its key as text)
//   headline-sample                               its data-sample: enough | too_few_cases |
//                                                 too_few_days, as the report names them
//   headline-skill, headline-skill-lo, headline-skill-hi
//                                                 Brier skill of family_corrected vs the market
//   headline-cases, headline-days                 paired cases and their target dates
//   headline-min-cases, headline-min-days         the minimums (too small a sample only)
//   reliability-<column>-pairs                    column: family_corrected | market
//   reliability-<column>-brier | -reliability | -resolution | -uncertainty
//   reliability-<column>-bin-<i>-count | -share | -mean-forecast | -observed-frequency
//                               | -band-lo | -band-hi          i = 0..9
//   pit-model, pit-raw-cases, pit-corrected-cases
//   pit-raw-bin-<i>-count | -share, pit-corrected-bin-<i>-count | -share
//   skill-<key>-cases | -days | -skill | -skill-lo | -skill-hi    one per score row (key escaped)
//   skill-<key>-sample                            data-sample as headline-sample

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/verify.h"
#include "korrin/web.h"
#include "korrin/web/chart.h"
#include "korrin/web/text.h"

namespace korrin::web {

using detail::append_axes;
using detail::append_count;
using detail::append_empty;
using detail::append_escaped;
using detail::append_figure;
using detail::append_head;
using detail::append_legend;
using detail::append_line;
using detail::append_plain;
using detail::append_probability_x_ticks;
using detail::append_rect;
using detail::append_signed;
using detail::append_text;
using detail::append_y_ticks;
using detail::close_table;
using detail::finite;
using detail::Form;
using detail::kLeft;
using detail::kRight;
using detail::kTop;
using detail::nice_step;
using detail::open_svg;
using detail::Plot;
using verify::Column;

namespace {

// These constants turn the enumerators into array positions: the two columns index a row's skill
// array and the report's reliability array, and kBrier indexes by_score. They hold only while
// those arrays are laid out in enumerator order.
constexpr std::size_t kFamilyCorrected = static_cast<std::size_t>(Column::FamilyCorrected);
constexpr std::size_t kMarket = static_cast<std::size_t>(Column::Market);
constexpr std::size_t kBrier = static_cast<std::size_t>(verify::Score::Brier);

// Every figure of this section carries its name in data-verify.
void append_figure_attributes(Html& out, std::string_view name, std::optional<double> value) {
  // The detail:: qualifier is needed because this function hides the helper of the same name.
  // Passing std::nullopt gives an element its name without a data-value, which is how the text
  // elements here (key, model, sample) are marked.
  detail::append_figure_attributes(out, "data-verify", name, value);
}

// The opening tag is passed without its ">" so that append_figure can still put the name and value
// attributes inside it. The table cell variant below relies on the same convention.
void append_bold(Html& out, std::string_view name, std::optional<double> value, Form form) {
  append_figure(out, "<b", "</b>", "data-verify", name, value, form);
}

void append_number_cell(Html& out, std::string_view name, std::optional<double> value, Form form) {
  append_figure(out, "<td class=\"num\"", "</td>", "data-verify", name, value, form);
}

// Lets a count go through the same optional-number path as the scores. Zero becomes a present 0,
// not an absent figure, so an empty bin shows a count of 0 instead of a dash. A double holds
// integers exactly up to 2^53, far above a plausible case count.
std::optional<double> count_value(std::size_t count) { return static_cast<double>(count); }

// One tile of a figure grid: the number over its label.
void append_tile(Html& out, std::string_view name, std::optional<double> value, Form form,
                 Fragment label) {
  // The label goes in as markup, without escaping, so it has to be a fixed Fragment and not text
  // taken from the report.
  out += "<div>";
  append_bold(out, name, value, form);
  out += "<span>";
  out += label;
  out += "</span></div>";
}

// One decimal is enough only while bin edges fall on tenths: lo 0.3 and hi 0.4 read "0.3–0.4", but
// an edge at 0.25 would be rounded and neighbouring labels would no longer meet.
void append_bin_label(Html& out, const verify::ReliabilityBin& bin) {
  append_plain(out, bin.lo, 1);
  out += "–";
  append_plain(out, bin.hi, 1);
}

// ---- Headline ----

const verify::ScoreRow* headline_row(const verify::Report& report) {
  // Picks the row the headline speaks about. In a report grouped by lead, the row with key "1"
  // wins at once, however few cases it has. Otherwise the row with the largest n is taken, and the
  // strict comparison keeps the earlier row on a tie. The result points into report.rows, so it
  // must not outlive the report; it is null when there are no rows.
  const verify::ScoreRow* best = nullptr;
  for (const verify::ScoreRow& row : report.rows) {
    if (report.group_by == verify::GroupBy::Lead && row.key == "1") return &row;
    if (!best || row.n > best->n) best = &row;
  }
  return best;
}

// "提前 1 天" for a lead row, the key itself for another grouping.
void append_row_phrase(Html& out, const verify::Report& report, const verify::ScoreRow& row) {
  const bool lead = report.group_by == verify::GroupBy::Lead;
  // Both alternatives stop inside the <b tag so that the attributes can follow; the ">" comes
  // afterwards. The closing fragment below must branch on the same flag, or the quotation marks
  // would not pair up.
  out += lead ? Fragment("提前 <b") : Fragment("「<b");
  append_figure_attributes(out, "headline-key", std::nullopt);
  out += ">";
  append_escaped(out, row.key);
  out += lead ? Fragment("</b> 天") : Fragment("</b>」");
}

// The level is a fraction and is shown as a whole percentage: 0.9 becomes "90%". The headline, the
// skill note and the section's introduction share this text, so they name the interval alike.
Html level_text(const verify::Options& options) {
  return Html::format("{:.0f}%", 100.0 * options.level);
}

void append_headline(Html& out, const verify::Report& report) {
  out += "<div class=\"verify-headline\">";
  const verify::ScoreRow* row = headline_row(report);
  if (!row) {
    out += "<p>还没有已结算的事件可以评分；集合预报的检验见下方 PIT 直方图。</p></div>";
    return;
  }
  const verify::ColumnSkill& cs = row->skill[kFamilyCorrected];
  const verify::Skill& brier = cs.by_score[kBrier];
  const auto skill = finite(brier.skill);
  out += "<p";
  // The paragraph's tag is still open here. Name and data-sample go on before the branch below, so
  // the sample state can be read from the element whether or not a skill figure follows.
  append_figure_attributes(out, "headline-sample", std::nullopt);
  out += Html::format(" data-sample=\"{}\">", escape(verify::sample_name(cs.sample)));
  // Two situations end here: a sample that is too small, and a sufficient one whose skill is
  // undefined. A row with too few days is withheld from the headline even if it has a skill value,
  // although the chart further down may still draw its point.
  if (cs.sample != verify::Sample::Enough || !skill) {
    out += cs.sample == verify::Sample::Enough ? Fragment("技能分数没有定义：")
                                               : Fragment("样本不足，暂不给出技能分数：");
    append_row_phrase(out, report, *row);
    out += "家族校正概率与市场价格同时存在的事件 ";
    append_bold(out, "headline-cases", count_value(cs.n), Form::Count);
    out += " 个、目标日 ";
    append_bold(out, "headline-days", count_value(cs.days), Form::Count);
    out += " 个；";
    // The skill divides by the market's Brier score, so a market score of 0 leaves it undefined.
    // The sample was large enough in this case, so the minimums are left out and the paragraph is
    // closed here.
    if (cs.sample == verify::Sample::Enough) {
      out += "市场价格的 Brier 分数为 0。</p></div>";
      return;
    }
    out += "至少需要 ";
    append_bold(out, "headline-min-cases", count_value(report.options.min_cases), Form::Count);
    out += " 个事件和 ";
    append_bold(out, "headline-min-days", count_value(report.options.min_days), Form::Count);
    out += " 个目标日。</p></div>";
    return;
  }
  out += "korrin 的家族校正概率在";
  append_row_phrase(out, report, *row);
  // From here on skill holds a value, because the branch above has returned otherwise. The wording
  // follows the unrounded number, so a skill of 0.00001 still reads as ahead of the market even if
  // its displayed percentage rounds to zero.
  if (*skill > 0.0) {
    out += "优于";
  } else if (*skill < 0.0) {
    out += "落后于";
  } else {
    out += "持平于";
  }
  out += "市场价格：Brier 技能分数 ";
  append_bold(out, "headline-skill", skill, Form::SignedPercent);
  const auto ci = brier.skill_ci;
  if (ci) {
    out += Html::format("（{} 置信区间 ", level_text(report.options));
    append_bold(out, "headline-skill-lo", ci->lo, Form::SignedPercent);
    out += " 至 ";
    append_bold(out, "headline-skill-hi", ci->hi, Form::SignedPercent);
    out += "）";
  }
  out += "，共 ";
  append_bold(out, "headline-cases", count_value(cs.n), Form::Count);
  out += " 个事件、";
  append_bold(out, "headline-days", count_value(cs.days), Form::Count);
  out += " 个目标日。</p>";
  // Both ends are inclusive, so an interval that just touches 0 gets the caution too. For example,
  // -0.02 to 0.06 triggers it, while 0.01 to 0.08 and -0.08 to -0.01 do not.
  if (ci && ci->lo <= 0.0 && ci->hi >= 0.0) {
    out += "<p class=\"note\">区间包含 0：这一差距还不能与运气区分。</p>";
  }
  out += "</div>";
}

// ---- Reliability diagram ----

constexpr double kReliabilityHeight = 356.0;

// Ties a column's position in the report to how it is drawn, so the diagram and the share strip
// below it loop over one table and keep the same colours.
struct Series {
  std::size_t column;
  Fragment cls;   // colour class
  double offset;  // x offset of its consistency bars, so the two columns' bars stand apart
};

// Order matters: SVG paints later elements on top, so the family-corrected series covers the
// market where they overlap. The offsets put the market's bars 3 units to the right and the
// corrected ones 3 units to the left.
constexpr Series kReliabilitySeries[] = {{kMarket, "v-n", 3.0}, {kFamilyCorrected, "v-a", -3.0}};

void append_reliability_svg(Html& out, const verify::Report& report) {
  const Plot p{kLeft, kRight, kTop, 252.0, 0.0, 1.0, 0.0, 1.0};
  open_svg(out, kReliabilityHeight, "可靠性图：预报概率与观测频率");
  append_probability_x_ticks(out, p, 270.0, true);
  append_y_ticks(out, p, 0.2, Form::Probability);
  // Points on this diagonal have an observed frequency equal to the mean forecast. It is drawn
  // before the series so that they stay visible over it.
  append_line(out, "v-diag", p.x(0), p.y(0), p.x(1), p.y(1));
  for (const Series& s : kReliabilitySeries) {
    const verify::Reliability& r = report.reliability[s.column];
    Html points;
    for (const verify::ReliabilityBin& bin : r.bins) {
      // An empty bin has no position on the diagram, and this test also guards the dereferences
      // below. The loop that draws the dots repeats it and must stay the same, or line and dots
      // would disagree.
      if (bin.count == 0 || !bin.mean_forecast || !bin.observed_frequency) continue;
      const double x = p.x(*bin.mean_forecast);
      if (bin.band) {
        out += Html::format(
            "<line class=\"v-band {}\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" "
            "y2=\"{:.1f}\"/>",
            s.cls, x + s.offset, p.y(bin.band->lo), x + s.offset, p.y(bin.band->hi));
      }
      // The bands are written straight to the output while the points are collected aside, so the
      // finished order is bands, then line, then dots. Since a skipped bin adds no point, the line
      // runs directly between its filled neighbours. The points keep their true x; only the bands
      // are shifted.
      points += Html::format("{:.1f},{:.1f} ", x, p.y(*bin.observed_frequency));
    }
    // No points means that this column has no usable bin. No band was written either, so the
    // column leaves nothing behind and the other one is still drawn.
    if (points.empty()) continue;
    out += Html::format("<polyline class=\"v-line {}\" points=\"{}\"/>", s.cls, points);
    for (const verify::ReliabilityBin& bin : r.bins) {
      if (bin.count == 0 || !bin.mean_forecast || !bin.observed_frequency) continue;
      out += Html::format("<circle class=\"v-dot {}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4\"/>", s.cls,
                          p.x(*bin.mean_forecast), p.y(*bin.observed_frequency));
    }
  }
  // Sharpness: each bin's share of the forecasts as a small bar under the diagram, the two
  // columns side by side, scaled to the largest share.
  constexpr double kStripTop = 282.0;
  // The strip lies below the plot, whose bottom is at 252, and below the tick labels at 270; the
  // axis title follows at 346. Moving one of these means checking the others and
  // kReliabilityHeight.
  constexpr double kStripBottom = 322.0;
  double largest = 0.0;
  for (const Series& s : kReliabilitySeries) {
    for (const auto& bin : report.reliability[s.column].bins)
      largest = std::max(largest, bin.share);
  }
  append_line(out, "v-grid", p.left, kStripBottom, p.right, kStripBottom);
  append_text(out, "end", p.left - 6, kStripBottom - 12, Html(Fragment("占比")));
  // Guards the division by largest below. The scale is common to both columns, so their bars can
  // be compared: with a largest share of 0.3, that bar fills the 40 units and a share of 0.15 gets
  // 20.
  if (largest > 0.0) {
    for (std::size_t i = 0; i < verify::kBins; ++i) {
      int side = 0;
      // Reversed against the drawing order above, so the corrected bar stands on the left and the
      // market bar on the right, matching the side each column's band is shifted to.
      for (const Series& s : {kReliabilitySeries[1], kReliabilitySeries[0]}) {
        const verify::ReliabilityBin& bin = report.reliability[s.column].bins[i];
        // Leaves 2 units free at either edge of the bin. In a bin 50 units wide each bar is (50 -
        // 4) / 2 = 23 wide, and the pair runs from 2 to 48.
        const double width = (p.x(bin.hi) - p.x(bin.lo) - 4.0) / 2.0;
        const double h = (kStripBottom - kStripTop) * bin.share / largest;
        append_rect(out, s.cls, p.x(bin.lo) + 2.0 + side * width, kStripBottom - h, width, h);
        ++side;
      }
    }
  }
  append_axes(out, p, "预报概率", "观测频率", 346.0);
  out += "</svg>";
}

void append_reliability_figures(Html& out, const verify::Reliability& r, std::string_view column,
                                Fragment title) {
  // Starts the names of this column's figures. For the market column, bin 3 extends it to
  // "reliability-market-bin-3-", to which the cells add "count", "share" and so on. The column
  // text therefore belongs to the data-verify contract.
  const std::string prefix = fmt::format("reliability-{}-", column);
  out += Html::format("<h3>{}</h3><div class=\"activity\">", title);
  // The decomposition may be absent. Its four tiles are still written, with an absent value, so
  // the set of named elements does not depend on the data.
  const auto& d = r.decomposition;
  append_tile(out, prefix + "pairs", count_value(r.pairs), Form::Count, "概率-结果对");
  append_tile(out, prefix + "brier", d ? std::optional(d->brier) : std::nullopt, Form::Probability,
              "Brier");
  append_tile(out, prefix + "reliability", d ? std::optional(d->reliability) : std::nullopt,
              Form::Probability, "可靠性项（越小越好）");
  append_tile(out, prefix + "resolution", d ? std::optional(d->resolution) : std::nullopt,
              Form::Probability, "分辨力（越大越好）");
  append_tile(out, prefix + "uncertainty", d ? std::optional(d->uncertainty) : std::nullopt,
              Form::Probability, "不确定性");
  out += "</div>";
  append_head(out,
              {"概率区间", "样本数", "占比", "平均预报", "观测频率", "一致性下限", "一致性上限"});
  for (std::size_t i = 0; i < r.bins.size(); ++i) {
    const verify::ReliabilityBin& bin = r.bins[i];
    const std::string name = fmt::format("{}bin-{}-", prefix, i);
    out += "<tr><td>";
    append_bin_label(out, bin);
    out += "</td>";
    append_number_cell(out, name + "count", count_value(bin.count), Form::Count);
    append_number_cell(out, name + "share", bin.share, Form::Percent);
    append_number_cell(out, name + "mean-forecast", bin.mean_forecast, Form::Probability);
    append_number_cell(out, name + "observed-frequency", bin.observed_frequency, Form::Probability);
    // The band is optional apart from the bin's other figures, so both limits are unwrapped here
    // and become absent together. The cells remain, which keeps the seven columns aligned.
    const auto& band = bin.band;
    append_number_cell(out, name + "band-lo", band ? std::optional(band->lo) : std::nullopt,
                       Form::Probability);
    append_number_cell(out, name + "band-hi", band ? std::optional(band->hi) : std::nullopt,
                       Form::Probability);
    out += "</tr>";
  }
  close_table(out);
}

void append_reliability(Html& out, const verify::Report& report) {
  out +=
      "<figure class=\"verify-figure\" id=\"verify-reliability\"><figcaption>可靠性图"
      "</figcaption>";
  const auto& fc = report.reliability[kFamilyCorrected];
  const auto& mk = report.reliability[kMarket];
  // Only when both columns lack pairs is the figure replaced by the notice. If one has pairs, the
  // diagram and both tables are written, and the empty column shows zero counts.
  if (fc.pairs == 0 && mk.pairs == 0) {
    append_empty(out, "还没有可画的概率", "事件结算后，每个档位的概率与结果会在这里分箱比较。");
    out += "</figure>";
    return;
  }
  append_legend(out, "v-a", "家族校正", "v-n", "市场");
  append_reliability_svg(out, report);
  // The 5%–95% range is fixed text, while the band limits come ready-made from the report. A
  // change to how the bands are computed has to be carried over here by hand.
  out +=
      "<p class=\"note\">点：每个非空概率区间的平均预报与观测频率；竖条：若预报可靠，观测频率"
      "落在其中的 5%–95% 范围；底部小条：各区间的预报占比（锐度）。</p>";
  append_reliability_figures(out, fc, verify::column_name(Column::FamilyCorrected), "家族校正");
  append_reliability_figures(out, mk, verify::column_name(Column::Market), "市场");
  out += "</figure>";
}

// ---- PIT histogram ----

struct PitSums {
  // A copy of the name, so the sums do not depend on the report's lifetime. Raw and corrected
  // totals are kept apart because the two histograms can hold different numbers of cases, and each
  // is turned into shares by its own total.
  std::string model;
  std::array<std::size_t, verify::kBins> raw{};
  std::array<std::size_t, verify::kBins> corrected{};
  std::size_t raw_total = 0;
  std::size_t corrected_total = 0;
};

// The histograms of the model (or family) with the most raw cases over all its rows; ties go
// to the first model in the report's order. Absent without ensemble rows.
std::optional<PitSums> pit_sums(const verify::Report& report) {
  const std::string* best = nullptr;
  std::size_t best_n = 0;
  // The outer loop has no increment because the inner one advances i past a run of rows with the
  // same model; it moves at least one step, as the first row matches itself. Choosing by total
  // this way relies on a model's rows standing next to each other in the report.
  for (std::size_t i = 0; i < report.ensembles.size();) {
    const std::string& model = report.ensembles[i].model;
    std::size_t n = 0;
    for (; i < report.ensembles.size() && report.ensembles[i].model == model; ++i) {
      n += report.ensembles[i].raw.n;
    }
    // The null test lets the first model through even with no raw cases, so a result can exist
    // with empty histograms. The caller checks the totals for that reason.
    if (!best || n > best_n) {
      best = &model;
      best_n = n;
    }
  }
  if (!best) return std::nullopt;
  PitSums sums;
  sums.model = *best;
  for (const verify::EnsembleRow& row : report.ensembles) {
    if (row.model != sums.model) continue;
    for (std::size_t b = 0; b < verify::kBins; ++b) {
      // Counts are added, not shares, so a row with 200 cases weighs ten times as much as one with
      // 20.
      sums.raw[b] += row.raw.pit_histogram[b];
      sums.corrected[b] += row.corrected.pit_histogram[b];
    }
  }
  for (std::size_t b = 0; b < verify::kBins; ++b) {
    sums.raw_total += sums.raw[b];
    sums.corrected_total += sums.corrected[b];
  }
  return sums;
}

// A total of zero gives 0.0 instead of a division by zero, which draws a bar without height. The
// table makes its own test of the total, to show such a share as absent and not as 0%.
double share_of(std::size_t count, std::size_t total) {
  return total > 0 ? static_cast<double>(count) / static_cast<double>(total) : 0.0;
}

constexpr double kPitHeight = 290.0;

void append_pit_svg(Html& out, const PitSums& s) {
  // Starting from the share of a perfectly even histogram keeps the reference line inside the plot
  // however the data falls.
  double largest = 1.0 / verify::kBins;
  for (std::size_t b = 0; b < verify::kBins; ++b) {
    largest = std::max(
        {largest, share_of(s.raw[b], s.raw_total), share_of(s.corrected[b], s.corrected_total)});
  }
  const double step = nice_step(largest);
  // The top of the axis is raised to a whole number of steps, so the highest tick sits on the
  // edge. With a largest share of 0.23 and a step of 0.05, ceil(4.6) = 5 steps give 0.25.
  const Plot p{kLeft, kRight, kTop, 232.0, 0.0, 1.0, 0.0, std::ceil(largest / step) * step};
  open_svg(out, kPitHeight, "PIT 直方图：观测值在集合成员中的位置");
  append_y_ticks(out, p, step, Form::Percent);
  for (std::size_t b = 0; b < verify::kBins; ++b) {
    const double lo = p.x(static_cast<double>(b) / verify::kBins);
    const double hi = p.x(static_cast<double>(b + 1) / verify::kBins);
    const double width = (hi - lo - 6.0) / 2.0;
    const double raw = share_of(s.raw[b], s.raw_total);
    const double corrected = share_of(s.corrected[b], s.corrected_total);
    // SVG's y grows downwards, so a bar starts at the y of its share and its height is the
    // distance down to the plot's bottom.
    append_rect(out, "v-n", lo + 3.0, p.y(raw), width, p.bottom - p.y(raw));
    append_rect(out, "v-a", lo + 3.0 + width, p.y(corrected), width, p.bottom - p.y(corrected));
  }
  // Drawn after the bars so that they do not hide it.
  const double flat = p.y(1.0 / verify::kBins);
  append_line(out, "v-flat", p.left, flat, p.right, flat);
  append_probability_x_ticks(out, p, 250.0, false);
  append_axes(out, p, "PIT（观测值在成员中的分位）", "占比", 276.0);
  out += "</svg>";
}

void append_pit(Html& out, const verify::Report& report) {
  out +=
      "<figure class=\"verify-figure\" id=\"verify-pit\"><figcaption>集合预报 PIT "
      "直方图</figcaption>";
  const std::optional<PitSums> sums = pit_sums(report);
  if (!sums || (sums->raw_total == 0 && sums->corrected_total == 0)) {
    append_empty(out, "还没有足够的集合预报检验",
                 "观测到的极值与预报批次配对且样本足够后，这里会显示其在成员中的位置。");
    out += "</figure>";
    return;
  }
  const PitSums& s = *sums;
  append_legend(out, "v-n", "原始成员", "v-a", "校正后成员");
  append_pit_svg(out, s);
  // The 10% is fixed text, while the dashed line is computed from kBins. Changing the number of
  // bins means changing this sentence too, and the one-decimal bin labels in the table below.
  out +=
      "<p class=\"note\">可靠的集合预报各区间约占 10%（虚线）；U 形说明离散度不足，"
      "倒 U 形说明离散度过大，一侧偏高说明有偏差。</p><div class=\"activity\"><div><b";
  append_figure_attributes(out, "pit-model", std::nullopt);
  out += ">";
  append_escaped(out, s.model);
  out += "</b><span>模型（原始样本最多）</span></div>";
  append_tile(out, "pit-raw-cases", count_value(s.raw_total), Form::Count, "原始样本");
  append_tile(out, "pit-corrected-cases", count_value(s.corrected_total), Form::Count,
              "校正后样本");
  out += "</div>";
  append_head(out, {"PIT 区间", "原始", "原始占比", "校正后", "校正后占比"});
  for (std::size_t b = 0; b < verify::kBins; ++b) {
    out += "<tr><td>";
    append_plain(out, static_cast<double>(b) / verify::kBins, 1);
    out += "–";
    append_plain(out, static_cast<double>(b + 1) / verify::kBins, 1);
    out += "</td>";
    append_number_cell(out, fmt::format("pit-raw-bin-{}-count", b), count_value(s.raw[b]),
                       Form::Count);
    append_number_cell(
        out, fmt::format("pit-raw-bin-{}-share", b),
        s.raw_total > 0 ? std::optional(share_of(s.raw[b], s.raw_total)) : std::nullopt,
        Form::Percent);
    append_number_cell(out, fmt::format("pit-corrected-bin-{}-count", b),
                       count_value(s.corrected[b]), Form::Count);
    append_number_cell(out, fmt::format("pit-corrected-bin-{}-share", b),
                       s.corrected_total > 0
                           ? std::optional(share_of(s.corrected[b], s.corrected_total))
                           : std::nullopt,
                       Form::Percent);
    out += "</tr>";
  }
  close_table(out);
  out += "</figure>";
}

// ---- Skill by lead ----

Fragment group_title(verify::GroupBy by) {
  // There is no default case, so an enumerator added later gets the generic "分组" until it has its
  // own title.
  switch (by) {
    case verify::GroupBy::All:
      return "全部";
    case verify::GroupBy::City:
      return "城市";
    case verify::GroupBy::Kind:
      return "类型";
    case verify::GroupBy::Lead:
      return "提前天数";
    case verify::GroupBy::Month:
      return "月份";
    case verify::GroupBy::Station:
      return "站点";
  }
  return "分组";
}

Fragment sample_text(verify::Sample sample) {
  switch (sample) {
    case verify::Sample::Enough:
      return "足够";
    case verify::Sample::TooFewCases:
      return "事件不足";
    case verify::Sample::TooFewDays:
      return "目标日不足，无区间";
  }
  return "足够";
}

// Gives the chart's two passes, the one that finds the range and the one that draws, the same
// score, so that the axis fits what is plotted.
const verify::Skill& brier_skill(const verify::ScoreRow& row) {
  return row.skill[kFamilyCorrected].by_score[kBrier];
}

constexpr double kSkillHeight = 290.0;

void append_skill_svg(Html& out, const verify::Report& report) {
  // Both bounds start at 0, so the zero line lies within the axis even when all skills have the
  // same sign. Interval ends count as well, so whiskers fit.
  double lo = 0.0;
  double hi = 0.0;
  for (const verify::ScoreRow& row : report.rows) {
    const verify::Skill& s = brier_skill(row);
    for (const auto v : {finite(s.skill), s.skill_ci ? finite(s.skill_ci->lo) : std::nullopt,
                         s.skill_ci ? finite(s.skill_ci->hi) : std::nullopt}) {
      if (!v) continue;
      lo = std::min(lo, *v);
      hi = std::max(hi, *v);
    }
  }
  // The floor of 0.1 gives the step a usable range when there are no values or they are all 0. In
  // that case y_min is 0 and y_max becomes one step, so the axis still has height. For lo -0.07,
  // hi 0.12 and a step of 0.05, the axis runs from -0.10 to 0.15.
  const double step = nice_step(std::max(hi - lo, 0.1));
  const double y_min = std::floor(lo / step) * step;
  const double y_max = std::max(std::ceil(hi / step) * step, y_min + step);
  const auto n = static_cast<double>(report.rows.size());
  const Plot p{kLeft, kRight, kTop, 232.0, 0.0, n, y_min, y_max};
  open_svg(out, kSkillHeight, "按提前天数的 Brier 技能分数");
  append_y_ticks(out, p, step, Form::SignedPercent);
  append_line(out, "v-zero", p.left, p.y(0.0), p.right, p.y(0.0));
  // Every label when they fit, else every k-th.
  const std::size_t every = std::max<std::size_t>(1, (report.rows.size() + 11) / 12);
  // The label interval is the row count divided by 12, rounded up, so at most 12 labels appear: 12
  // rows show each key, 13 rows every second one and 30 rows every third.
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const verify::ScoreRow& row = report.rows[i];
    // Each row owns one unit of the x axis and is drawn at its middle. The caller has already
    // returned for an empty report, so the axis is at least one unit wide.
    const double x = p.x(static_cast<double>(i) + 0.5);
    if (i % every == 0) append_text(out, "middle", x, 250.0, escape(row.key));
    const verify::Skill& s = brier_skill(row);
    const auto skill = finite(s.skill);
    // The label is written before this test, so a row without a point keeps its slot and its key.
    // Rows with too few days do pass and get a point, as the note under the chart says.
    if (!skill || row.skill[kFamilyCorrected].sample == verify::Sample::TooFewCases) continue;
    if (s.skill_ci) {
      const double y_lo = p.y(s.skill_ci->lo);
      const double y_hi = p.y(s.skill_ci->hi);
      // The vertical stroke and two caps, 10 units wide, come first so that the dot is painted
      // over them.
      append_line(out, "v-whisker v-a", x, y_lo, x, y_hi);
      append_line(out, "v-whisker v-a", x - 5, y_lo, x + 5, y_lo);
      append_line(out, "v-whisker v-a", x - 5, y_hi, x + 5, y_hi);
    }
    out += Html::format("<circle class=\"v-dot v-a\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"4.5\"/>", x,
                        p.y(*skill));
  }
  append_axes(out, p, group_title(report.group_by), "Brier 技能分数", 276.0);
  out += "</svg>";
}

void append_skill(Html& out, const verify::Report& report) {
  out += Html::format(
      "<figure class=\"verify-figure\" id=\"verify-skill\"><figcaption>家族校正概率对市场的 "
      "Brier 技能分数（按{}）</figcaption>",
      group_title(report.group_by));
  if (report.rows.empty()) {
    append_empty(out, "还没有可比较的事件", "事件结算后，每个提前天数会有一个点与其区间。");
    out += "</figure>";
    return;
  }
  append_skill_svg(out, report);
  out += Html::format(
      "<p class=\"note\">技能分数 = 1 − 模型 Brier / 市场 Brier，高于 0 表示优于市场；"
      "竖线为按目标日整块重抽样的 {} 区间；事件不足的行不画点，目标日不足的行没有竖线。</p>",
      level_text(report.options));
  append_head(out, {"分组", "配对事件", "目标日", "技能分数", "区间下限", "区间上限", "样本"});
  for (const verify::ScoreRow& row : report.rows) {
    const verify::ColumnSkill& cs = row.skill[kFamilyCorrected];
    const verify::Skill& s = cs.by_score[kBrier];
    // The row's key is part of the names, so keys must be unique within a report for the names to
    // be unique on the page.
    const std::string name = "skill-" + row.key + "-";
    out += "<tr><td>";
    append_escaped(out, row.key);
    out += "</td>";
    append_number_cell(out, name + "cases", count_value(cs.n), Form::Count);
    append_number_cell(out, name + "days", count_value(cs.days), Form::Count);
    // The table gives the skill whatever the sample state, including rows the chart leaves without
    // a point; the last cell tells the reader how far to rely on it.
    append_number_cell(out, name + "skill", s.skill, Form::SignedPercent);
    append_number_cell(out, name + "skill-lo",
                       s.skill_ci ? std::optional(s.skill_ci->lo) : std::nullopt,
                       Form::SignedPercent);
    append_number_cell(out, name + "skill-hi",
                       s.skill_ci ? std::optional(s.skill_ci->hi) : std::nullopt,
                       Form::SignedPercent);
    out += "<td";
    append_figure_attributes(out, name + "sample", std::nullopt);
    out += Html::format(" data-sample=\"{}\">{}</td></tr>", escape(verify::sample_name(cs.sample)),
                        sample_text(cs.sample));
  }
  close_table(out);
  out += "</figure>";
}

}  // namespace

// Builds the section as one piece of markup: introduction, counts, headline, then the three
// figures. Headings and row phrases follow the report's group_by, so another grouping also works,
// though the skill chart's title and some notes speak of lead days. Both ways out close the
// section element.
Html verification_section(const verify::Report& by_lead) {
  const verify::Report& report = by_lead;
  Html out;
  // Reserves room once so that the many small appends seldom reallocate. It is no limit; a longer
  // section simply grows the buffer.
  out.reserve(48 * 1024);
  out += "<section id=\"verification\"><h2>预报检验</h2>";
  // Both counts have to be zero. With only event cases or only ensemble cases the section is built
  // as usual, and the parts lacking data show their own notice.
  if (report.cases == 0 && report.ensemble_cases == 0) {
    append_empty(out, "还没有可检验的预报",
                 "事件结算后，快照中的概率与市场价格、预报批次与观测极值会在这里评分；"
                 "空白不等于没有差距。");
    out += "</section>\n";
    return out;
  }
  out += Html::format(
      "<p class=\"note\">每个事件在每个提前天数只取最后一次扫描；市场概率为各档 YES "
      "中价归一化到和为 1；区间为按目标日整块重抽样（{} 次）的 {} 区间。</p>",
      report.options.resamples, level_text(report.options));
  out += "<div class=\"activity verify-counts\">";
  append_tile(out, "cases", count_value(report.cases), Form::Count, "事件样本");
  append_tile(out, "ensemble-cases", count_value(report.ensemble_cases), Form::Count,
              "集合预报样本");
  out += "</div>";
  // Has to come before the figures: without score rows its text sends the reader to the PIT
  // histogram below.
  append_headline(out, report);
  out += "<div class=\"verify-grid\">";
  append_reliability(out, report);
  append_pit(out, report);
  append_skill(out, report);
  out += "</div></section>\n";
  return out;
}

}  // namespace korrin::web
