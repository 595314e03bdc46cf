// The shared formatters and the two result panels: daily profit bars and Brier scores.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "korrin/web.h"
#include "korrin/web/text.h"

namespace korrin::web {

namespace detail {

// Leaves everything but the five markup characters untouched, so the result fits both element text
// and quoted attributes. For "x & y" it copies "x ", writes the entity, restarts at index 3 and
// copies " y".
void append_escaped(std::string& out, std::string_view text) {
  // Copy runs of ordinary characters whole; one pass is equivalent to replacing "&" first
  // and the others after, since no entity is ever scanned again.
  static constexpr std::string_view kMarkup = "&<>\"'";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t at = text.find_first_of(kMarkup, start);
    if (at == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, at - start));
    switch (text[at]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Only the apostrophe is left for the default; a character added to kMarkup needs its own
      // case, or it would come out as an apostrophe.
      default:
        out += "&#39;";
        break;
    }
    start = at + 1;
  }
}

void append_escaped(Html& out, std::string_view text) {
  append_escaped(HtmlWriter::bytes(out), text);
}

// A formatted number can't contain a markup character, so it's written straight to the buffer
// without escaping.
void append_signed(Html& out, double value, int decimals) {
  if (value == 0.0) value = 0.0;  // -0.0 is not negative
  fmt::format_to(std::back_inserter(HtmlWriter::bytes(out)), "{:+.{}f}", value, decimals);
}

void append_plain(Html& out, double value, int decimals) {
  if (value == 0.0) value = 0.0;
  fmt::format_to(std::back_inserter(HtmlWriter::bytes(out)), "{:.{}f}", value, decimals);
}

void append_count(Html& out, std::uint64_t count) {
  fmt::format_to(std::back_inserter(HtmlWriter::bytes(out)), "{}", count);
}

}  // namespace detail

using detail::append_count;
using detail::append_escaped;
using detail::append_plain;
using detail::append_signed;

std::optional<double> roi(const store::FeeSummary& summary) {
  // The negated comparison also turns away a NaN stake, along with zero and negative ones.
  if (!(summary.stake > 0.0)) return std::nullopt;
  // In percent, not as a fraction: a net result of 3 on a stake of 60 gives 5.0, which format_roi
  // prints as +5.0%.
  return 100.0 * summary.net_pnl / summary.stake;
}

std::string format_roi(const store::FeeSummary& summary) {
  const std::optional<double> r = roi(summary);
  if (!r) return "待样本";
  Html out;
  append_signed(out, *r, 1);
  out += "%";
  return std::move(out).str();
}

// The returned words double as class names in the markup. NaN fails both comparisons and counts as
// neutral.
std::string_view tone(double value) {
  if (value > 0.0) return "pos";
  if (value < 0.0) return "neg";
  return "neutral";
}

Html escape(std::string_view text) {
  Html out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Gives up the Html type, so appending the result as text would escape it a second time.
std::string escape_html(std::string_view text) { return escape(text).str(); }

Html pnl_chart(std::span<const store::DailyPnl> daily) {
  if (daily.empty()) {
    return Fragment(
        "<div class=\"empty\"><strong>还没有已实现收益曲线</strong><span>仓位结算后会自动出现；"
        "空白不等于零收益。</span></div>");
  }
  double largest = 0.0;
  for (const store::DailyPnl& day : daily) largest = std::max(largest, std::abs(day.net_pnl));
  // The floor of 0.01 avoids dividing by zero when each day is flat, and keeps results under a
  // cent from filling the track: 0.005 alone gives a 50% bar.
  const double scale = std::max(0.01, largest);

  Html out;
  out.reserve(daily.size() * 192);
  // Walks backwards, so the last day in the span becomes the top row.
  for (auto day = daily.rbegin(); day != daily.rend(); ++day) {
    const std::string_view day_tone = tone(day->net_pnl);
    out += "<div class=\"bar-row\"><time>";
    append_escaped(out, day->target_date);
    out += "</time><div class=\"bar-track\"><i class=\"";
    append_escaped(out, day_tone);
    out += "\" style=\"width:";
    // Bars show size only; the sign comes from the tone class. With days of -5 and 10 the widths
    // are 50.0% and 100.0%.
    append_plain(out, 100.0 * std::abs(day->net_pnl) / scale, 1);
    out += "%\"></i></div><strong class=\"";
    append_escaped(out, day_tone);
    out += "\">";
    append_signed(out, day->net_pnl, 2);
    out += "</strong></div>";
  }
  return out;
}

namespace {

// A score with three decimals, or `missing` when there is none.
void append_score(Html& out, const std::optional<double>& score, std::string_view missing) {
  if (score) {
    append_plain(out, *score, 3);
  } else {
    append_escaped(out, missing);
  }
}

}  // namespace

Html probability_quality(const store::ProbabilityScore& score) {
  // Brier scores measure error, with 0 as the best value, so an empty sample must not reach the
  // tiles as 0.000.
  if (score.orders == 0) {
    return Fragment(
        "<div "
        "class=\"metric-empty\"><strong>等待首个已结算样本</"
        "strong><span>边界后的概率与市场中价会随"
        "订单保存，结算后自动计算 Brier。</span><small>无样本不等于 Brier 为 0。</small></div>");
  }
  Html out;
  out.reserve(512);
  out += "<div class=\"activity\"><div><b>";
  append_plain(out, score.raw_brier, 3);
  out += "</b><span>Raw 成员池</span></div><div><b>";
  append_plain(out, score.market_brier, 3);
  out += "</b><span>市场中价</span></div><div><b>";
  // Corrected scores and the family's scores can be missing while the raw ones exist, so they go
  // through append_score; each placeholder tells whether a sample or a correction is awaited.
  append_score(out, score.corrected_brier, "待校正样本");
  out += "</b><span>成员池校正</span></div><div><b>";
  append_score(out, score.family_raw_brier, "待样本");
  out += "</b><span>F1 家族 raw</span></div><div><b>";
  append_score(out, score.family_corrected_brier, "待校正样本");
  out += "</b><span>F1 家族校正</span></div><div><b>";
  append_count(out, score.family_corrected_orders);
  out += "/";
  append_count(out, score.family_orders);
  out += "</b><span>F1 校正/Raw 样本</span></div></div>";
  return out;
}

}  // namespace korrin::web
