// Figures as text and the inline SVG primitives of the report sections.

#include "korrin/web/chart.h"

#include <fmt/format.h>

#include <cmath>

#include "korrin/web/text.h"

namespace korrin::web::detail {

std::optional<double> finite(std::optional<double> value) {
  // Infinity and NaN are treated as absent, so append_figure shows a dash for them instead of a
  // number.
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

// ---- Figures as text ----

void append_number(Html& out, double value, Form form) {
  // Percent forms take fractions and scale them here: 0.1234 as SignedPercent gives +12.3%.
  switch (form) {
    case Form::Count:
      // The cast requires a non-negative value within the range of uint64; anything else is
      // undefined behaviour.
      append_count(out, static_cast<std::uint64_t>(value));
      break;
    case Form::Probability:
      append_plain(out, value, 3);
      break;
    case Form::Percent:
      append_plain(out, 100.0 * value, 1);
      out += "%";
      break;
    case Form::SignedPercent:
      append_signed(out, 100.0 * value, 1);
      out += "%";
      break;
    case Form::Money:
      append_signed(out, value, 2);
      break;
    case Form::Amount:
      append_plain(out, value, 2);
      break;
  }
}

void append_figure_attributes(Html& out, Fragment attribute, std::string_view name,
                              std::optional<double> value) {
  out += Html::format(" {}=\"", attribute);
  append_escaped(out, name);
  out += "\"";
  // Adding 0.0 turns -0.0 into 0.0, so data-value carries no minus sign for zero. The value is
  // unscaled: a percentage shown as 12.3% may hold 0.12345.
  if (const auto v = finite(value)) out += Html::format(" data-value=\"{}\"", *v + 0.0);
}

void append_figure(Html& out, Fragment open_tag, Fragment close_tag, Fragment attribute,
                   std::string_view name, std::optional<double> value, Form form) {
  out += open_tag;
  // Filtering first keeps the attribute and the text in step: a NaN loses data-value and shows the
  // dash.
  value = finite(value);
  append_figure_attributes(out, attribute, name, value);
  out += ">";
  if (value) {
    append_number(out, *value, form);
  } else {
    out += "—";
  }
  out += close_tag;
}

void append_head(Html& out, std::initializer_list<Fragment> labels) {
  out += "<div class=\"table-wrap\"><table><thead><tr>";
  bool first = true;
  for (const Fragment label : labels) {
    out += first ? Fragment("<th>") : Fragment("<th class=\"num\">");
    out += label;
    out += "</th>";
    first = false;
  }
  out += "</tr></thead><tbody>";
}

void close_table(Html& out) { out += "</tbody></table></div>"; }

void append_empty(Html& out, Fragment title, Fragment detail) {
  out +=
      Html::format("<div class=\"empty\"><strong>{}</strong><span>{}</span></div>", title, detail);
}

// ---- SVG ----

void open_svg(Html& out, double height, Fragment label) {
  out += Html::format(
      "<svg class=\"verify-svg\" viewBox=\"0 0 {} {}\" width=\"100%\" font-size=\"15\" "
      "role=\"img\" aria-label=\"{}\">",
      kWidth, height, label);
}

void append_line(Html& out, Fragment cls, double x1, double y1, double x2, double y2) {
  out +=
      Html::format("<line class=\"{}\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>",
                   cls, x1, y1, x2, y2);
}

void append_rect(Html& out, Fragment cls, double x, double y, double w, double h) {
  // Written as a negated comparison so that a NaN size is rejected as well as zero and negative
  // ones.
  if (!(w > 0.0) || !(h > 0.0)) return;
  out += Html::format(
      "<rect class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" "
      "height=\"{:.1f}\"/>",
      cls, x, y, w, h);
}

void append_text(Html& out, Fragment anchor, double x, double y, const Html& text) {
  out += Html::format("<text text-anchor=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\">{}</text>", anchor, x, y,
                      text);
}

void append_axes(Html& out, const Plot& p, Fragment x_title, Fragment y_title, double x_title_y) {
  append_rect(out, "v-frame", p.left, p.top, p.right - p.left, p.bottom - p.top);
  out += Html::format(
      "<text class=\"v-title\" text-anchor=\"middle\" x=\"{:.1f}\" y=\"{:.1f}\">{}</text>",
      (p.left + p.right) / 2, x_title_y, x_title);
  const double mid = (p.top + p.bottom) / 2;
  // Turning the text by -90 degrees about its own anchor (14, mid) makes it read upwards, centred
  // on the plot's height. The rotation centre must match x and y, or the title swings away.
  out += Html::format(
      "<text class=\"v-title\" text-anchor=\"middle\" x=\"14\" y=\"{:.1f}\" "
      "transform=\"rotate(-90 14 {:.1f})\">{}</text>",
      mid, mid, y_title);
}

void append_y_ticks(Html& out, const Plot& p, double step, Form form) {
  // Rounding absorbs floating-point error in the division; the range should be a whole number of
  // steps. From -0.1 to 0.3 at 0.1 gives n = 4 and five labels.
  const auto n = static_cast<int>(std::lround((p.y_max - p.y_min) / step));
  const double percent_step = 100.0 * step;
  // A step of 0.05 is a whole 5 percent and needs no decimals; 0.025 is 2.5 percent and needs one.
  const int decimals = std::abs(percent_step - std::round(percent_step)) < 1e-9 ? 0 : 1;
  for (int i = 0; i <= n; ++i) {
    double v = p.y_min + step * i;
    // Sums such as -0.3 + 0.1 * 3 leave a tiny residue instead of zero, and a negative one would
    // print with a minus sign.
    if (std::abs(v) < step * 1e-6) v = 0.0;
    const double y = p.y(v);
    // The first and last ticks lie on the frame, so they get a label but no grid line.
    if (i > 0 && i < n) append_line(out, "v-grid", p.left, y, p.right, y);
    Html label;
    if (form == Form::Probability) {
      append_plain(label, v, 1);
    } else {
      if (form == Form::SignedPercent) {
        append_signed(label, 100.0 * v, decimals);
      } else {
        append_plain(label, 100.0 * v, decimals);
      }
      label += "%";
    }
    append_text(out, "end", p.left - 6, y + 5, label);
  }
}

void append_probability_x_ticks(Html& out, const Plot& p, double label_y, bool grid) {
  for (int i = 0; i <= 5; ++i) {
    const double v = 0.2 * i;
    const double x = p.x(v);
    if (grid && i > 0 && i < 5) append_line(out, "v-grid", x, p.top, x, p.bottom);
    Html label;
    append_plain(label, v, 1);
    append_text(out, "middle", x, label_y, label);
  }
}

double nice_step(double range) {
  // range must be positive, since the logarithm has no finite value at zero. A range of 0.12 gives
  // rough 0.03 and power 0.01; 1, 2 and 2.5 times the power fall short and 5 gives 0.05.
  const double rough = range / 4.0;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * power >= rough) return m * power;
  }
  // Reached when rough exceeds 5 times the power: a range of 0.3 gives rough 0.075 and a step of
  // 0.1.
  return 10.0 * power;
}

void append_legend(Html& out, Fragment first_class, Fragment first, Fragment second_class,
                   Fragment second) {
  out += Html::format(
      "<p class=\"verify-legend\"><span><i class=\"v-key {}\"></i>{}</span>"
      "<span><i class=\"v-key {}\"></i>{}</span></p>",
      first_class, first, second_class, second);
}

}  // namespace korrin::web::detail
