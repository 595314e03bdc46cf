/*
 * Renders the research dashboard as one HTML page from a ledger opened read-only. The figures are
 * read first, each as its own result, then stripped of local paths for a remote viewer, and only
 * then drawn section by section. A figure that failed leaves an error in its section while the
 * others are still drawn, and the first ledger error is returned beside the HTML. When the ledger
 * cannot be opened, the same page is drawn with that one error standing in for each figure. Text
 * from the ledger or from errors passes through escape before it joins the markup.
 */
#include "web/dashboard_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "korrin/paper.h"
#include "korrin/web.h"
#include "sources/fetch.h"
#include "sources/files.h"

namespace korrin::driver {
namespace {

using web::escape;
using web::Fragment;
using web::Html;

// ---- Numbers ----
// Money results signed with two decimals ("+1.25"), amounts plain with two ("10.00"),
// prices and probabilities plain with three ("0.250"), counts as integers. Adding 0.0 turns
// a negative zero into a zero, so nothing reads "-0.00" unless it was below zero.

Html signed2(double value) { return Html::format("{:+.2f}", value + 0.0); }
Html plain2(double value) { return Html::format("{:.2f}", value + 0.0); }
Html plain3(double value) { return Html::format("{:.3f}", value + 0.0); }
// The caller must make sure that whole is not zero; both uses test their count first. 1 of 3 gives
// "33.3%".
Html percent1(double part, double whole) {
  return Html::format("{:.1f}%", 100.0 * part / whole + 0.0);
}
Html plain3_or(const std::optional<double>& value, Fragment absent) {
  return value ? plain3(*value) : Html(absent);
}
Html count(std::uint64_t value) { return Html::format("{}", value); }

// ---- The ledger's figures ----

struct Figures {
  // Each figure carries its own error, so one failed query does not take the page down. The order
  // of the fields matters: read_figures and the page for an unopened ledger fill this struct by
  // position.
  Result<store::ResultsSummary> results;
  Result<store::DashboardActivity> activity;
  // Two levels: an error means the query failed, while an empty optional is a successful read that
  // found no cycle.
  Result<std::optional<paper::CycleRow>> cycle;
  Result<std::vector<store::OpenOrderRow>> positions;
  Result<store::MakerSummary> maker;
  Result<std::shared_ptr<const verify::Report>> verification;
  Result<std::vector<store::SourceStatus>> sources;
};

// Results, activity and positions come from one dashboard_figures call; the cycle, the maker
// summary and the source statuses are separate queries. The station error is tested before
// source.stations is dereferenced, because dashboard_source leaves that pointer null when the
// table could not be read.
Figures read_figures(store::Store& ledger, const DashboardSource& source) {
  store::DashboardFigures figures = ledger.dashboard_figures();
  auto verification = source.stations_error
                          ? tl::unexpected(*source.stations_error)
                          : source.verification->report(ledger, *source.stations, source.config,
                                                        source.settings.bias_max_age_days);
  // Filled by position, in the order in which Figures declares its fields. The calls inside the
  // braces run from left to right.
  return Figures{std::move(figures.results),  std::move(figures.activity),
                 ledger.latest_paper_cycle(), std::move(figures.positions),
                 ledger.maker_summary(),      std::move(verification),
                 ledger.source_statuses()};
}

// ---- Building blocks ----

void append_banner(Html& out, Fragment title, const Error& error) {
  out += "<div class=\"error-banner\" role=\"alert\"><strong>";
  out += title;
  out += "</strong><span>";
  // The message is free text and may hold characters that mean something in HTML, so it is
  // escaped; the title is fixed markup.
  out += escape(error.message);
  out += "</span></div>";
}

// One labelled figure of a grid; `tone` colours the number when not empty.
void append_tile(Html& out, const Html& value, Fragment label, std::string_view tone = {},
                 const Html& note = {}) {
  out += "<div class=\"metric\"><span>";
  out += label;
  out += "</span><b";
  if (!tone.empty()) out += Html::format(" class=\"{}\"", escape(tone));
  out += ">";
  out += value;
  out += "</b>";
  // The small line is left out altogether when there is no note, so that no empty element takes up
  // room.
  if (!note.empty()) {
    out += "<small>";
    out += note;
    out += "</small>";
  }
  out += "</div>";
}

void append_count_tile(Html& out, std::uint64_t value, Fragment label) {
  out += "<div><b>";
  out += count(value);
  out += "</b><span>";
  out += label;
  out += "</span></div>";
}

// A table head of fixed labels; "num" columns are right-aligned.
struct Column {
  Fragment label;
  bool numeric;
};

// Leaves the wrapper, the table and its body open. The caller appends the rows and must then close
// them with "</tbody></table></div>".
void append_head(Html& out, std::span<const Column> columns) {
  out += "<div class=\"table-wrap\"><table><thead><tr>";
  for (const auto& [label, numeric] : columns) {
    out += numeric ? Fragment("<th class=\"num\">") : Fragment("<th>");
    out += label;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
}

void append_cell(Html& out, const Html& text, bool numeric = false, std::string_view tone = {}) {
  // The class attribute is opened here and closed after the tone, so the two parts combine: a
  // numeric cell with tone "pos" gets class "num pos", a text cell without a tone gets an empty
  // class.
  out += numeric ? Fragment("<td class=\"num") : Fragment("<td class=\"");
  if (!tone.empty()) {
    if (numeric) out += " ";
    out += escape(tone);
  }
  out += "\">";
  out += text;
  out += "</td>";
}

// Any kind other than Highest is labelled as the lowest temperature, so a further kind would need
// its own branch here.
Html kind_label(gamma::ExtremeKind kind) {
  if (kind == gamma::ExtremeKind::Highest) return Fragment("最高温");
  return Fragment("最低温");
}

// ---- Sections ----

void open_section(Html& out, Fragment id, Fragment title, const Html& note = {}) {
  // Leaves the section element open; each caller ends it with close_section. The id is the anchor
  // by which a link can reach the section.
  out += Html::format("<section id=\"{}\"><h2>{}</h2>", id, title);
  if (!note.empty()) out += Html::format("<p class=\"note\">{}</p>", note);
}

void close_section(Html& out) { out += "</section>\n"; }

// The body of a section whose data could not be read.
void append_unavailable(Html& out, const Error& error, bool ledger_closed) {
  // With the ledger closed, the header already shows the error in full, so the section only points
  // to it instead of repeating the same banner down the page.
  if (ledger_closed) {
    out +=
        "<div class=\"empty\"><strong>暂无数据</strong><span>账本无法打开，"
        "见页首错误。</span></div>";
  } else {
    append_banner(out, "读取失败", error);
  }
}

// The headline figures: what is at risk, what awaits settlement, what was won, before and
// after fees.
void append_result_tiles(Html& out, const store::ResultsSummary& r) {
  out += "<div class=\"metrics\">";
  append_tile(out, count(r.open_orders), "当前持仓", {},
              "$" + plain2(r.open_stake) + " 在险（含入场费）");
  append_tile(out, count(r.pending_resolution_orders), "待结算", {},
              "$" + plain2(r.pending_resolution_stake) + " 目标日已过");
  // The rate is worked out only when something has settled, which keeps percent1 from dividing by
  // zero. 3 wins in 4 settled orders read as a rate of 75.0%; with none settled, a fixed text says
  // that samples are awaited.
  append_tile(out, count(r.settled_orders), "已结算", {},
              r.settled_orders > 0 ? Html::format("胜 {} · 胜率 {}", r.wins,
                                                  percent1(static_cast<double>(r.wins),
                                                           static_cast<double>(r.settled_orders)))
                                   : Html(Fragment("胜 0 · 胜率 待样本")));
  append_tile(out, signed2(r.total_pnl), "结算毛收益", web::tone(r.total_pnl),
              Fragment("未扣费用"));
  append_tile(out, count(r.closed_orders), "提前平仓", {}, "毛收益 " + signed2(r.closed_pnl));
  // This tile is net of fees, unlike the gross tiles before it, and covers the orders of
  // fee_aware_forward, whose number its note gives. Without such orders it shows a waiting text in
  // a neutral tone rather than a zero that would look like a result.
  const store::FeeSummary& fee = r.fee_aware_forward;
  append_tile(out, fee.orders > 0 ? signed2(fee.net_pnl) : Html(Fragment("待样本")), "扣费净收益",
              fee.orders > 0 ? web::tone(fee.net_pnl) : std::string_view("neutral"),
              Html::format("{} 单 · 费用 ${} · 净 ROI {}", fee.orders, plain2(fee.fees),
                           escape(web::format_roi(fee))));
  out += "</div>";
}

void append_recent_settlements(Html& out, const std::vector<store::RecentSettlement>& recent) {
  out += "<h3>最近结算</h3>";
  // Returns before a table head is written, so an empty list leaves a notice and no table without
  // rows.
  if (recent.empty()) {
    out += Html::format(
        "<div class=\"empty\"><strong>还没有已结算订单</strong><span>事件结算后会列出最近 {} "
        "单。</span></div>",
        store::kRecentSettlements);
    return;
  }
  // The columns and the append_cell calls in the loop must keep the same order. The numeric flag
  // is given twice, here for the head and in each call for its cell, so a change to one needs the
  // other.
  static constexpr Column kColumns[] = {
      {"城市", false}, {"档位", false}, {"方向", false}, {"金额", true}, {"净收益", true}};
  append_head(out, kColumns);
  for (const store::RecentSettlement& s : recent) {
    out += "<tr>";
    append_cell(out, escape(s.city));
    append_cell(out, escape(s.bucket));
    append_cell(out, escape(edge::as_str(s.side)));
    append_cell(out, "$" + plain2(s.usd), true);
    append_cell(out, signed2(s.net_pnl), true, web::tone(s.net_pnl));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// The slices the research tracks beside the main strategy, gross of fees.
void append_research_slices(Html& out, const store::ResultsSummary& r) {
  out += "<h3>研究口径（毛收益）</h3>";
  static constexpr Column kSlices[] = {
      {"口径", false}, {"订单", true}, {"胜", true}, {"金额", true}, {"毛收益", true}};
  append_head(out, kSlices);
  // Holds pointers into r rather than copies of the summaries; r outlives the local array.
  struct Slice {
    Fragment label;
    const store::ShadowSummary* summary;
  };
  const Slice slices[] = {
      {"NO · edge 0.08–0.20 · 全部", &r.shadow_no_08_20_all},
      {"NO · edge 0.08–0.20 · 前瞻", &r.shadow_no_08_20_forward},
      {"allocation v2 · 前瞻", &r.allocation_v2_forward},
  };
  for (const auto& [label, s] : slices) {
    out += "<tr>";
    append_cell(out, label);
    append_cell(out, count(s->orders), true);
    append_cell(out, count(s->wins), true);
    append_cell(out, "$" + plain2(s->stake), true);
    append_cell(out, signed2(s->pnl), true, web::tone(s->pnl));
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

void append_results(Html& out, const store::ResultsSummary& r) {
  append_result_tiles(out, r);
  out += "<h3>每日已实现净收益（按目标日，扣费）</h3><div class=\"chart\">";
  out += web::pnl_chart(r.daily);
  out += "</div>";
  append_recent_settlements(out, r.recent);
  append_research_slices(out, r);
}

// Each strategy passes the same summary to its verdict and to the card below it, so the two cannot
// speak about different orders.
void append_verdict(Html& out, const store::FeeSummary& summary) {
  const web::Verdict v = web::strategy_verdict(summary);
  out += Html::format("<div class=\"verdict {}\"><strong>{}</strong><span>{}</span></div>",
                      escape(v.tone_class), escape(v.title), escape(v.detail));
}

void append_strategies(Html& out, const store::ResultsSummary& r, const store::DashboardActivity& a,
                       const DashboardSource& source) {
  // The rule texts on the cards are formatted from the loaded configuration and settings, so a
  // changed limit shows up here without an edit to the page. They describe the settings at the
  // time of rendering, not those under which older orders were placed.
  const config::Config& c = source.config;
  const DriverSettings& s = source.settings;
  out += "<div class=\"strategies\">";

  out += "<article class=\"strategy\" id=\"strategy-hold\">";
  append_verdict(out, r.fee_aware_forward);
  // The empty optionals stand where the C3 and C4 cards pass their YES summary, NO summary and
  // closed count. HOLD supplies none of these three.
  out += web::experiment_card(
      "HOLD", "预报概率持有", "集合预报的 bucket 概率对比市场价格，edge 达标即下单并持有至结算",
      r.fee_aware_forward, std::nullopt, std::nullopt, r.open_orders, r.open_stake, a.paper_opened,
      std::nullopt,
      fmt::format(
          "edge ≥ {:.2f}（上限 {:.2f}），入场价 ≥ {:.2f}；Kelly × {:.2f}，单笔上限 ${:.2f}，"
          "总敞口上限 ${:.2f}，每事件最多 {} 单；{}。观测已判负的仓位提前平仓。",
          c.edge_threshold, c.edge_cap, c.min_entry_price, c.kelly_fraction, c.max_stake_usd,
          c.max_open_exposure_usd, c.max_open_orders_per_event,
          c.enable_yes ? "YES 与 NO 均可" : "仅 NO 方向"),
      "扣费前瞻口径", true);
  out += "</article>";

  out += "<article class=\"strategy\" id=\"strategy-c3\">";
  append_verdict(out, r.shadow_c_forward);
  out += web::experiment_card(
      "C3", "趋势跟随", "中价短期趋势入场，趋势反转即平仓", r.shadow_c_forward, r.shadow_c_yes,
      r.shadow_c_no, a.shadow_c_open, a.shadow_c_open_stake, a.shadow_c_opened, a.shadow_c_closed,
      fmt::format("每事件一单，每单 ${:.2f}（含费）；趋势反转或观测判负时平仓，否则持有至结算。",
                  s.trend_cash_usd),
      "影子账本 shadow_c · 前瞻口径", true);
  out += "</article>";

  out += "<article class=\"strategy\" id=\"strategy-c4\">";
  append_verdict(out, r.shadow_c4_forward);
  // C4 shares trend_cash_usd with C3, so that setting changes the amount on both cards. The limit
  // on rounds is a constant of the store, not a setting.
  out += web::experiment_card(
      "C4", "循环趋势", "同一趋势信号，平仓后重新武装再入场", r.shadow_c4_forward, r.shadow_c4_yes,
      r.shadow_c4_no, a.shadow_c4_open, a.shadow_c4_open_stake, a.shadow_c4_opened,
      a.shadow_c4_closed,
      fmt::format("每事件最多 {} 轮，每轮 ${:.2f}（含费）；无信号 {} 分钟后重新武装。",
                  store::kExperimentMaxCycles, s.trend_cash_usd, s.rearm_quiet_min),
      fmt::format("{} 个事件 · {} 次重复入场", r.shadow_c4_events, r.shadow_c4_repeat_orders),
      true);
  out += "</article>";

  out += "</div>";
}

void append_activity(Html& out, const store::DashboardActivity& a) {
  out += "<div class=\"activity\">";
  append_count_tile(out, a.snapshots, "快照");
  append_count_tile(out, a.events, "事件");
  append_count_tile(out, a.cities, "城市");
  append_count_tile(out, a.reference_quotes, "含参考报价");
  append_count_tile(out, a.family_snapshots, "含家族概率");
  append_count_tile(out, a.family_corrected_snapshots, "含家族校正");
  append_count_tile(out, a.batch_linked_snapshots, "关联预报批次");
  // These two tiles are written directly because append_count_tile takes integers only. The
  // differences are optional decimals, and an absent one reads as having no samples.
  out += Html::format(
      "<div><b>{}</b><span>家族−成员池 平均偏差</span></div>"
      "<div><b>{}</b><span>家族−成员池 最大偏差</span></div>",
      plain3_or(a.avg_family_delta, "无样本"), plain3_or(a.max_family_delta, "无样本"));
  out += "</div><h3>策略开平仓</h3><div class=\"activity\">";
  append_count_tile(out, a.paper_opened, "HOLD 开仓");
  append_count_tile(out, a.shadow_c_opened, "C3 开仓");
  append_count_tile(out, a.shadow_c_closed, "C3 平仓");
  append_count_tile(out, a.shadow_c4_opened, "C4 开仓");
  append_count_tile(out, a.shadow_c4_closed, "C4 平仓");
  out += "</div>";
}

void append_positions(Html& out, const std::vector<store::OpenOrderRow>& rows) {
  if (rows.empty()) {
    out +=
        "<div class=\"empty\"><strong>当前没有持仓</strong><span>HOLD、C3、C4 "
        "的未结算订单会列在这里。</span></div>";
    return;
  }
  // The cells below follow this order, one for each column, and the numeric flags must match. The
  // last column is filled in both branches at the end of the loop, so that a row without a quote
  // keeps its full width.
  static constexpr Column kColumns[] = {
      {"策略", false},       {"城市", false},     {"类型", false},    {"目标日", false},
      {"档位", false},       {"方向", false},     {"入场价", true},   {"份额", true},
      {"金额", true},        {"入场费", true},    {"模型概率", true}, {"Edge", true},
      {"YES 买 / 卖", true}, {"报价来源", false}, {"可平价", true},   {"浮动盈亏", true},
  };
  append_head(out, kColumns);
  for (const store::OpenOrderRow& o : rows) {
    // What the side would fetch now: YES sells at the bid, NO at one minus the YES ask.
    std::optional<double> exit;
    // Only the quote that the side needs is looked at. A NO order with a YES ask of 0.30 could
    // leave at 0.70; without that ask, exit stays empty even when a bid is known, and the last two
    // cells show dashes.
    if (o.side == edge::Side::Yes && o.cur_bid) exit = *o.cur_bid;
    if (o.side == edge::Side::No && o.cur_ask) exit = 1.0 - *o.cur_ask;
    out += "<tr>";
    append_cell(out, escape(o.strategy));
    append_cell(out, escape(o.city));
    append_cell(out, kind_label(o.kind));
    append_cell(out, escape(o.target_date));
    append_cell(out, escape(o.bucket));
    append_cell(out, escape(edge::as_str(o.side)));
    append_cell(out, plain3(o.price), true);
    append_cell(out, plain2(o.shares), true);
    append_cell(out, "$" + plain2(o.usd), true);
    append_cell(out, "$" + plain2(o.entry_fee), true);
    append_cell(out, plain3(o.model_prob), true);
    append_cell(out, plain3(o.edge), true);
    append_cell(out,
                (o.cur_bid ? plain3(*o.cur_bid) : Html(Fragment("—"))) + " / " +
                    (o.cur_ask ? plain3(*o.cur_ask) : Html(Fragment("—"))),
                true);
    append_cell(out, escape(o.quote_source));
    append_cell(out, exit ? plain3(*exit) : Html(Fragment("—")), true);
    if (exit) {
      // Marks the position at the exit price: 20 shares at 0.70 against 12.00 spent give 14.00 -
      // 12.00, shown as "+2.00". The tone is taken from the unrounded value.
      const double pnl = o.shares * *exit - o.usd;
      append_cell(out, signed2(pnl), true, web::tone(pnl));
    } else {
      append_cell(out, Fragment("—"), true);
    }
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

void append_maker(Html& out, const store::MakerSummary& m) {
  out += "<div class=\"activity\">";
  append_count_tile(out, m.open, "挂单中");
  append_count_tile(out, m.filled, "已成交");
  append_count_tile(out, m.expired, "已过期");
  // Orders still open are left out of the rate, as their outcome is not known yet. 3 filled and 1
  // expired give 75.0% however many are open; with none finished, the waiting text avoids a
  // division by zero.
  const std::uint64_t done = m.filled + m.expired;
  out += Html::format("<div><b>{}</b><span>成交率（成交/已了结）</span></div>",
                      done > 0 ? percent1(static_cast<double>(m.filled), static_cast<double>(done))
                               : Html(Fragment("待样本")));
  out += "</div>";
}

// The Chinese name of a source the jobs record; the stored name itself for any other.
Html source_label(const std::string& source) {
  // The first text of each pair has to equal the source name stored in the ledger exactly, since
  // the lookup below is a plain comparison. A new source works without an entry but is shown under
  // its stored name.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"listing", "事件列表"},
      {"event lookup", "事件查询"},
      {"forecast", "集合预报"},
      {"observations", "站点观测"},
      {"fees", "费率"},
      {"books", "订单簿快照"},
      {"book feed", "订单簿推送"},
      {"market channel", "行情频道"},
  };
  for (const auto& [name, label] : kNames) {
    if (name == source) return escape(label);
  }
  return escape(source);
}

// A stored time as "2026-07-18 10:00:00 UTC" in a <time> carrying the stored text; a dash
// when there is none.
Html time_cell(const std::optional<std::string>& ts) {
  if (!ts) return Html(Fragment("—"));
  // Keeps the date and the time to the second: "2026-07-18T10:00:00.250Z" becomes
  // "2026-07-18T10:00:00", and the next line turns the T into a space. A shorter text is shown as
  // it is, and the size test comes first so that index 10 is never out of range.
  std::string shown = ts->substr(0, 19);
  if (shown.size() == 19 && shown[10] == 'T') shown[10] = ' ';
  return Html::format("<time datetime=\"{}\">{} UTC</time>", escape(*ts), escape(shown));
}

void append_sources(Html& out, const std::vector<store::SourceStatus>& rows) {
  if (rows.empty()) {
    out +=
        "<div class=\"empty\"><strong>还没有数据源记录</strong><span>扫描、结算、校准与 "
        "maker 任务运行后，会记下每个数据源最近一次成功与失败。</span></div>";
    return;
  }
  static constexpr Column kColumns[] = {{"数据源", false},
                                        {"状态", false},
                                        {"最近成功", false},
                                        {"最近失败", false},
                                        {"原因", false}};
  append_head(out, kColumns);
  // The two times are compared as text, which gives their order in time as long as both are stored
  // in the same format. Equal times count as working, and so does a source that has no failure
  // recorded.
  for (const store::SourceStatus& s : rows) {
    // Failing: its last failure came after its last success, or it never succeeded.
    const bool failing =
        s.last_failure_ts && (!s.last_success_ts || *s.last_failure_ts > *s.last_success_ts);
    out += Html::format("<tr data-source=\"{}\">", escape(s.source));
    append_cell(out, source_label(s.source) + " <code>" + escape(s.source) + "</code>");
    append_cell(out, failing ? Html(Fragment("失败中")) : Html(Fragment("正常")), false,
                failing ? "neg" : "pos");
    append_cell(out, time_cell(s.last_success_ts));
    append_cell(out, time_cell(s.last_failure_ts));
    // The last reason stays visible after the source has recovered, next to the time of that
    // failure; the state column tells whether it still applies.
    append_cell(out, s.last_failure_ts ? escape(s.last_failure_reason) : Html(Fragment("—")), false,
                "reason");
    out += "</tr>";
  }
  out += "</tbody></table></div>";
}

// ---- The page ----

// Now in UTC to the second: "2026-07-20 12:00:00 UTC".
std::string generated_at() {
  // Shortens the store's own clock text in the way time_cell shortens stored times, so the header
  // and the tables show times alike.
  std::string text = store::Store::now().substr(0, 19);
  if (text.size() == 19) text[10] = ' ';
  return text + " UTC";
}

void append_head_and_header(Html& out, const DashboardSource& source,
                            const std::optional<Error>& open_error) {
  // Opens the html, body and main elements that append_footer closes, so the two must be used as a
  // pair around the sections. The "data:," icon keeps browsers from requesting a favicon. The
  // refresh interval comes from refresh_seconds both here and in the visible text, which keeps the
  // two in step.
  out += Html::format(
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n"
      "<meta http-equiv=\"refresh\" content=\"{}\">\n"
      "<title>korrin 研究面板</title>\n<style>\n",
      refresh_seconds(source.config));
  out += dashboard_css();
  out += "</style>\n</head>\n<body>\n<header><h1>korrin 研究面板</h1><p class=\"sub\">";
  out += Html::format("纸面交易，不涉及真实资金 · 生成于 <time>{}</time> · 每 {} 秒自动刷新",
                      escape(generated_at()), refresh_seconds(source.config));
  out += "</p>";
  if (open_error) append_banner(out, "账本无法打开", *open_error);
  out += "</header>\n<main>\n";
}

void append_footer(Html& out, const DashboardSource& source, Viewer viewer) {
  out += "</main>\n<footer>账本 <code>";
  // A remote viewer sees the file name alone: "/srv/data/ledger.db" is shown as "ledger.db".
  out +=
      escape(viewer == Viewer::Local ? source.db_path
                                     : std::filesystem::path(source.db_path).filename().string());
  out += "</code> · 只读</footer>\n</body>\n</html>\n";
}

// A section's heading: its anchor, its title and the note under it (none when empty).
struct Heading {
  Fragment id;
  Fragment title;
  Html note;
};

// A section drawn from one of the ledger's figures. A figure that could not be read leaves
// its heading standing over the error, so the page keeps its shape whatever fails.
template <class T, class Draw>
void append_section(Html& out, const Heading& heading, const Result<T>& figure, bool ledger_closed,
                    Draw&& draw) {
  open_section(out, heading.id, heading.title, heading.note);
  if (figure) {
    // The drawing function runs only on a figure that was read, so it takes the plain value and
    // need not handle errors.
    draw(*figure);
  } else {
    append_unavailable(out, figure.error(), ledger_closed);
  }
  close_section(out);
}

// The verification builds its own section; only its absence is drawn here.
void append_verification(Html& out, const Figures& f, bool ledger_closed) {
  if (f.verification) {
    // The first dereference takes the report's pointer out of the result, the second the report
    // out of the pointer; a successful result must therefore hold a non-null pointer.
    out += web::verification_section(**f.verification);
    return;
  }
  open_section(out, "verification", "预报检验");
  append_unavailable(out, f.verification.error(), ledger_closed);
  close_section(out);
}

// The strategy cards need both the results and the activity; the first that failed is shown.
void append_strategy_cards(Html& out, const Figures& f, const DashboardSource& source,
                           bool ledger_closed) {
  open_section(out, "strategies", "策略卡片");
  if (!f.results) {
    append_unavailable(out, f.results.error(), ledger_closed);
  } else if (!f.activity) {
    append_unavailable(out, f.activity.error(), ledger_closed);
  } else {
    append_strategies(out, *f.results, *f.activity, source);
  }
  close_section(out);
}

// Every section in page order. Each reads the figures it needs; the first error among them
// takes its place.
Html assemble(const Figures& f, const DashboardSource& source,
              const std::optional<Error>& open_error, Viewer viewer) {
  // Only the page for an unopened ledger passes an open error. The flag then makes each section
  // show the short notice in place of a banner.
  const bool closed = open_error.has_value();
  Html out;
  out.reserve(32 * 1024);
  append_head_and_header(out, source, open_error);
  // The results figure also feeds the quality section and the strategy cards, so a failure to read
  // it shows in all three places.
  append_section(out, {"results", "收益", Fragment("HOLD 主策略：持仓、结算与平仓结果")}, f.results,
                 closed, [&](const store::ResultsSummary& r) { append_results(out, r); });
  append_section(out, {"quality", "概率质量", Fragment("已结算订单的 Brier 分数，越低越好")},
                 f.results, closed, [&](const store::ResultsSummary& r) {
                   out += web::probability_quality(r.probability_score);
                 });
  append_verification(out, f, closed);
  append_strategy_cards(out, f, source, closed);
  // The optional is handed on as it is: a ledger without a scan cycle is no error, and
  // cycle_funnel receives the empty value.
  append_section(out, {"funnel", "最近一轮扫描", {}}, f.cycle, closed,
                 [&](const auto& cycle) { out += web::cycle_funnel(cycle); });
  append_section(
      out,
      {"sources", "数据源状态",
       Fragment("各外部数据源最近一次成功与失败及其原因，由扫描、结算、校准与 maker 任务记录")},
      f.sources, closed, [&](const auto& rows) { append_sources(out, rows); });
  append_section(out, {"activity", "24 小时活动", {}}, f.activity, closed,
                 [&](const store::DashboardActivity& a) { append_activity(out, a); });
  append_section(out, {"positions", "当前持仓", Fragment("报价为该档位最新快照的 YES 买卖价")},
                 f.positions, closed, [&](const auto& rows) { append_positions(out, rows); });
  append_section(out, {"maker", "Maker 模拟", Fragment("按状态统计的模拟挂单")}, f.maker, closed,
                 [&](const store::MakerSummary& m) { append_maker(out, m); });
  append_footer(out, source, viewer);
  return out;
}

// The first error of the ledger; a station table that cannot be read only empties its section.
std::optional<Error> first_error(const Figures& f, const DashboardSource& source) {
  // The order decides which error the caller gets when several figures failed. A new figure in
  // Figures needs a line here, or its failure shows on the page without being reported.
  if (!f.results) return f.results.error();
  if (!f.activity) return f.activity.error();
  if (!f.cycle) return f.cycle.error();
  if (!f.positions) return f.positions.error();
  if (!f.maker) return f.maker.error();
  if (!f.sources) return f.sources.error();
  // A verification error counts only when the station table was read. Otherwise it merely repeats
  // the station problem, which is no fault of the ledger.
  if (!f.verification && !source.stations_error) return f.verification.error();
  return std::nullopt;
}

// The figures as `viewer` may see them: a remote viewer's errors name no paths.
void hide_paths(Figures& f, Viewer viewer, const std::string& db_path) {
  if (viewer == Viewer::Local) return;
  // A generic lambda, because each figure is a result of a different type. It rewrites the error
  // message in place and leaves a successful figure untouched.
  const auto hide = [&](auto& result) {
    if (!result) result.error().message = without_paths(std::move(result.error().message), db_path);
  };
  // Each field of Figures is listed by hand, so a new one has to be added here for its errors to
  // be shortened as well.
  hide(f.results);
  hide(f.activity);
  hide(f.cycle);
  hide(f.positions);
  hide(f.maker);
  hide(f.verification);
  hide(f.sources);
}

// The local files the sources read, as a remote viewer may see them in a failure's reason:
// each by its folder's name only. A location is a file, a folder or a file template.
void hide_source_paths(Figures& f, const DriverSettings& settings) {
  if (!f.sources) return;
  std::vector<std::string> folders;
  for (const std::optional<std::string>& location :
       {settings.listing, std::optional(settings.forecast), settings.fees,
        std::optional(settings.observations_url), settings.book_feed}) {
    // Services are reached by URL (http(s), or ws(s) for the market channel): no path of ours.
    if (!location || location->empty() || is_url(*location) ||
        location->find("://") != std::string::npos) {
      continue;
    }
    // For "/data/obs/{station}.json" this is "/data/obs", so the folder is found without filling
    // in the template. A bare file name has no parent folder and adds nothing to the list.
    const std::filesystem::path folder = std::filesystem::path(*location).parent_path();
    if (!folder.empty()) folders.push_back(folder.string());
  }
  for (store::SourceStatus& s : *f.sources) {
    for (const std::string& folder : folders) {
      // without_paths treats the folder like a file path and keeps its last part: with the folder
      // "/etc/korrin", the reason "/etc/korrin/fees.json: not found" becomes "korrin/fees.json:
      // not found".
      s.last_failure_reason = without_paths(std::move(s.last_failure_reason), folder);
    }
  }
}

}  // namespace

std::string without_paths(std::string text, const std::string& db_path) {
  // An empty search text would match at each position and the replacing loop would not end, so an
  // empty path returns the text unchanged.
  if (db_path.empty()) return text;
  const std::filesystem::path path(db_path);
  const std::string name = path.filename().string();
  std::error_code ec;
  // Messages may name the file in absolute form even when the setting is relative, so both are
  // searched for. The overload with an error code does not throw for a failed lookup of the
  // working folder; that form is then left out.
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  // The longer form first, so a path that contains the other is replaced whole.
  std::vector<std::string> forms{db_path};
  if (!ec && absolute != db_path) forms.push_back(absolute);
  // With "data/l.db" and "/srv/data/l.db", replacing the short form first would turn the long one
  // into "/srv/l.db" and leave a folder standing. Longest first yields "l.db" for both.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& form : forms) {
    // The search resumes behind the inserted name. When the path is a bare file name, form and
    // name are equal, and searching again from the same place would find it for ever.
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + name.size())) {
      text.replace(at, form.size(), name);
    }
  }
  return text;
}

Result<DashboardSource> load_dashboard_source(const std::filesystem::path& config_path,
                                              const std::optional<std::string>& db) {
  auto loaded = load_configuration(config_path);
  if (!loaded) return tl::unexpected(loaded.error());
  auto& [config, settings] = *loaded;
  // The stations path is read here, before config is moved into the next call. A failed load is
  // passed on as a result instead of being returned, because the page can do without the station
  // table.
  auto stations = Stations::load(resolve_from_config(config_path, config.stations_path));
  return dashboard_source(config_path, std::move(config), std::move(settings), std::move(stations),
                          db);
}

Result<DashboardSource> dashboard_source(const std::filesystem::path& config_path,
                                         config::Config config, DriverSettings settings,
                                         Result<Stations> stations,
                                         const std::optional<std::string>& db) {
  std::string db_path;
  // A path given by the caller is taken as it stands, while the configured one is resolved against
  // the configuration file's folder. With a given path, an empty db_path in the configuration does
  // not matter.
  if (db) {
    db_path = *db;
  } else if (config.db_path.empty()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("configuration file {}: db_path is empty", config_path.string()));
  } else {
    db_path = resolve_from_config(config_path, config.db_path).string();
  }
  DashboardSource source;
  source.config = std::move(config);
  source.settings = std::move(settings);
  source.db_path = std::move(db_path);
  // Exactly one of stations and stations_error is set; read_figures relies on this when it
  // dereferences the table.
  if (stations) {
    source.stations = std::make_shared<const Stations>(std::move(*stations));
  } else {
    source.stations_error = stations.error();
  }
  return source;
}

std::uint64_t refresh_seconds(const config::Config& config) {
  constexpr std::uint64_t kMinimum = 60;
  // Guards the multiplication; nobody scans less than once in 10^9 minutes.
  const std::uint64_t minutes = std::min<std::uint64_t>(config.scan_interval_min, 1'000'000'000);
  // A scan every 15 minutes gives 900 seconds. An interval of 0 or 1 gives 60, so the page does
  // not reload more often than once a minute.
  return std::max(kMinimum, minutes * 60);
}

DashboardPage dashboard_page(store::Store& ledger, const DashboardSource& source, Viewer viewer) {
  Figures figures = read_figures(ledger, source);
  // Paths are removed before anything is drawn, since the HTML and the error returned beside it
  // are both made from these figures.
  hide_paths(figures, viewer, source.db_path);
  if (viewer == Viewer::Remote) hide_source_paths(figures, source.settings);
  if (viewer == Viewer::Remote && source.stations_error) {
    // Its message names the station table's path.
    Error hidden = *source.stations_error;
    // The whole message is replaced, because hide_paths looks for the ledger's path and would
    // leave the table's in place. The copy keeps the other fields of the error, and source itself
    // is not changed.
    hidden.message = "the station table cannot be read";
    figures.verification = tl::unexpected(std::move(hidden));
  }
  return DashboardPage{assemble(figures, source, std::nullopt, viewer).str(),
                       first_error(figures, source)};
}

DashboardPage dashboard_page(const Error& open_error, const DashboardSource& source,
                             Viewer viewer) {
  Error shown = open_error;
  if (viewer == Viewer::Remote) shown.message = without_paths(shown.message, source.db_path);
  // One error fills all the figures, so assemble needs no second layout for a closed ledger. The
  // same error goes to the header banner and back to the caller, already shortened for a remote
  // viewer.
  const auto none = tl::unexpected(shown);
  const Figures figures{none, none, none, none, none, none, none};
  return DashboardPage{assemble(figures, source, shown, viewer).str(), shown};
}

DashboardPage render_dashboard(const DashboardSource& source, Viewer viewer) {
  // The ledger is opened anew for each rendering and closed when the function returns, so no
  // handle is kept between requests.
  auto ledger = store::Store::open_read_only(source.db_path);
  if (!ledger) {
    // The added context names the full ledger path, which is helpful locally; the overload called
    // here shortens it to the file name for a remote viewer.
    return dashboard_page(
        ledger.error().with_context(fmt::format("cannot open the ledger {}", source.db_path)),
        source, viewer);
  }
  return dashboard_page(*ledger, source, viewer);
}

}  // namespace korrin::driver
