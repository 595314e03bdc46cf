/*
 * Lays out rows of cells as text in two independent ways: a padded table built in two passes,
 * widths first and lines second, and CSV built in one pass.
 */
#include "commands/text_table.h"

#include <algorithm>

namespace korrin::driver {

std::size_t display_columns(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "°" (C2 B0) counts once.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string aligned_table(const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& right, std::string_view indent) {
  std::vector<std::size_t> width(right.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i)
      width[i] = std::max(width[i], display_columns(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line(indent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Padding is worked out from display columns, not bytes, so "21°" in a column 5 wide gets
      // two spaces.
      const std::string fill(width[i] - display_columns(row[i]), ' ');
      if (i > 0) line += "  ";
      line += right[i] ? fill + row[i] : row[i] + fill;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

std::string csv_cell(const std::string& text) {
  // A cell a"b becomes "a""b"; one without special characters passes unchanged.
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string csv_text(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_cell(row[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace korrin::driver
