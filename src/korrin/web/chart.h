#pragma once
// Figures and inline SVG charts shared by the report sections; not part of the module's
// interface. Every figure shown as text sits in an element named by a data attribute of its
// section (data-verify, data-sweep) and carries its exact value in data-value.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "korrin/web.h"

namespace korrin::web::detail {

// `value` when present and finite.
std::optional<double> finite(std::optional<double> value);

// How a figure reads as text.
enum class Form {
  Count,          // a whole number
  Probability,    // three decimals, signed only when negative
  Percent,        // times 100, one decimal and "%"
  SignedPercent,  // as Percent with an explicit "+"
  Money,          // two decimals with an explicit "+"
  Amount,         // two decimals, signed only when negative
};

void append_number(Html& out, double value, Form form);

// ` attribute="name"` and, for a finite value, ` data-value="shortest form"`.
void append_figure_attributes(Html& out, Fragment attribute, std::string_view name,
                              std::optional<double> value);

// A figure's element: open_tag, its attributes, ">", the number ("—" when absent), close_tag.
void append_figure(Html& out, Fragment open_tag, Fragment close_tag, Fragment attribute,
                   std::string_view name, std::optional<double> value, Form form);

// A scrolling table's head: the first column text, the others numbers.
void append_head(Html& out, std::initializer_list<Fragment> labels);
void close_table(Html& out);

// The empty-state block.
void append_empty(Html& out, Fragment title, Fragment detail);

// A plot area in the viewBox and the data range it shows.
struct Plot {
  double left, right, top, bottom;  // viewBox units
  double x_min, x_max, y_min, y_max;

  double x(double v) const { return left + (v - x_min) / (x_max - x_min) * (right - left); }
  double y(double v) const { return bottom - (v - y_min) / (y_max - y_min) * (bottom - top); }
};

inline constexpr double kWidth = 360.0;  // of every chart's viewBox
inline constexpr double kLeft = 64.0;
inline constexpr double kRight = 346.0;
inline constexpr double kTop = 12.0;

// <svg ...> of a chart `height` units high, labelled for readers of the page.
void open_svg(Html& out, double height, Fragment label);

void append_line(Html& out, Fragment cls, double x1, double y1, double x2, double y2);

// Nothing for an empty rectangle.
void append_rect(Html& out, Fragment cls, double x, double y, double w, double h);

void append_text(Html& out, Fragment anchor, double x, double y, const Html& text);

// The frame and the axis titles.
void append_axes(Html& out, const Plot& p, Fragment x_title, Fragment y_title, double x_title_y);

// Grid lines and labels across y at `step` from y_min to y_max. Labels are probabilities
// with one decimal or percentages, whole unless the step is a fraction of a percent.
void append_y_ticks(Html& out, const Plot& p, double step, Form form);

// Probability ticks 0, 0.2, .. 1 along x.
void append_probability_x_ticks(Html& out, const Plot& p, double label_y, bool grid);

// A round step that cuts `range` into about four parts: 1, 2, 2.5 or 5 times a power of ten.
double nice_step(double range);

void append_legend(Html& out, Fragment first_class, Fragment first, Fragment second_class,
                   Fragment second);

}  // namespace korrin::web::detail
