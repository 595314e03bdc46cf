// Strategy verdicts, the scan-cycle funnel and the experiment cards.

#include <fmt/format.h>

#include "korrin/web.h"
#include "korrin/web/text.h"

namespace korrin::web {

using detail::append_count;
using detail::append_escaped;
using detail::append_plain;
using detail::append_signed;

// Sorts a summary into one of three verdicts, testing the sample size before the return. ROI from
// roi() is in percent, so the 3.0 threshold means 3%: 150 orders with a stake of 1000 and a net
// result of 30 give exactly 3.0 and count as positive.
Verdict strategy_verdict(const store::FeeSummary& summary) {
  // Small samples come first: fewer than 100 realised orders prove nothing, whatever the
  // return.
  if (summary.orders < 100) {
    return {"research", "尚未完成验证", "已实现样本不足 100 单，当前收益不能视为稳定 edge。"};
  }
  // Without a positive stake roi() returns nullopt, the condition fails and the verdict falls
  // through to negative, so an empty value isn't dereferenced.
  if (const std::optional<double> r = roi(summary); r && *r >= 3.0) {
    return {"positive", "纸面门槛已达到",
            "样本数和净 ROI 达标；仍需概率校正与 maker 验证，真实下单保持锁定。"};
  }
  return {"negative", "当前策略未被证明有效",
          "样本数已足够，但扣费净 ROI 未达到 3%；应优化模型或执行，不应扩大仓位。"};
}

namespace {

// One sentence on why the cycle opened no order, or how many it opened.
std::string funnel_reason(const paper::Funnel& c) {
  // The order of these tests is the order of precedence, and the first match ends the function.
  // With no new order, 2 candidates under the fee gate and 3 duplicates, only the 2 are mentioned;
  // moving a test changes which cause readers see.
  if (c.new_orders > 0) return fmt::format("本轮新增 {} 单。", c.new_orders);
  if (c.candidate_count == 0) return "本轮没有 bucket 同时通过方向、价格与 raw edge 初筛。";
  if (c.fee_gate_skipped > 0) {
    return fmt::format("{} 个候选计入 taker fee 后 edge 不足。", c.fee_gate_skipped);
  }
  if (c.event_cap_skipped > 0) {
    return fmt::format("{} 个候选被单事件分散上限挡住。", c.event_cap_skipped);
  }
  if (c.exposure_cap_skipped > 0) {
    return fmt::format("{} 个候选因总敞口已满未下单。", c.exposure_cap_skipped);
  }
  if (c.duplicate_skipped > 0) {
    return fmt::format("{} 个候选已有同市场同方向订单。", c.duplicate_skipped);
  }
  if (c.fee_lookup_failed > 0) {
    return fmt::format("{} 个候选因费用接口失败被安全拒绝。", c.fee_lookup_failed);
  }
  return "候选未形成新订单；查看各门禁计数确认原因。";
}

}  // namespace

// nullopt stands for no recorded cycle and gives a waiting block, so it can't be mistaken for a
// cycle that found zero candidates.
Html cycle_funnel(const std::optional<paper::CycleRow>& cycle) {
  if (!cycle) {
    return Fragment(
        "<div "
        "class=\"metric-empty\"><strong>等待新版本首轮扫描</strong><span>部署后会记录每轮候选、"
        "费用门禁、敞口限制和最终下单数。</span></div>");
  }
  const paper::Funnel& c = cycle->funnel;
  Html out;
  out.reserve(768 + cycle->ts.size());
  out += "<div class=\"funnel\"><div><b>";
  append_count(out, c.candidate_count);
  out += "</b><span>Raw 候选</span></div><i></i><div><b>";
  append_count(out, c.priority_candidate_count);
  out += "</b><span>优先 edge 带</span></div><i></i><div><b>";
  // Two counters share this stage: 4 candidates under the fee gate and 1 failed lookup show as 5.
  // funnel_reason keeps them apart.
  append_count(out, c.fee_gate_skipped + c.fee_lookup_failed);
  out += "</b><span>费用后淘汰</span></div><i></i><div><b>";
  append_count(out, c.event_cap_skipped + c.exposure_cap_skipped + c.duplicate_skipped);
  out += "</b><span>容量限制</span></div><i></i><div class=\"funnel-result\"><b>";
  append_count(out, c.new_orders);
  out +=
      "</b><span>实际新单</span></div></div>\n"
      "         <p class=\"decision-note\"><strong>本轮解读</strong>";
  append_escaped(out, funnel_reason(c));
  out += " <small>";
  append_escaped(out, cycle->ts);
  out += "</small></p>";
  return out;
}

namespace {

// Tests run by precedence: a paused card says so even with realised orders, and realised orders
// outrank open positions. Reordering them would change the label of cards that meet several
// conditions.
std::string_view card_state(const store::FeeSummary& summary, std::uint64_t open, bool active) {
  if (!active) return "已暂停 · 仅管理存量";
  if (summary.orders > 0) return "已有实现样本";
  if (open > 0) return "持仓观察中";
  return "等待信号";
}

// Orders and net result of each side, when both sides are known.
void append_side_split(Html& out, const std::optional<store::FeeSummary>& yes,
                       const std::optional<store::FeeSummary>& no) {
  if (!yes || !no) return;
  out += "<div class=\"side-split\"><span>YES <b>";
  append_count(out, yes->orders);
  out += "</b> / ";
  append_signed(out, yes->net_pnl, 2);
  out += "</span><span>NO <b>";
  append_count(out, no->orders);
  out += "</b> / ";
  append_signed(out, no->net_pnl, 2);
  out += "</span></div>";
}

}  // namespace

// Builds one collapsible card: the summary line holds code, title, state and result, and the body
// the metrics, side split, rule and 24h counts. Text arguments are escaped here, so callers pass
// them raw; markup in them would show as text.
Html experiment_card(std::string_view code, std::string_view title, std::string_view thesis,
                     const store::FeeSummary& summary, const std::optional<store::FeeSummary>& yes,
                     const std::optional<store::FeeSummary>& no, std::uint64_t open,
                     double open_stake, std::uint64_t opened_24h,
                     std::optional<std::uint64_t> closed_24h, std::string_view rule,
                     std::string_view sample_note, bool active) {
  Html out;
  out.reserve(1024 + code.size() + title.size() + thesis.size() + rule.size() + sample_note.size());
  out += "<details class=\"experiment ";
  if (active) {
    out += "active";
  } else {
    out += "paused";
  }
  out += "\"";
  if (active) out += " open";  // an active card starts expanded
  out += "><summary><span class=\"exp-code\">";
  append_escaped(out, code);
  out += "</span><span class=\"exp-title\"><strong>";
  append_escaped(out, title);
  out += "</strong><small>";
  append_escaped(out, thesis);
  out += "</small></span><span class=\"exp-state\">";
  append_escaped(out, card_state(summary, open, active));
  out += "</span><span class=\"exp-pnl ";
  append_escaped(out, tone(summary.net_pnl));
  out += "\">";
  // No realised orders means no result yet, so a placeholder stands in for a +0.00 that would read
  // as break-even.
  if (summary.orders > 0) {
    append_signed(out, summary.net_pnl, 2);
  } else {
    out += "待样本";
  }
  out += "</span></summary><div class=\"exp-body\"><div class=\"exp-metrics\"><div><b>";
  append_count(out, summary.orders);
  out += "</b><span>已实现</span></div><div><b>";
  // format_roi tests the stake, not the order count, and supplies its own placeholder and percent
  // sign.
  append_escaped(out, format_roi(summary));
  out += "</b><span>净 ROI</span></div><div><b>";
  append_count(out, open);
  out += "</b><span>当前持仓</span></div><div><b>$";
  append_plain(out, open_stake, 2);
  out += "</b><span>当前在险</span></div></div>";
  append_side_split(out, yes, no);
  out += "<p>";
  append_escaped(out, rule);
  out += "</p><div class=\"runline\"><span>24h 开仓 <b>";
  append_count(out, opened_24h);
  out += "</b></span><span>24h 平仓 <b>";
  // An absent count means closings aren't tracked for this card, which differs from zero closings
  // in the last day.
  if (closed_24h) {
    append_count(out, *closed_24h);
  } else {
    out += "未追踪";
  }
  out += "</b></span><span>";
  append_escaped(out, sample_note);
  out += "</span></div></div></details>";
  return out;
}

}  // namespace korrin::web
