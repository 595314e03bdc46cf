// Dashboard fragments: number forms, escaping, and the exact markup the style sheet selects.

#include "korrin/web.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korrin/web/text.h"

namespace korrin::web {
namespace {

using paper::CycleRow;
using store::DailyPnl;
using store::FeeSummary;
using store::ProbabilityScore;

// NaN compares false with every number, so it shows which way a check on stake or sign falls when
// no comparison holds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets only the three figures the tests below vary; the other fields keep their defaults. ROI
// follows from the last two: fee(1, 50.0, -2.0) is -2 / 50, or -4 percent.
store::FeeSummary fee(std::uint64_t orders, double stake, double net_pnl) {
  FeeSummary s;
  s.orders = orders;
  s.stake = stake;
  s.net_pnl = net_pnl;
  return s;
}

TEST(NumberForms, SignedPlainAndCount) {
  struct Case {
    const char* name;
    double value;
    bool is_signed;
    int decimals;
    const char* want;
  };
  // The sign is settled on the value and not on the rounded text: -0.0 prints as +0.00, yet -0.04
  // at one decimal keeps its minus and prints as -0.0. Rounding uses the stored binary value.
  // 2.675 has no exact double and sits just under the half, so it goes down to 2.67, while 0.125
  // and 0.375 are exact ties and go to the even digit, 0.12 and 0.38.
  const Case cases[] = {
      {"signed 1: rounds down", 12.345, true, 1, "+12.3"},
      {"signed 1: negative", -4, true, 1, "-4.0"},
      {"signed 2: positive", 0.5, true, 2, "+0.50"},
      {"signed 2: negative", -2.5, true, 2, "-2.50"},
      {"signed 2: zero", 0.0, true, 2, "+0.00"},
      {"signed 2: negative zero is zero", -0.0, true, 2, "+0.00"},
      {"signed 1: negative rounding to zero keeps its sign", -0.04, true, 1, "-0.0"},
      {"signed 1: positive rounding to zero", 0.04, true, 1, "+0.0"},
      {"signed 2: 2.675 is stored below the half", 2.675, true, 2, "+2.67"},
      {"signed 2: exact half rounds to even", 0.125, true, 2, "+0.12"},
      {"signed 2: exact half rounds to even, up", 0.375, true, 2, "+0.38"},
      {"signed 2: large", 123456.789, true, 2, "+123456.79"},
      {"plain 1", 100, false, 1, "100.0"},
      {"plain 2", 5, false, 2, "5.00"},
      {"plain 3", 0.25, false, 3, "0.250"},
      {"plain 3: rounds", 0.0961, false, 3, "0.096"},
      {"plain 2: negative zero is zero", -0.0, false, 2, "0.00"},
      {"plain 2: negative keeps its sign", -5, false, 2, "-5.00"},
      {"plain 2: no grouping", 1234567.0, false, 2, "1234567.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer starts non-empty, so a helper that assigned its result would lose the x and fail
    // the comparison below.
    Html out = Fragment("x");  // helpers append
    if (c.is_signed) {
      detail::append_signed(out, c.value, c.decimals);
    } else {
      detail::append_plain(out, c.value, c.decimals);
    }
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  Html count;
  // Two calls on one buffer: 2 followed by 1234567 reads 21234567, which shows that counts are
  // appended with no separator between them and no digit grouping.
  detail::append_count(count, 2);
  detail::append_count(count, 1234567);
  EXPECT_EQ(count, "21234567");
}

TEST(Roi, PercentOfPositiveStakeOnly) {
  struct Case {
    const char* name;
    FeeSummary summary;
    // The expected ROI is in percent, not a fraction: 20.0 stands for 20 / 100. An empty optional
    // means that the ROI is undefined, which is different from a break-even 0.0.
    std::optional<double> want;
    const char* want_text;
  };
  // The ROI exists only for a stake above zero. Zero, negative and NaN stakes all give no value,
  // so the text becomes the waiting message and a division by zero never reaches the page. A tiny
  // loss of 0.04 on 100 still shows its minus, as -0.0%, in line with the signed number form.
  const Case cases[] = {
      {"zero stake", fee(5, 0.0, 3.0), std::nullopt, "待样本"},
      {"negative stake", fee(5, -10.0, 3.0), std::nullopt, "待样本"},
      {"NaN stake", fee(5, kNaN, 3.0), std::nullopt, "待样本"},
      {"empty summary", FeeSummary{}, std::nullopt, "待样本"},
      {"20 percent", fee(1, 100.0, 20.0), 20.0, "+20.0%"},
      {"12.345 percent", fee(1, 100.0, 12.345), 12.345, "+12.3%"},
      {"loss", fee(1, 50.0, -2.0), -4.0, "-4.0%"},
      {"break-even", fee(1, 50.0, 0.0), 0.0, "+0.0%"},
      {"tiny loss", fee(1, 100.0, -0.04), -0.04, "-0.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> got = roi(c.summary);
    // The assertion stops the test on a mismatch, so that a present result below also means a
    // present expectation to dereference.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Dividing and then scaling to percent can move the last bits, so the comparison allows the
      // few units in the last place that gtest grants, where == could fail on 12.345.
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
    EXPECT_EQ(format_roi(c.summary), c.want_text);
  }
}

TEST(Tone, SignOfValue) {
  struct Case {
    double value;
    const char* want;
  };
  // Tone compares with zero strictly and has no threshold: 1e-300 is already pos, although it
  // would print as +0.00. NaN is neither above nor below zero, so it ends up neutral together with
  // both zeros.
  const Case cases[] = {
      {1.0, "pos"},      {1e-300, "pos"},   {-1e-300, "neg"},  {-2.5, "neg"},      {0.0, "neutral"},
      {-0.0, "neutral"}, {kNaN, "neutral"}, {INFINITY, "pos"}, {-INFINITY, "neg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(tone(c.value), c.want);
  }
}

// Markup is made only from literals, escaped text and other markup: a runtime text has no
// conversion to Html or Fragment, so it cannot reach a fragment without escape().
static_assert(!std::is_convertible_v<std::string, Html>);
static_assert(!std::is_convertible_v<std::string_view, Html>);
// Constructibility is the wider check. It also rules out an explicit conversion such as
// Html(text), which the convertibility checks above would let pass.
static_assert(!std::is_constructible_v<Html, std::string>);
static_assert(!std::is_constructible_v<Fragment, std::string_view>);

TEST(Html, JoinsFragmentsAndEscapedTextOnly) {
  Html page = Fragment("<p class=\"x\">");
  // escape() returns markup, which is why its result can be appended. Both quote characters are
  // replaced too, so the same output also fits inside a quoted attribute value.
  page += escape("<b>&'\"");
  page += "</p>";
  EXPECT_EQ(page, "<p class=\"x\">&lt;b&gt;&amp;&#39;&quot;</p>");
  EXPECT_EQ(Html(Fragment("<i>")) + escape("a<b") + Html(Fragment("</i>")), "<i>a&lt;b</i>");
  EXPECT_EQ(escape(""), Html());
}

// A markup pattern is a literal; its fields take markup and numbers, never a text.
template <typename... Args>
concept Formats = requires(Args... args) {
  // A call that does not compile makes the concept false, so rejected argument types can be
  // asserted at compile time. This works only while format rejects them in its signature; an error
  // raised inside its body would stop the build instead.
  Html::format("{}", args...);
};
static_assert(!std::is_constructible_v<MarkupPattern<Html>, std::string>);
static_assert(!std::is_constructible_v<MarkupPattern<Html>, std::string_view>);
// A literal has an array type, so a plain pointer can be refused while a pattern written in place
// is still accepted. A pointer could lead to text built at run time.
static_assert(!std::is_constructible_v<MarkupPattern<Html>, const char*>);
// fmt::runtime is fmt's wrapper for patterns that are not checked at compile time. Accepting it
// would open a way for a run-time text to become markup.
static_assert(!std::is_constructible_v<MarkupPattern<Html>, decltype(fmt::runtime(""))>);
static_assert(Formats<Html> && Formats<Fragment> && Formats<double> && Formats<std::uint64_t>);
static_assert(!Formats<std::string> && !Formats<std::string_view> && !Formats<const char*>);
// char and bool are arithmetic types, so a constraint that asked only for arithmetic types would
// admit them, and a char could then put a bare < into the markup.
static_assert(!Formats<char> && !Formats<bool>);

TEST(Html, FormatFillsALiteralPatternWithMarkupAndNumbers) {
  // Markup arguments go in as they are. The quote in a"b is escaped once, by escape(), and comes
  // out as &quot;; a second escape inside format would turn it into &amp;quot;.
  EXPECT_EQ(Html::format("<b class=\"{}\">{:+.2f}</b>{}", escape("a\"b"), 1.5, Fragment("<i>")),
            "<b class=\"a&quot;b\">+1.50</b><i>");
  EXPECT_EQ(Html::format("{} of {:.1f}%", std::uint64_t{3}, 12.34), "3 of 12.3%");
  EXPECT_EQ(Fragment("$") + Html::format("{:.2f}", 2.0) + " x", "$2.00 x");
  EXPECT_TRUE(Html().empty());
  EXPECT_FALSE(Html(Fragment("a")).empty());
}

TEST(EscapeHtml, ReplacesMarkupCharactersOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Each input character is replaced once and the output is not scanned again. If & were replaced
  // after <, the < would first become &lt; and then &amp;lt;. The replaced characters are all
  // ASCII and no byte of a multi-byte UTF-8 character is, so the degree sign and the Chinese text
  // pass unchanged.
  const Case cases[] = {
      {R"(<script x='1'>&")", "&lt;script x=&#39;1&#39;&gt;&amp;&quot;"},
      {"", ""},
      {"plain text 66-67°F", "plain text 66-67°F"},
      {"已暂停 · 仅管理存量", "已暂停 · 仅管理存量"},
      {"&amp;", "&amp;amp;"},  // an entity in data is data, escaped again
      {"&&<<", "&amp;&amp;&lt;&lt;"},
      {"a\"b'c", "a&quot;b&#39;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_html(c.in), c.want);
  }
  // Checks the test input itself: the raw string ends at the closing parenthesis, so the quote
  // after & is part of it. The tag <script x='1'> has 14 characters, and & with the quote makes
  // 16.
  EXPECT_EQ(std::string_view(R"(<script x='1'>&")").size(), 16u);
}

// An empty series takes its own branch and draws no rows at all, so a missing history cannot be
// mistaken for days with a zero result.
TEST(PnlChart, EmptySeriesSaysBlankIsNotZero) {
  EXPECT_EQ(pnl_chart({}),
            "<div class=\"empty\"><strong>还没有已实现收益曲线</strong><span>仓位结算后会自动出现；"
            "空白不等于零收益。</span></div>");
}

// Width comes from the magnitude, 2.5 / 2.5 or 100%. The loss shows only in the class and in the
// signed amount, never as a negative width.
TEST(PnlChart, SingleLosingDayFillsTheTrack) {
  const std::vector<DailyPnl> daily = {{"2026-07-20", -2.5}};
  EXPECT_EQ(
      pnl_chart(daily),
      R"html(<div class="bar-row"><time>2026-07-20</time><div class="bar-track"><i class="neg" style="width:100.0%"></i></div><strong class="neg">-2.50</strong></div>)html");
}

// The input is newest first and the chart reverses it. The scale is the largest magnitude, here
// the 4.00 loss, so 0.3 / 4 gives 7.5% and 1 / 4 gives 25.0%. Scaling by the largest signed value
// would use 1.0 and push the loss to 400%.
TEST(PnlChart, OldestDayFirstWithWidthsRelativeToLargestDay) {
  const std::vector<DailyPnl> daily = {
      {"2026-07-22", 1.0}, {"2026-07-21", -4.0}, {"2026-07-20", 0.3}};
  EXPECT_EQ(
      pnl_chart(daily),
      R"html(<div class="bar-row"><time>2026-07-20</time><div class="bar-track"><i class="pos" style="width:7.5%"></i></div><strong class="pos">+0.30</strong></div>)html"
      R"html(<div class="bar-row"><time>2026-07-21</time><div class="bar-track"><i class="neg" style="width:100.0%"></i></div><strong class="neg">-4.00</strong></div>)html"
      R"html(<div class="bar-row"><time>2026-07-22</time><div class="bar-track"><i class="pos" style="width:25.0%"></i></div><strong class="pos">+1.00</strong></div>)html");
}

// With every day at zero the largest magnitude is zero as well. The lower bound on the scale keeps
// the width at 0.0%, where 0 / 0 would print nan into the style. The -0.0 day also has to read
// +0.00.
TEST(PnlChart, AllZeroDaysHaveNoWidthAndNeutralTone) {
  const std::vector<DailyPnl> daily = {{"2026-07-21", 0.0}, {"2026-07-20", -0.0}};
  const std::string row_20 =
      R"html(<div class="bar-row"><time>2026-07-20</time><div class="bar-track"><i class="neutral" style="width:0.0%"></i></div><strong class="neutral">+0.00</strong></div>)html";
  const std::string row_21 =
      R"html(<div class="bar-row"><time>2026-07-21</time><div class="bar-track"><i class="neutral" style="width:0.0%"></i></div><strong class="neutral">+0.00</strong></div>)html";
  EXPECT_EQ(pnl_chart(daily), row_20 + row_21);
}

TEST(PnlChart, DaysBelowTheFloorScaleAgainstOneCent) {
  // The largest day is under 0.01, so the 0.01 floor sets the scale.
  const std::vector<DailyPnl> daily = {{"d", 0.004}};
  // 0.004 / 0.01 gives 40%. Scaled by its own size, the day would fill the track and look like a
  // large result.
  EXPECT_NE(pnl_chart(daily).str().find("style=\"width:40.0%\""), std::string::npos);
}

TEST(PnlChart, DateIsEscaped) {
  const std::vector<DailyPnl> daily = {{"<b>\"x\"</b>", 1.0}};
  const std::string html = pnl_chart(daily).str();
  EXPECT_NE(html.find("<time>&lt;b&gt;&quot;x&quot;&lt;/b&gt;</time>"), std::string::npos);
  // The chart's own rows contain no b element, so a raw <b> here could only come from the date
  // text.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(ProbabilityQuality, EmptySampleShowsNoScore) {
  // orders is left at its default, and that count decides whether the panel has a sample. The
  // family count and the raw score are set on purpose, to show that neither of them opens the
  // panel.
  ProbabilityScore score;
  score.family_orders = 3;  // the family counts do not gate the panel
  score.raw_brier = 0.0;
  const std::string html = probability_quality(score).str();
  EXPECT_EQ(
      html,
      "<div class=\"metric-empty\"><strong>等待首个已结算样本</strong><span>边界后的概率与市场中"
      "价会随订单保存，结算后自动计算 Brier。</span><small>无样本不等于 Brier 为 "
      "0。</small></div>");
  // Zero is the best possible Brier score, so printing 0.000 without a sample would read as a
  // perfect forecast.
  EXPECT_EQ(html.find("0.000"), std::string::npos);
}

// The panel opens because orders is 2, and each absent score then gets its own waiting text: the
// corrected columns wait for corrected samples, the family raw column for any sample. The 0/0 is
// two counts side by side, not a division.
TEST(ProbabilityQuality, MissingScoresReadAsWaiting) {
  ProbabilityScore score;
  score.orders = 2;
  score.raw_brier = 0.25;
  score.market_brier = 0.2;
  EXPECT_EQ(
      probability_quality(score),
      R"html(<div class="activity"><div><b>0.250</b><span>Raw 成员池</span></div><div><b>0.200</b><span>市场中价</span></div><div><b>待校正样本</b><span>成员池校正</span></div><div><b>待样本</b><span>F1 家族 raw</span></div><div><b>待校正样本</b><span>F1 家族校正</span></div><div><b>0/0</b><span>F1 校正/Raw 样本</span></div></div>)html");
}

// The scores all differ, so a figure in the wrong cell shows up. The market score is assigned last
// but takes the second cell. The last cell is family_corrected_orders over family_orders, 2/3,
// while orders and corrected_orders are not printed.
TEST(ProbabilityQuality, EveryScoreWithThreeDecimals) {
  ProbabilityScore score;
  score.orders = 5;
  score.corrected_orders = 4;
  score.family_orders = 3;
  score.family_corrected_orders = 2;
  score.raw_brier = 0.04;
  score.corrected_brier = 0.0484;
  score.family_raw_brier = 0.0576;
  score.family_corrected_brier = 0.0441;
  score.market_brier = 0.0961;
  EXPECT_EQ(
      probability_quality(score),
      R"html(<div class="activity"><div><b>0.040</b><span>Raw 成员池</span></div><div><b>0.096</b><span>市场中价</span></div><div><b>0.048</b><span>成员池校正</span></div><div><b>0.058</b><span>F1 家族 raw</span></div><div><b>0.044</b><span>F1 家族校正</span></div><div><b>2/3</b><span>F1 校正/Raw 样本</span></div></div>)html");
}

TEST(StrategyVerdict, SampleSizeFirstThenReturn) {
  struct Case {
    const char* name;
    FeeSummary summary;
    const char* want_tone;
  };
  // The order count is checked first: 99 orders stay in research even at 20 percent. From 100
  // orders on, the ROI decides, and 3 percent itself passes while 2.999 does not. A zero stake has
  // no ROI and counts as not reaching the threshold, so it is negative and not research.
  const Case cases[] = {
      {"no orders", FeeSummary{}, "research"},
      {"99 orders at 20 percent", fee(99, 100.0, 20.0), "research"},
      {"100 orders at exactly 3 percent", fee(100, 100.0, 3.0), "positive"},
      {"500 orders at 25 percent", fee(500, 40.0, 10.0), "positive"},
      {"100 orders just under 3 percent", fee(100, 100.0, 2.999), "negative"},
      {"100 orders at a loss", fee(100, 100.0, -5.0), "negative"},
      {"100 orders with zero stake", fee(100, 0.0, 5.0), "negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strategy_verdict(c.summary).tone_class, c.want_tone);
  }

  // The table above compares only the tone class; these three comparisons fix the title and the
  // explanation of each verdict as well.
  EXPECT_EQ(
      strategy_verdict(fee(99, 100.0, 20.0)),
      (Verdict{"research", "尚未完成验证", "已实现样本不足 100 单，当前收益不能视为稳定 edge。"}));
  EXPECT_EQ(strategy_verdict(fee(100, 100.0, 3.0)),
            (Verdict{"positive", "纸面门槛已达到",
                     "样本数和净 ROI 达标；仍需概率校正与 maker 验证，真实下单保持锁定。"}));
  EXPECT_EQ(strategy_verdict(fee(100, 0.0, 0.0)),
            (Verdict{"negative", "当前策略未被证明有效",
                     "样本数已足够，但扣费净 ROI 未达到 3%；应优化模型或执行，不应扩大仓位。"}));
}

// No cycle at all is different from a cycle whose counts are zero: the second one still draws the
// funnel and gives a reason.
TEST(CycleFunnel, WaitingBeforeTheFirstCycle) {
  EXPECT_EQ(
      cycle_funnel(std::nullopt),
      "<div class=\"metric-empty\"><strong>等待新版本首轮扫描</strong><span>部署后会记录每轮候"
      "选、费用门禁、敞口限制和最终下单数。</span></div>");
}

TEST(CycleFunnel, FeeGateCycle) {
  CycleRow cycle;
  cycle.ts = "2099-01-01T00:00:00Z";
  cycle.funnel.candidate_count = 3;
  cycle.funnel.priority_candidate_count = 2;
  cycle.funnel.fee_gate_skipped = 3;
  // The line break and the spaces before the decision note lie inside the raw string and belong to
  // the expected markup, so reindenting that line breaks the test.
  EXPECT_EQ(
      cycle_funnel(cycle),
      R"html(<div class="funnel"><div><b>3</b><span>Raw 候选</span></div><i></i><div><b>2</b><span>优先 edge 带</span></div><i></i><div><b>3</b><span>费用后淘汰</span></div><i></i><div><b>0</b><span>容量限制</span></div><i></i><div class="funnel-result"><b>0</b><span>实际新单</span></div></div>
         <p class="decision-note"><strong>本轮解读</strong>3 个候选计入 taker fee 后 edge 不足。 <small>2099-01-01T00:00:00Z</small></p>)html");
}

// Two stages are sums: fee losses are 5 + 2 = 7, and capacity losses are 3 + 4 + 6 = 13,
// duplicates included. The final 11 is taken from new_orders and not derived; 40 - 7 - 13 would
// give 20.
TEST(CycleFunnel, StagesSumTheirGates) {
  CycleRow cycle;
  cycle.ts = "t";
  cycle.funnel.candidate_count = 40;
  cycle.funnel.priority_candidate_count = 30;
  cycle.funnel.fee_gate_skipped = 5;
  cycle.funnel.fee_lookup_failed = 2;
  cycle.funnel.event_cap_skipped = 3;
  cycle.funnel.exposure_cap_skipped = 4;
  cycle.funnel.duplicate_skipped = 6;
  cycle.funnel.new_orders = 11;
  const std::string html = cycle_funnel(cycle).str();
  EXPECT_NE(html.find("<b>40</b><span>Raw 候选</span>"), std::string::npos);
  EXPECT_NE(html.find("<b>30</b><span>优先 edge 带</span>"), std::string::npos);
  EXPECT_NE(html.find("<b>7</b><span>费用后淘汰</span>"), std::string::npos);
  EXPECT_NE(html.find("<b>13</b><span>容量限制</span>"), std::string::npos);
  EXPECT_NE(html.find("class=\"funnel-result\"><b>11</b><span>实际新单</span>"), std::string::npos);
}

TEST(CycleFunnel, FirstMatchingReasonDecides) {
  // The gates are listed in the order in which they are tried, but new_orders comes last here
  // although it is tried first. All parameters have the same type, so a swapped argument would
  // compile.
  auto cycle = [](std::uint64_t candidates, std::uint64_t fee_gate, std::uint64_t event_cap,
                  std::uint64_t exposure, std::uint64_t duplicate, std::uint64_t fee_lookup,
                  std::uint64_t new_orders) {
    CycleRow c;
    c.ts = "2026-07-20T12:00:00+00:00";
    c.funnel.candidate_count = candidates;
    c.funnel.fee_gate_skipped = fee_gate;
    c.funnel.event_cap_skipped = event_cap;
    c.funnel.exposure_cap_skipped = exposure;
    c.funnel.duplicate_skipped = duplicate;
    c.funnel.fee_lookup_failed = fee_lookup;
    c.funnel.new_orders = new_orders;
    return c;
  };
  struct Case {
    const char* name;
    CycleRow cycle;
    const char* want;
  };
  // Each case leaves the later gates non-zero, so only the order of the checks can produce the
  // expected text. The deciding counts differ from gate to gate, 4 to 8, so the number in the
  // sentence also shows which counter was read.
  const Case cases[] = {
      {"new orders win over every gate", cycle(9, 1, 1, 1, 1, 1, 2), "本轮新增 2 单。"},
      {"no candidates, other counts set", cycle(0, 4, 4, 4, 4, 4, 0),
       "本轮没有 bucket 同时通过方向、价格与 raw edge 初筛。"},
      {"fee gate", cycle(9, 4, 1, 1, 1, 1, 0), "4 个候选计入 taker fee 后 edge 不足。"},
      {"event cap", cycle(9, 0, 5, 1, 1, 1, 0), "5 个候选被单事件分散上限挡住。"},
      {"exposure cap", cycle(9, 0, 0, 6, 1, 1, 0), "6 个候选因总敞口已满未下单。"},
      {"duplicate", cycle(9, 0, 0, 0, 7, 1, 0), "7 个候选已有同市场同方向订单。"},
      {"fee lookup", cycle(9, 0, 0, 0, 0, 8, 0), "8 个候选因费用接口失败被安全拒绝。"},
      {"nothing explains it", cycle(9, 0, 0, 0, 0, 0, 0),
       "候选未形成新订单；查看各门禁计数确认原因。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = std::string("<strong>本轮解读</strong>") + c.want +
                             " <small>2026-07-20T12:00:00+00:00</small></p>";
    const std::string html = cycle_funnel(c.cycle).str();
    // Both sizes are unsigned. On a shorter page the subtraction below would wrap around and
    // substr would throw, so the test stops here first.
    ASSERT_GE(html.size(), want.size());
    EXPECT_EQ(html.substr(html.size() - want.size()), want);
  }
}

TEST(CycleFunnel, TimestampIsEscaped) {
  CycleRow cycle;
  cycle.ts = "<img src=x onerror='y'>";
  const std::string html = cycle_funnel(cycle).str();
  EXPECT_NE(html.find("<small>&lt;img src=x onerror=&#39;y&#39;&gt;</small>"), std::string::npos);
  // The funnel draws no image of its own, so a raw <img could only come from the timestamp.
  EXPECT_EQ(html.find("<img"), std::string::npos);
}

// After the three summaries come open positions, money at risk, and the positions opened and
// closed in 24 hours: 1, 5.0, 3 and 2 here. The main summary is empty, so both the headline amount
// and the ROI wait for a sample while the two sides still show theirs. A paused card has no open
// attribute and starts folded.
TEST(ExperimentCard, PausedCardWithSideAttribution) {
  EXPECT_EQ(
      experiment_card("C4", "循环趋势", "重新武装", FeeSummary{}, fee(2, 4.0, 0.5),
                      fee(1, 2.0, -0.2), 1, 5.0, 3, 2, "每事件最多两轮", "1 次重复入场", false),
      R"html(<details class="experiment paused"><summary><span class="exp-code">C4</span><span class="exp-title"><strong>循环趋势</strong><small>重新武装</small></span><span class="exp-state">已暂停 · 仅管理存量</span><span class="exp-pnl neutral">待样本</span></summary><div class="exp-body"><div class="exp-metrics"><div><b>0</b><span>已实现</span></div><div><b>待样本</b><span>净 ROI</span></div><div><b>1</b><span>当前持仓</span></div><div><b>$5.00</b><span>当前在险</span></div></div><div class="side-split"><span>YES <b>2</b> / +0.50</span><span>NO <b>1</b> / -0.20</span></div><p>每事件最多两轮</p><div class="runline"><span>24h 开仓 <b>3</b></span><span>24h 平仓 <b>2</b></span><span>1 次重复入场</span></div></div></details>)html");
}

// An absent closed count reads as not tracked, while the opened count of 0 is printed as 0. With
// neither side summary given, the side split is left out.
TEST(ExperimentCard, ActiveCardWaitingForSignals) {
  EXPECT_EQ(
      experiment_card("HOLD", "预报概率持有", "模型与市场", FeeSummary{}, std::nullopt,
                      std::nullopt, 0, 0.0, 0, std::nullopt, "持有至结算", "前瞻口径", true),
      R"html(<details class="experiment active" open><summary><span class="exp-code">HOLD</span><span class="exp-title"><strong>预报概率持有</strong><small>模型与市场</small></span><span class="exp-state">等待信号</span><span class="exp-pnl neutral">待样本</span></summary><div class="exp-body"><div class="exp-metrics"><div><b>0</b><span>已实现</span></div><div><b>待样本</b><span>净 ROI</span></div><div><b>0</b><span>当前持仓</span></div><div><b>$0.00</b><span>当前在险</span></div></div><p>持有至结算</p><div class="runline"><span>24h 开仓 <b>0</b></span><span>24h 平仓 <b>未追踪</b></span><span>前瞻口径</span></div></div></details>)html");
}

TEST(ExperimentCard, ActiveCardWithRealisedLoss) {
  EXPECT_EQ(
      experiment_card("C3", "t", "h", fee(120, 200.0, -3.456), std::nullopt, fee(1, 1.0, 1.0), 4,
                      12.345, 7, 5, "r", "n", true),
      R"html(<details class="experiment active" open><summary><span class="exp-code">C3</span><span class="exp-title"><strong>t</strong><small>h</small></span><span class="exp-state">已有实现样本</span><span class="exp-pnl neg">-3.46</span></summary><div class="exp-body"><div class="exp-metrics"><div><b>120</b><span>已实现</span></div><div><b>-1.7%</b><span>净 ROI</span></div><div><b>4</b><span>当前持仓</span></div><div><b>$12.35</b><span>当前在险</span></div></div><p>r</p><div class="runline"><span>24h 开仓 <b>7</b></span><span>24h 平仓 <b>5</b></span><span>n</span></div></div></details>)html");
}

TEST(ExperimentCard, StateText) {
  struct Case {
    const char* name;
    FeeSummary summary;
    std::uint64_t open;
    bool active;
    const char* want;
  };
  // The checks run in the order of the cases: paused, realised orders, open positions, nothing.
  // The first two share the same figures and differ only in the active flag, so the pause has to
  // win over the results.
  const Case cases[] = {
      {"paused with results", fee(3, 3.0, 1.0), 2, false, "已暂停 · 仅管理存量"},
      {"realised orders", fee(3, 3.0, 1.0), 2, true, "已有实现样本"},
      {"only open positions", FeeSummary{}, 2, true, "持仓观察中"},
      {"nothing yet", FeeSummary{}, 0, true, "等待信号"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = experiment_card("c", "t", "h", c.summary, std::nullopt, std::nullopt,
                                             c.open, 0.0, 0, 0, "r", "n", c.active)
                                 .str();
    EXPECT_NE(html.find(std::string("<span class=\"exp-state\">") + c.want + "</span>"),
              std::string::npos);
  }
}

TEST(ExperimentCard, DataTextsReachThePageOnlyAsEntities) {
  const std::string html =
      experiment_card("<C&4>", "\"title\"", "it's", FeeSummary{}, std::nullopt, std::nullopt, 0,
                      0.0, 0, std::nullopt, "<script>alert(1)</script>", "a<b>c", true)
          .str();
  EXPECT_NE(html.find("<span class=\"exp-code\">&lt;C&amp;4&gt;</span>"), std::string::npos);
  EXPECT_NE(html.find("<strong>&quot;title&quot;</strong>"), std::string::npos);
  EXPECT_NE(html.find("<small>it&#39;s</small>"), std::string::npos);
  EXPECT_NE(html.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_NE(html.find("<span>a&lt;b&gt;c</span>"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The card has b elements of its own, so a search for <b> alone would always match. The sequence
  // <b>c can only come from the note text.
  EXPECT_EQ(html.find("<b>c"), std::string::npos);
  EXPECT_EQ(html.find("<C"), std::string::npos);
}

}  // namespace
}  // namespace korrin::web
