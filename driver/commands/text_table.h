#pragma once
// Text tables of the commands' output: aligned (cells padded to the widest of their column,
// counted in display columns) or CSV.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::driver {

// Display columns of UTF-8 text: code points, so that "°" counts once.
std::size_t display_columns(std::string_view text);

// `rows` (the first is the heading) with their cells padded to the widest of each column,
// two spaces apart; columns marked in `right` align right. Every line starts with `indent`
// and loses its trailing spaces. REQUIRES: every row has right.size() cells.
std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right, std::string_view indent = "");

// `rows` as CSV, one line ended by "\n" per row; a cell holding a comma, a quote or a line
// end is quoted, its quotes doubled.
std::string csv_text(const std::vector<std::vector<std::string>>& rows);

}  // namespace korrin::driver
