/*
 * Serves scan-time books from the attached feed, or else from the fallback. While attached, the
 * feed alone answers: a token it lacks is left out, not looked up in the fallback.
 */
#include "feed/book_board.h"

namespace korrin::driver {

BookSnapshot BookBoard::books(const std::vector<std::string>& token_ids) const {
  BookSnapshot out;
  for (const std::string& token : token_ids) {
    if (auto top = feed_->top_of_book(token)) out.books.insert_or_assign(token, *top);
  }
  return out;
}

BookSnapshot BoardBookSource::books(const std::vector<std::string>& token_ids) {
  if (board_.attached()) return board_.books(token_ids);
  if (fallback_) return fallback_->books(token_ids);
  return {};
}

}  // namespace korrin::driver
