#pragma once
// The order books of the feed running in this process, lent to its other jobs. The feed
// applies every message while holding the board's turn; a scan takes the same turn before
// its book snapshot and keeps it until its commit, so the books it reads and the quotes the
// feed places around it come in one order.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed/feed.h"
#include "sources/books.h"

namespace korrin::driver {

class BookBoard {
 public:
  // The turn: held while a feed applies messages, and by a job that reads or writes what
  // the feed reads.
  std::mutex& turn() { return turn_; }

  // Lends `feed`'s books to the board until detach(). REQUIRES: the turn is held; the feed
  // outlives its attachment.
  void attach(const Feed& feed) { feed_ = &feed; }
  void detach() { feed_ = nullptr; }
  // Whether a feed lends its books. REQUIRES: the turn is held.
  bool attached() const { return feed_ != nullptr; }

  // The tops of the books the feed holds for `token_ids`; a token without a whole book is
  // left out. REQUIRES: the turn is held and a feed is attached.
  BookSnapshot books(const std::vector<std::string>& token_ids) const;

 private:
  std::mutex turn_;
  const Feed* feed_ = nullptr;
};

// Scan-time books from the board while a feed is attached to it, else from `fallback`
// (none: no books). REQUIRES: the caller holds the board's turn (a scan with the board's turn
// in its context does, from its book snapshot on).
class BoardBookSource : public BookSource {
 public:
  BoardBookSource(BookBoard& board, std::unique_ptr<BookSource> fallback)
      : board_(board), fallback_(std::move(fallback)) {}
  BookSnapshot books(const std::vector<std::string>& token_ids) override;

 private:
  BookBoard& board_;
  std::unique_ptr<BookSource> fallback_;
};

}  // namespace korrin::driver
