// The dashboard's verification section: the headline sentence, every figure as text under its
// data-verify name, well-formed self-contained SVG, escaping, and the empty state.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/verify.h"
#include "korrin/web.h"
#include "support/html_reading.h"

namespace korrin::web {
namespace {

using verify::Column;
using verify::Report;
using verify::Sample;

// The arrays in rows, reports and cases are indexed by position, so the enum values are converted
// once here. kFc indexes skill, reliability and probs, kMarket the last two, and kBrier indexes
// by_score.
constexpr auto kFc = static_cast<std::size_t>(Column::FamilyCorrected);
constexpr auto kMarket = static_cast<std::size_t>(Column::Market);
constexpr auto kBrier = static_cast<std::size_t>(verify::Score::Brier);

// ---- Reading the section back ----

std::optional<std::string> figure_text(std::string_view html, std::string_view name) {
  // The text comes back as it stands in the markup, with entities still encoded, so expectations
  // for escaped names are written in their escaped form.
  return test_support::named_text(html, "data-verify", name);
}

// Gives the full value behind a figure and not its rounded text: headline-skill reads +12.3% but
// has the value 0.1234. A figure without a number, such as a model name or a dash, gives no value.
std::optional<double> figure_value(std::string_view html, std::string_view name) {
  return test_support::named_value(html, "data-verify", name);
}

using test_support::balanced;

// The results are views into html, so the string passed in must outlive them.
std::vector<std::string_view> svgs(std::string_view html) {
  std::vector<std::string_view> out;
  for (std::size_t at = html.find("<svg"); at != std::string_view::npos;
       at = html.find("<svg", at + 1)) {
    const std::size_t end = html.find("</svg>", at);
    // The 6 is the length of the closing tag. Including it lets each slice go through balanced()
    // on its own.
    out.push_back(html.substr(at, end + 6 - at));
  }
  return out;
}

// ---- Reports made by hand ----

verify::Skill skill(double value, std::optional<verify::Interval> ci) {
  verify::Skill s;
  s.skill = value;
  s.skill_ci = ci;
  // This stays the same whatever sign the skill has; no test here checks it.
  s.mean_diff = -0.01;
  return s;
}

// Fills only the family-corrected column, the one the headline and the skill figures are checked
// against. Counts are written to both the row and the column. Without a brier argument the score
// entry keeps its default, which has no skill.
verify::ScoreRow lead_row(std::string key, std::size_t n, std::size_t days, Sample sample,
                          std::optional<verify::Skill> brier) {
  verify::ScoreRow row;
  row.key = std::move(key);
  row.n = n;
  row.days = days;
  verify::ColumnSkill& cs = row.skill[kFc];
  cs.column = Column::FamilyCorrected;
  cs.n = n;
  cs.days = days;
  cs.sample = sample;
  if (brier) cs.by_score[kBrier] = *brier;
  return row;
}

// Two non-empty bins (0 and 3) for a column.
verify::Reliability two_bins(Column column, double mean3) {
  // Counts 6 and 4 add up to the 10 pairs and give the shares 0.6 and 0.4. The other bins get
  // their edges but no count, mean or band, so they exercise the dash. mean3 differs between
  // callers, so a table that showed the wrong column would be noticed.
  verify::Reliability r;
  r.column = column;
  r.pairs = 10;
  for (std::size_t i = 0; i < verify::kBins; ++i) {
    r.bins[i].lo = 0.1 * static_cast<double>(i);
    r.bins[i].hi = 0.1 * static_cast<double>(i + 1);
  }
  r.bins[0].count = 6;
  r.bins[0].share = 0.6;
  r.bins[0].mean_forecast = 0.05;
  r.bins[0].observed_frequency = 0.0;
  r.bins[0].band = verify::Interval{0.0, 0.1666};
  r.bins[3].count = 4;
  r.bins[3].share = 0.4;
  r.bins[3].mean_forecast = mean3;
  r.bins[3].observed_frequency = 0.5;
  r.bins[3].band = verify::Interval{0.0, 0.75};
  // The terms are set by hand and do not add up: 0.02 - 0.01 + 0.09 is 0.10, not 0.11. The section
  // has to print the stored score, because one recomputed from these three terms would read 0.100.
  r.decomposition = verify::BrierDecomposition{0.11, 0.02, 0.01, 0.09, 0.003, 0.002};
  return r;
}

// All n cases go into one bin, and the corrected histogram mirrors it: raw bin 2 becomes corrected
// bin 7, so mixing up the two histograms shows. bin must be 0 to 9, because 9 - bin is unsigned
// and would wrap around.
verify::EnsembleRow ensemble_row(std::string model, std::string key, std::size_t n,
                                 std::size_t bin) {
  verify::EnsembleRow row;
  row.model = std::move(model);
  row.key = std::move(key);
  row.raw.n = n;
  row.raw.pit_histogram[bin] = n;
  row.corrected.n = n;
  row.corrected.pit_histogram[9 - bin] = n;
  return row;
}

// The totals match the parts: 31 + 231 = 262 cases and 12 + 13 + 15 = 40 ensemble cases. Other
// tests rely on positions here: rows[1] is lead 1, and the first two ensembles belong to the same
// model.
Report tiny_report() {
  Report r;
  r.group_by = verify::GroupBy::Lead;
  r.cases = 262;
  r.ensemble_cases = 40;
  r.rows.push_back(lead_row("0", 31, 12, Sample::Enough, skill(-0.05, {{-0.12, 0.02}})));
  r.rows.push_back(lead_row("1", 231, 45, Sample::Enough, skill(0.1234, {{0.041, 0.198}})));
  r.reliability[kFc] = two_bins(Column::FamilyCorrected, 0.325);
  r.reliability[kMarket] = two_bins(Column::Market, 0.35);
  r.ensembles.push_back(ensemble_row("ecmwf", "0", 12, 2));
  r.ensembles.push_back(ensemble_row("ecmwf", "1", 13, 3));
  r.ensembles.push_back(ensemble_row("gfs", "0", 15, 5));
  return r;
}

// ---- Tests ----

TEST(VerificationHeadline, BeatsTrailsOrSaysTheSampleIsTooSmall) {
  struct Case {
    const char* name;
    verify::ScoreRow row;
    std::vector<std::string> contains;
    bool has_skill;
  };
  // The sample state is checked before the skill: the last case has a skill of 0.2, yet with 4
  // days against a minimum of 5 it must not be shown. A default Skill stands for the undefined
  // case, since the skill divides by the market's score. Many fragments start with > so that the
  // whole number has to match: >8</b> does not accept 18.
  const Case cases[] = {
      {"beats",
       lead_row("1", 231, 45, Sample::Enough, skill(0.1234, {{0.041, 0.198}})),
       {"优于市场价格", "提前 <b", ">+12.3%</b>", "90% 置信区间", ">+4.1%</b>", ">+19.8%</b>",
        ">231</b> 个事件", ">45</b> 个目标日"},
       true},
      {"trails, interval across zero",
       lead_row("1", 120, 30, Sample::Enough, skill(-0.05, {{-0.12, 0.02}})),
       {"落后于市场价格", ">-5.0%</b>", ">-12.0%</b>", ">+2.0%</b>", "区间包含 0"},
       true},
      {"too few cases",
       lead_row("1", 8, 3, Sample::TooFewCases, std::nullopt),
       {"样本不足", ">8</b>", ">3</b>", "至少需要 <b", ">10</b> 个事件", ">5</b> 个目标日"},
       false},
      {"market's Brier is 0: no skill",
       lead_row("1", 40, 12, Sample::Enough, verify::Skill{}),
       {"技能分数没有定义", "市场价格的 Brier 分数为 0", ">40</b>"},
       false},
      {"too few days: skill known, not shown",
       lead_row("1", 40, 4, Sample::TooFewDays, skill(0.2, std::nullopt)),
       {"样本不足", ">40</b>", ">4</b>", "headline-min-days"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.group_by = verify::GroupBy::Lead;
    r.cases = c.row.n;
    r.rows.push_back(c.row);
    const std::string html = verification_section(r).str();
    const std::size_t start = html.find("verify-headline");
    // The slice ends at the first closing div, so the headline must not contain a nested div; text
    // after one would be missing from the checks below.
    const std::string headline = html.substr(start, html.find("</div>", start) - start);
    for (const std::string& want : c.contains) {
      EXPECT_NE(headline.find(want), std::string::npos) << want << "\n" << headline;
    }
    EXPECT_EQ(figure_text(headline, "headline-skill").has_value(), c.has_skill);
    // The sample state is also written as an attribute under its name from verify, so it can be
    // checked apart from the displayed sentence.
    EXPECT_NE(headline.find(std::string("data-sample=\"") +
                            verify::sample_name(c.row.skill[kFc].sample) + "\""),
              std::string::npos);
    EXPECT_EQ(figure_text(headline, "headline-key"), "1");
  }
}

TEST(VerificationHeadline, TakesLeadOneElseTheRowWithMostCases) {
  struct Case {
    const char* name;
    std::vector<verify::ScoreRow> rows;
    const char* key;
  };
  // In the second case the row with 80 events stands between 50 and 60, so taking the first or the
  // last row would fail. The row with the best skill, 0.3, is not chosen either: the count
  // decides.
  const Case cases[] = {
      {"lead 1 even with fewer cases",
       {lead_row("0", 500, 50, Sample::Enough, skill(0.3, std::nullopt)),
        lead_row("1", 100, 20, Sample::Enough, skill(0.1, std::nullopt))},
       "1"},
      {"no lead 1: most cases",
       {lead_row("0", 50, 10, Sample::Enough, skill(0.3, std::nullopt)),
        lead_row("2", 80, 20, Sample::Enough, skill(0.1, std::nullopt)),
        lead_row("3", 60, 20, Sample::Enough, skill(0.1, std::nullopt))},
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    r.group_by = verify::GroupBy::Lead;
    r.cases = 1;
    r.rows = c.rows;
    const std::string html = verification_section(r).str();
    EXPECT_EQ(figure_text(html, "headline-key"), c.key);
  }
}

TEST(VerificationSection, ShowsEveryFigureAsText) {
  const std::string html = verification_section(tiny_report()).str();
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> value;
  };
  // Text and value are checked apart: the band limit 0.1666 reads 0.167, and a share of 0.4 reads
  // 40.0%. PIT counts are summed over the rows of the chosen model, so bin 3 has 13 / 25 = 52.0%,
  // and the mirrored corrected bins are 9 - 3 = 6 and 9 - 2 = 7. The number in the skill names is
  // the row's key, not its position.
  const Case cases[] = {
      {"cases", "262", 262},
      {"ensemble-cases", "40", 40},
      {"headline-skill", "+12.3%", 0.1234},
      {"headline-skill-lo", "+4.1%", 0.041},
      {"headline-skill-hi", "+19.8%", 0.198},
      {"headline-cases", "231", 231},
      {"headline-days", "45", 45},
      {"reliability-family_corrected-pairs", "10", 10},
      {"reliability-family_corrected-brier", "0.110", 0.11},
      {"reliability-family_corrected-reliability", "0.020", 0.02},
      {"reliability-family_corrected-resolution", "0.010", 0.01},
      {"reliability-family_corrected-uncertainty", "0.090", 0.09},
      {"reliability-family_corrected-bin-3-count", "4", 4},
      {"reliability-family_corrected-bin-3-share", "40.0%", 0.4},
      {"reliability-family_corrected-bin-3-mean-forecast", "0.325", 0.325},
      {"reliability-market-bin-3-mean-forecast", "0.350", 0.35},
      {"reliability-family_corrected-bin-3-observed-frequency", "0.500", 0.5},
      {"reliability-family_corrected-bin-0-band-hi", "0.167", 0.1666},
      {"reliability-family_corrected-bin-3-band-lo", "0.000", 0.0},
      {"reliability-market-bin-5-count", "0", 0},
      {"reliability-market-bin-5-mean-forecast", "—", std::nullopt},
      {"reliability-market-bin-5-band-lo", "—", std::nullopt},
      // ecmwf has the most raw cases over its two rows (25), though gfs has the largest row.
      {"pit-model", "ecmwf", std::nullopt},
      {"pit-raw-cases", "25", 25},
      {"pit-raw-bin-2-count", "12", 12},
      {"pit-raw-bin-3-count", "13", 13},
      {"pit-raw-bin-3-share", "52.0%", 0.52},
      {"pit-raw-bin-5-count", "0", 0},
      {"pit-corrected-bin-6-count", "13", 13},
      {"pit-corrected-bin-7-share", "48.0%", 0.48},
      {"skill-0-skill", "-5.0%", -0.05},
      {"skill-0-skill-lo", "-12.0%", -0.12},
      {"skill-0-skill-hi", "+2.0%", 0.02},
      {"skill-1-cases", "231", 231},
      {"skill-1-days", "45", 45},
      {"skill-1-sample", "足够", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(figure_text(html, c.name), c.text);
    // Compared without a tolerance, so the page must carry each value with enough digits to read
    // back as the same double.
    EXPECT_EQ(figure_value(html, c.name), c.value);
  }
  // Every bin needs all six figures, 120 names over the two columns, including the empty bins,
  // whose count is 0 and whose means are dashes.
  for (const char* column : {"family_corrected", "market"}) {
    for (int bin = 0; bin < 10; ++bin) {
      for (const char* figure :
           {"count", "share", "mean-forecast", "observed-frequency", "band-lo", "band-hi"}) {
        const std::string name =
            std::string("reliability-") + column + "-bin-" + std::to_string(bin) + "-" + figure;
        EXPECT_TRUE(figure_text(html, name)) << name;
      }
    }
  }
  for (int bin = 0; bin < 10; ++bin) {
    for (const char* figure : {"raw", "corrected"}) {
      const std::string name = std::string("pit-") + figure + "-bin-" + std::to_string(bin);
      EXPECT_TRUE(figure_text(html, name + "-count")) << name;
      EXPECT_TRUE(figure_text(html, name + "-share")) << name;
    }
  }
}

TEST(VerificationSection, ChartsAreWellFormedSelfContainedSvg) {
  const std::string html = verification_section(tiny_report()).str();
  EXPECT_TRUE(balanced(html));
  EXPECT_TRUE(html.starts_with("<section id=\"verification\"><h2>"));
  const std::vector<std::string_view> charts = svgs(html);
  // The checks further down index the charts by position: reliability, then PIT, then skill. A
  // wrong count has to stop the test before that.
  ASSERT_EQ(charts.size(), 3u);
  for (const std::string_view svg : charts) {
    SCOPED_TRACE(std::string(svg.substr(0, 120)));
    EXPECT_TRUE(balanced(svg));
    EXPECT_NE(svg.find("viewBox=\"0 0 360 "), std::string_view::npos);
    EXPECT_NE(svg.find("width=\"100%\""), std::string_view::npos);
    EXPECT_NE(svg.find("class=\"v-title\""), std::string_view::npos);  // axis titles
    // A failed division would show up as nan or inf in a coordinate. This is a plain substring
    // search, so a lower-case label such as info inside a chart would fail as well.
    EXPECT_EQ(svg.find("nan"), std::string_view::npos);
    EXPECT_EQ(svg.find("inf"), std::string_view::npos);
  }
  for (const char* label :
       {"预报概率", "观测频率", "PIT（观测值在成员中的分位）", "提前天数", "Brier 技能分数"}) {
    EXPECT_NE(html.find(label), std::string::npos) << label;
  }
  // Reliability: the two columns' points and bands, the diagonal; skill: two points and
  // whiskers with the zero line; PIT: the flat line.
  EXPECT_NE(charts[0].find("v-diag"), std::string_view::npos);
  EXPECT_NE(charts[0].find("v-band v-a"), std::string_view::npos);
  EXPECT_NE(charts[0].find("v-band v-n"), std::string_view::npos);
  EXPECT_NE(charts[1].find("v-flat"), std::string_view::npos);
  EXPECT_NE(charts[2].find("v-zero"), std::string_view::npos);
  // The whole section is searched, not only the charts. Even a namespace attribute on the svg
  // element would fail on http; SVG placed inline in HTML does not need one.
  for (const char* outside : {"http", "<script", "url(", "<img", "<link", "href", "src="}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  }
}

TEST(VerificationSection, EscapesKeysAndModelNames) {
  Report r = tiny_report();
  r.group_by = verify::GroupBy::City;
  r.rows[1].key = "Sa<o&\"Pa'ulo";
  // Both rows of the model must get the new name, because cases are summed by name. Renaming one
  // would leave 12 and 13 against the 15 of gfs, and the PIT chart would switch to gfs.
  r.ensembles[0].model = "m<&\"";
  r.ensembles[1].model = "m<&\"";
  const std::string html = verification_section(r).str();
  EXPECT_TRUE(balanced(html));
  EXPECT_EQ(html.find("Sa<o"), std::string::npos);
  EXPECT_EQ(html.find("m<&"), std::string::npos);
  EXPECT_NE(html.find("Sa&lt;o&amp;&quot;Pa&#39;ulo"), std::string::npos);
  EXPECT_EQ(figure_text(html, "pit-model"), "m&lt;&amp;&quot;");
  // The row key becomes part of the figure's name, so it has to be escaped inside the attribute
  // too, and the lookup uses that escaped form.
  EXPECT_EQ(figure_text(html, "skill-Sa&lt;o&amp;&quot;Pa&#39;ulo-cases"), "231");
}

TEST(VerificationSection, EmptyReportSaysSoAndDrawsNothing) {
  const std::string html = verification_section(Report{}).str();
  EXPECT_TRUE(balanced(html));
  EXPECT_NE(html.find("还没有可检验的预报"), std::string::npos);
  EXPECT_EQ(html.find("<svg"), std::string::npos);
  // No figure may appear at all, not even a count of 0, so a reader of the named figures finds
  // nothing to take for a result.
  EXPECT_EQ(html.find("data-verify"), std::string::npos);
}

// cases stays at its default and there are no score rows, so the reliability and skill charts give
// way to the message about settled events, while the PIT chart needs only the ensembles.
TEST(VerificationSection, EnsemblesOnlyDrawOnlyThePit) {
  Report r;
  r.ensemble_cases = 15;
  r.ensembles.push_back(ensemble_row("gfs", "all", 15, 5));
  const std::string html = verification_section(r).str();
  EXPECT_TRUE(balanced(html));
  EXPECT_EQ(svgs(html).size(), 1u);
  EXPECT_EQ(figure_text(html, "pit-raw-bin-5-count"), "15");
  EXPECT_NE(html.find("还没有已结算的事件"), std::string::npos);
}

// Events of 12 days at leads 0..2: three buckets, the family-corrected column sharper and
// better than the market, so the figures come from verify() itself.
TEST(VerificationSection, FiguresMatchAComputedReport) {
  // 12 days, 3 leads and 2 events make 72 cases. Each lead gets 24 cases over 12 days, above the
  // minimum of 10 events and 5 days, so the headline shows a skill.
  std::vector<verify::EventCase> cases;
  for (int day = 0; day < 12; ++day) {
    for (int lead = 0; lead < 3; ++lead) {
      for (int e = 0; e < 2; ++e) {
        verify::EventCase c;
        c.event_slug = "e" + std::to_string(day) + "-" + std::to_string(e);
        c.city = "c" + std::to_string(e);
        c.station = "S";
        c.kind = "highest";
        // Days of a month start at 1, hence day + 1: the dates run from the 1st to the 12th of
        // March.
        c.target_date = date::year{2026} / 3 / (day + 1);
        c.lead_days = lead;
        c.winner = static_cast<std::size_t>((day + e) % 3);
        std::vector<double> sharp(3, 0.1);
        sharp[c.winner] = 0.8;
        // Moves the 0.8 to the next bucket in some cases, so the forecast is good but not perfect.
        // For day 0, event 0, lead 0 the winner is bucket 0; it drops to 0.1 and bucket 1 gets
        // 0.8. The three values still add up to 1.
        if ((day + e + lead) % 4 == 0) std::swap(sharp[c.winner], sharp[(c.winner + 1) % 3]);
        c.probs[kFc] = sharp;
        // The market stays close to even and shifts a little with the lead, 0.32, 0.4 and 0.28 at
        // lead 2, so the three rows do not all get the same figures.
        c.probs[kMarket] = std::vector<double>{0.3 + 0.01 * lead, 0.4, 0.3 - 0.01 * lead};
        cases.push_back(c);
      }
    }
  }
  verify::Options options;
  // The number of resamples shapes the interval but not the comparison: the page is built from the
  // same report it is checked against.
  options.resamples = 200;
  const Report r = verify::verify(cases, {}, verify::GroupBy::Lead, options);
  const std::string html = verification_section(r).str();
  EXPECT_TRUE(balanced(html));
  ASSERT_EQ(r.rows.size(), 3u);
  const verify::Skill& s = r.rows[1].skill[kFc].by_score[kBrier];
  // Without this check, a missing skill would match a missing figure on the page and the headline
  // comparison would pass on two empty values. The interval is also dereferenced below.
  ASSERT_TRUE(s.skill && s.skill_ci);
  EXPECT_EQ(figure_value(html, "headline-skill"), s.skill);
  EXPECT_EQ(figure_value(html, "headline-skill-lo"), s.skill_ci->lo);
  EXPECT_EQ(figure_value(html, "headline-skill-hi"), s.skill_ci->hi);
  for (const verify::ScoreRow& row : r.rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(figure_value(html, "skill-" + row.key + "-skill"),
              row.skill[kFc].by_score[kBrier].skill);
  }
  for (std::size_t bin = 0; bin < verify::kBins; ++bin) {
    const verify::ReliabilityBin& b = r.reliability[kFc].bins[bin];
    const std::string name = "reliability-family_corrected-bin-" + std::to_string(bin) + "-";
    SCOPED_TRACE(name);
    EXPECT_EQ(figure_value(html, name + "count"), static_cast<double>(b.count));
    // The sharp column holds only 0.1 and 0.8, so most of its bins are empty. An empty bin has no
    // mean and its dash reads back as no value, so the two sides agree there as well.
    EXPECT_EQ(figure_value(html, name + "mean-forecast"), b.mean_forecast);
    EXPECT_EQ(figure_value(html, name + "observed-frequency"), b.observed_frequency);
  }
}

}  // namespace
}  // namespace korrin::web
