#pragma once
// Text building shared by the dashboard fragments; not part of the module's interface.
// Each helper appends to `out`, so a fragment is built in one growing buffer.

#include <cstdint>
#include <string>
#include <string_view>

#include "korrin/web.h"

namespace korrin::web::detail {

// The module's own access to an Html's bytes: every helper below appends only entities,
// escaped text or digits, so what it writes stays safe markup.
struct HtmlWriter {
  static std::string& bytes(Html& html) { return html.markup_; }
};

// `text` with & < > " ' as entities.
void append_escaped(Html& out, std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// `value` with an explicit "+" unless negative, and `decimals` (1 or 2) decimals. Negative
// zero counts as zero ("+0.00"); a negative value that rounds to zero keeps its "-".
void append_signed(Html& out, double value, int decimals);

// `value` without a sign unless negative, with `decimals` (1, 2 or 3) decimals; negative
// zero reads as zero.
void append_plain(Html& out, double value, int decimals);

// A count as a decimal integer without grouping.
void append_count(Html& out, std::uint64_t count);

}  // namespace korrin::web::detail
