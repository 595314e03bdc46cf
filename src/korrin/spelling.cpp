/*
 * Picks the known name closest to a typed word: near decides which names are eligible, distance
 * ranks those, and both nearest overloads share one template.
 */
#include "korrin/spelling.h"

#include <algorithm>
#include <vector>

namespace korrin::spelling {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Name>
std::optional<std::string> nearest_of(std::string_view word, std::span<const Name> known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const Name& name : known) {
    if (!near(word, name)) continue;
    const std::size_t d = distance(word, name);
    // The strict comparison keeps the earlier name on a tie.
    if (!best || d < best_distance) {
      best = std::string(name);
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::size_t distance(std::string_view a, std::string_view b) {
  // Three rows of the dynamic programme: the row before last is what a swap looks back to.
  const std::size_t n = b.size();
  // The zeros in before are never read: the swap case needs i > 1, and by then it holds row i - 2.
  std::vector<std::size_t> before(n + 1), previous(n + 1), current(n + 1);
  for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= n; ++j) {
      const bool same = fold(a[i - 1]) == fold(b[j - 1]);
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      // For "ab" against "ba", before[0] + 1 gives 1 where replacements alone give 2.
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The order matters: reversed, these swaps would leave the row just computed in before instead
    // of previous.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // With an empty a the loop never runs, and this is row 0's n insertions.
  return previous[n];
}

bool near(std::string_view word, std::string_view known) {
  // Lengths 0 to 5 allow 1 edit; 6 and up allow 2, as 12 / 3 = 4 is capped.
  const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, known.size() / 3));
  // More characters apart in length than edits allowed: no need to count them.
  const std::size_t apart =
      word.size() > known.size() ? word.size() - known.size() : known.size() - word.size();
  return apart <= allowed && distance(word, known) <= allowed;
}

std::optional<std::string> nearest(std::string_view word, std::span<const std::string> known) {
  return nearest_of(word, known);
}

std::optional<std::string> nearest(std::string_view word, std::span<const std::string_view> known) {
  return nearest_of(word, known);
}

}  // namespace korrin::spelling
