#pragma once
// The answer of Store::maker_candidates kept for the next call. Internal to src/korrin/store/.

#include <optional>
#include <string>
#include <vector>

#include "korrin/store.h"
#include "korrin/store/connection.h"

namespace korrin::store::detail {

// A feed asks for the candidates after every book message, and between two messages the
// ledger rarely changes: the answer holds as long as the ledger is unchanged (its content
// mark), the policies are the same and the window still covers the same rows, that is while
// its start has not passed the earliest of them.
struct MakerWindow {
  Connection::ContentMark mark;
  std::vector<std::string> policies;
  std::string cutoff;  // the window's start when it was read
  // The earliest timestamp of a row in the window, as compared with a later start; absent
  // when the window was empty, so that any later start leaves it empty.
  std::optional<std::string> earliest;
  std::vector<std::vector<MakerCandidate>> candidates;  // per policy

  // Whether the answer holds for a window starting at `start` with `names` on a ledger marked
  // `now`.
  bool holds(const Connection::ContentMark& now, const std::vector<std::string_view>& names,
             const std::string& start) const {
    if (now != mark || start < cutoff || (earliest && start > *earliest)) return false;
    if (names.size() != policies.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != policies[i]) return false;
    }
    return true;
  }
};

}  // namespace korrin::store::detail
